#pragma once
// Test helpers for tests that change network state. A test binary that needs root moves its whole
// process into a private network namespace (and a private mount namespace with its own /sys, so
// that /sys/class/net shows that namespace) before any thread starts. Whatever the tests create
// there vanishes with the process, also when a test fails or crashes.

#include <string>
#include <vector>

namespace vmkiln::test {

// Unshares network and mount namespaces, remounts /sys, brings lo up. Call from a static
// initializer of the test binary (before gtest or any thread starts). Aborts when not root.
void EnterPrivateNetns();

// Runs a command (argument list, no shell) and returns its exit code; output goes to `out` when
// given (standard output and standard error together).
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs `ip` with the arguments; aborts the test binary when it fails.
void Ip(const std::vector<std::string>& args);

// Creates an up bridge named `name` in the current namespace.
void MakeBridge(const std::string& name);

// Whether an interface of that name exists in the current namespace.
bool LinkExists(const std::string& name);

}  // namespace vmkiln::test
