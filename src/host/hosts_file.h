#pragma once
// The dnsmasq hosts file of one NIC: one "ADDRESS NAME" line per static address of the guest.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "definition/definition.h"
#include "host/resource.h"

namespace vmkiln::host {

// The lines of the NIC's hosts file: one "ADDRESS NAME" line per static address, its prefix length
// left out.
std::string HostsLines(const definition::NIC& nic, const std::string& name);

// Refuses the hosts directory `dir` when a user other than root can write it (its owner is not
// root, or its group or others may write it): "vm: hosts directory DIR: writable by users other
// than root". HostsFile::Write refuses such a directory the same way.
base::Status CheckHostsDir(const std::string& dir);

// Owns a hosts file from the moment it is recorded; a file still owned when the owner goes is
// removed.
class HostsFile final : public Resource {
 public:
  static constexpr std::string_view kKind = "hosts";

  HostsFile() = default;
  // Takes over the file at `file`, written elsewhere.
  explicit HostsFile(std::string file) : path(std::move(file)) {}
  ~HostsFile() override;

  // Records `path`, then writes `content` to it (creating or replacing it, through a temporary
  // .NAME.new beside it renamed over it: a link at `path` is replaced, never followed). A
  // directory CheckHostsDir refuses is refused before anything is recorded.
  base::Status Write(std::string path, std::string_view content, const Recorder& record = nullptr);

  // Removes the file; one that is gone already counts as removed.
  base::Status Release(Duration timeout) override;

  const std::string& Path() const { return path; }

  std::string_view Kind() const override { return kKind; }
  bool Held() const override { return !path.empty(); }
  // The file's path.
  nlohmann::json Entry() const override { return path; }

  // Removes the file an entry names when it is a hosts file of the guest in its hosts directory
  // (HOSTSDIR/NAME-N); a file that cannot be removed stays held by the owner returned.
  static Reclaimed Reclaim(const nlohmann::json& entry, const ResourceContext& context);
  // A hosts file per NIC when the definition has a hosts directory, but for a NIC with
  // dnsmasq-skip: its path and its exact lines.
  static std::vector<Planned> Plan(const definition::Definition& def, const ResourceContext& context);

 private:
  std::string path;
};

}  // namespace vmkiln::host
