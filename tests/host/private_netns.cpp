// Every host test runs inside a private network namespace: the process moves there before gtest
// or any thread starts, so nothing here can touch the host's interfaces, and whatever a test makes
// (tap devices, bridges, dnsmasq's sockets) vanishes with the process, also when a test fails.

#include "support/netns.h"

namespace {
const bool entered = (vmkiln::test::EnterPrivateNetns(), true);
}
