#pragma once
// The one shape of everything vmkiln makes on the host for a guest and gives back at its end (a tap
// device, a hosts file, the private temporary directory): one owner class per kind.
//
// An owner
//   - makes its thing with a function of its own, and calls the Recorder it is given before the
//     thing exists (where its name is the launcher's alone: a hosts file) or the moment it exists
//     (where the name is found by trying: a tap device, the temporary directory), so that the
//     record names it before anything could leave it behind unrecorded;
//   - describes what it holds as its entry in the record (Entry), under its kind's key (Kind);
//   - gives it back (Release);
//   - gives back what it still holds when it goes, without waiting and ignoring errors;
//   - reclaims one entry of the record a killed launcher left, as a static member
//     `Reclaim(entry, context)`, and says what a start would make of it (--plan), as a static
//     member `Plan(definition, context)`: both are its kind's row in Host's table of kinds
//     (host.cpp, kResourceKinds), which Host::Prepare cannot make a kind without. It acts
//     only on what a launcher of this guest could have made, judged by the entry and the context
//     (the guest's name, its hosts directory, the temporary root); anything else an entry names is
//     left untouched, with a line saying why. What it could not give back stays in the new
//     launcher's record, held by the owner it returns.
//
// Host keeps its owners in one list, in the order made; the record is that list's entries, after
// those of what an earlier launcher left and a reclaim could not give back. Every path in an entry
// is absolute.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "definition/definition.h"

namespace vmkiln::host {

using Duration = std::chrono::nanoseconds;

// Records the owner that calls it, as it now stands; an error stops the making.
using Recorder = std::function<base::Status()>;

class Resource {
 public:
  Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  virtual ~Resource() = default;

  // The key of its kind in the record.
  virtual std::string_view Kind() const = 0;
  // Whether something of it is (or may be, once recorded) on the host.
  virtual bool Held() const = 0;
  // Its entry in the record; only asked while Held().
  virtual nlohmann::json Entry() const = 0;
  // Gives it back, waiting up to `timeout` where the host makes it wait. On failure it is still
  // held, and so still recorded. Does nothing when nothing is held.
  virtual base::Status Release(Duration timeout) = 0;
};

// What a kind's Reclaim judges an entry by, and its Plan works from: a launcher of the guest `name`
// could only have made hosts files NAME-N in the definition's hosts directory and temporary
// directories in the temporary root. The paths are absolute, as this start resolves them.
struct ResourceContext {
  std::string name;
  std::string hostsdir{};  // empty: the definition has none
  std::string tempRoot{};
};

// The reason a Reclaim gives for an entry it does not act on ("not an absolute path"), as the
// error a line reports: "REASON; left untouched".
inline base::Error Untouched(std::string_view reason) { return base::Error(std::string(reason) + "; left untouched"); }

// What reclaiming one entry of a record did.
struct Reclaimed {
  // What the entry names, as a line says it ("tap device qtap1f"); empty when it names nothing that
  // is still there.
  std::string what;
  // Whether it was removed, or why not: a failure, or why it was left untouched (Untouched).
  base::Status removed;
  // The owner of what could not be removed and is still the launcher's to give back; none when it
  // is gone or was left untouched.
  std::unique_ptr<Resource> left{};
};

// What a start would make of a kind, as --plan shows it: one item per thing it makes.
struct Planned {
  // The NIC (counted from 0) it is made for; none: it is made once for the guest.
  std::optional<size_t> nic{};
  // Its title in --plan's text when it is made once for the guest ("temporary dir"); a NIC's items
  // come under "nic N".
  std::string title{};
  // Its line in --plan's text (empty: none), and the lines shown indented below it.
  std::string text{};
  std::string detail{};
  // Its members in --plan --json: of the NIC's object, or of the document.
  nlohmann::json fields = nlohmann::json::object();
};

// One kind of host resource, as Host's table of kinds (host.cpp) lists it.
struct ResourceKind {
  // Its key in the record (Resource::Kind of its owners).
  std::string_view key;
  Reclaimed (*reclaim)(const nlohmann::json& entry, const ResourceContext& context);
  std::vector<Planned> (*plan)(const definition::Definition& def, const ResourceContext& context);
};

// Every kind, in the order a start makes them.
std::span<const ResourceKind> ResourceKinds();

}  // namespace vmkiln::host
