// Every system test runs inside a private network namespace: the process moves there before gtest
// or any thread starts, so the bridges and tap devices a test (or the launcher it starts) makes
// never touch the host's interfaces and vanish with the process, also when a test fails.

#include "support/netns.h"

namespace {
const bool entered = (vmkiln::test::EnterPrivateNetns(), true);
}
