/*
 * Decides from the first argument alone whether the command line is a command, and serves it if
 * so. Guest commands go to GuestCommand with the whole argument vector, while help, version, check
 * and plan are answered here. Output goes to standard output, problems and usage lines to standard
 * error. Each helper's exit status is handed back to the caller, so nothing here ends the process.
 */
#include "cli/cli.h"

#include <algorithm>
#include <iterator>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "version.h"
#include "cli/guests.h"
#include "cli/plan.h"
#include "definition/definition.h"
#include "help.h"

namespace vmkiln::cli {
namespace {

constexpr std::string_view kHelpHead = R"(usage: vmkiln config.yml
       vmkiln --check config.yml
       vmkiln --plan [--json] config.yml
       vmkiln --list [--json]
       vmkiln --status | --backup [--full] | --reset | --stop [--json] NAME
       vmkiln --console [--take] NAME
       vmkiln --pids [--json] NAME
       vmkiln --help | --version

Runs the QEMU guest that config.yml defines (the guest is named after the file) and looks after it
until it ends: tap devices on host bridges, dnsmasq hosts files, a cloud-init seed, QEMU itself.

)";

constexpr std::string_view kHelpTail = R"(
Exit status: 0 the guest powered off, or the command succeeded; 1 a fatal error (one line on
standard error), or the command failed; 2 a usage error; 130, 143 ended by SIGINT or SIGTERM.

See vmkiln(1) and vmkiln.yml(5).
)";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int usage(std::string_view line) {
  std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(line.size()), line.data());
  return 2;
}

int check(const std::string& file) {
  const auto problems = Check(file);
  for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

int plan(const std::string& file, bool json) {
  auto def = definition::LoadDefinition(file);
  // A failed load is carried over into the plan's result type, so the one test below reports
  // either failure.
  auto p = def ? MakePlan(file, *def) : base::Result<Plan>(std::unexpected(def.error()));
  if (!p) {
    base::log::PrintStamped(p.error().Text());
    return 1;
  }
  out(json ? PlanJson(*p) : PlanText(*p));
  return 0;
}

}  // namespace

std::optional<int> Command(int argc, char** argv, const std::function<void()>& serving) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  static constexpr std::string_view kCommands[] = {"--help", "--version", "--check", "--plan"};
  const bool guests = IsGuestCommand(first);
  // A config path ends here, before `serving` is called. A new command needs its word in kCommands
  // as well as a branch below.
  if (!guests && std::ranges::find(kCommands, first) == std::end(kCommands)) return std::nullopt;
  // Runs before the arguments are counted, so a bare --check calls it too and then gets its usage
  // line.
  if (serving) serving();
  if (guests) return GuestCommand(first, argc, argv);
  if (first == "--help") {
    out(kHelpHead);
    out(kHelpOptions);
    out("\nSignals:\n");
    out(kHelpSignals);
    out(kHelpTail);
    return 0;
  }
  if (first == "--version") {
    out("vmkiln " VMKILN_VERSION "\n");
    return 0;
  }
  if (first == "--check") {
    if (argc < 3) return usage("vmkiln --check config.yml");
    return check(argv[2]);
  }
  if (first == "--plan") {
    const bool json = argc > 2 && std::string_view(argv[2]) == "--json";
    // With `--plan --json` and no file, argc is 3 and so is `at`: usage, status 2.
    const int at = json ? 3 : 2;
    if (argc <= at) return usage("vmkiln --plan [--json] config.yml");
    return plan(argv[at], json);
  }
  return std::nullopt;
}

}  // namespace vmkiln::cli
