// vmkiln: runs the QEMU virtual machine described by one definition file.

#include <cstdio>
#include <exception>

#include "base/signals.h"
#include "cleanup/cleanup.h"
#include "vm/vm.h"

namespace {

using namespace vmkiln;

// Runs the clean-up when the entry flow leaves its scope, whichever way it leaves.
struct CleanupGuard {
  CleanupGuard() = default;
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() { cleanup::Cleanup(); }
};

[[noreturn]] void run(int argc, char** argv) {
  CleanupGuard guard;
  if (argc < 2) {
    std::fputs("usage: vmkiln config.yml\n", stderr);
    cleanup::Exit(2);
  }
  auto made = vm::New(argv[1]);
  if (!made) cleanup::Fatal(made.error());
  // The machine lives until the process ends; the registry only refers to it.
  vm::VirtualMachine* machine = made->release();
  if (auto st = cleanup::Register([machine] { return machine->Close(); }); !st) cleanup::Fatal(st.error());
  if (auto r = machine->Run(); !r) cleanup::Fatal(r.error());
  cleanup::Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the blocked signals.
  if (auto st = base::signals::Init(); !st) cleanup::Fatal(st.error());
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, the guard's clean-up has run during the
    // unwinding, and the end is the ordinary fatal line rather than an abort.
    cleanup::Fatal(e.what());
  } catch (...) {
    cleanup::Fatal("unknown exception");
  }
}
