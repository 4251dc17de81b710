// libFuzzer target: the definition decoder on arbitrary bytes; on a document that decodes, the
// validation pass (through LoadDefinition itself) and QEMU's argument list. None of them
// may crash, hang, or use memory or stack without bound.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "definition/definition.h"
#include "definition/validate.h"
#include "vm/qemu_args.h"

namespace {

using namespace vmkiln;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "definition_fuzz: %s\n", what);
  std::abort();
}

// One file in memory that LoadDefinition reads the input from, as "/proc/self/fd/N" (the VM name
// "N").
class MemFile {
 public:
  MemFile() : fd(::memfd_create("definition", MFD_CLOEXEC)) {
    if (fd < 0) broken("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  const std::string& Write(std::string_view text) {
    if (::ftruncate(fd, 0) != 0) broken("ftruncate failed");
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
      if (n <= 0) broken("pwrite failed");
      off += static_cast<size_t>(n);
    }
    return path;
  }

 private:
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader refuses larger files unread.
  if (size > definition::kMaxDefinitionSize) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  definition::Definition def;
  if (auto st = definition::DecodeDefinition(text, def); !st) {
    if (st.error().Text().empty()) broken("a decoding error without text");
    return 0;
  }

  for (const auto& nic : def.nics) {
    for (const auto& a : nic.network.addresses) (void)definition::ValidAddress(a);
    for (const auto& r : nic.network.routes) (void)definition::ValidAddress(r.via);
  }

  static MemFile file;
  auto loaded = definition::LoadDefinition(file.Write(text));
  // The loader decodes as DecodeDefinition does; the validation pass only ever refuses.
  if (loaded && *loaded != def) broken("LoadDefinition and DecodeDefinition disagree");
  if (loaded.has_value() != definition::Validate(def).empty()) broken("LoadDefinition and Validate disagree");

  vm::QemuHostFacts host{.name = "fuzz",
                         .file = "/etc/vmkiln/fuzz.yml",
                         .cwd = std::string("/"),
                         .qmpsocket = "/run/vmkiln/fuzz/qmp.sock",
                         .seedImage = def.cloudInit ? "/tmp/vmkiln1/cloud-init.iso" : "",
                         .taps = {}};
  for (size_t i = 0; i < def.nics.size(); ++i) {
    if (i % 2 == 0) host.taps.push_back("qtap" + std::to_string(i));
    else host.taps.push_back(std::nullopt);
  }
  (void)vm::QemuArgs(def, host);
  return 0;
}
