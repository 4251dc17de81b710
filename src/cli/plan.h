#pragma once
// What a start of a guest would do, worked out without doing any of it (vmkiln --plan), and the
// checks a start would make, made without changing the host (vmkiln --check).

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "definition/definition.h"
#include "host/resource.h"

namespace vmkiln::cli {

using definition::Definition;

struct PlannedSeedFile {
  std::string name;
  std::optional<std::string> content;  // a document written by vmkiln
  std::optional<std::string> copiedFrom;  // a file copied as it is at start
};

struct Plan {
  std::string name;
  std::string rundir, qmpsocket, control, lock, record;
  std::string agentSocket;  // with guest-agent
  std::string consolePipe, consoleLog;  // with console
  size_t nics = 0;
  // What the start makes on the host, kind by kind (host::ResourceKinds).
  std::vector<host::Planned> resources;
  std::optional<std::string> seedImage;
  std::vector<PlannedSeedFile> seedFiles;
  std::string program;      // qemu-system-ARCH
  std::string programPath;  // where PATH finds it; empty when it does not
  std::vector<std::string> args;
};

// The plan of a start of the guest defined (and loaded) from `file`. Fails with the first error
// a start would meet before anything of QEMU runs (the command line's checks, the seed documents).
base::Result<Plan> MakePlan(const std::string& file, const Definition& def);

// The plan for a reader: one item a line, the documents and the command line in full.
std::string PlanText(const Plan& plan);

// The plan as one JSON document.
std::string PlanJson(const Plan& plan);

// `args` as one line a POSIX shell reads back as the same words.
std::string ShellLine(const std::vector<std::string>& args);

// Every problem a start of the guest defined in `file` would meet that can be found without
// changing the host, one line each: the definition's validation pass, the seed files, and the host
// (bridges, programs, user and group, files and directories, a backup directory the run-as user
// cannot write to, the socket path, another launcher of the guest, and, when none runs it, what an
// earlier launcher left that a start would refuse over or could not reclaim: see
// host::CheckTakeOver). Empty when there is none.
std::vector<std::string> Check(const std::string& file);

}  // namespace vmkiln::cli
