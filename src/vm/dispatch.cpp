// Everything that reaches the guest's life from outside, dispatched through tables: the commands of
// the control socket (which the signals ask for too, by kSignals) and QEMU's events.

#include <algorithm>
#include <iterator>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "definition/names.h"
#include "qmp/drive_backup.h"
#include "qmp/qmp.h"
#include "vm/life.h"

namespace vmkiln::vm {
namespace {

using namespace asio::experimental::awaitable_operators;
using control::Command;

// The block-job events go to the drive-backup jobs waiting for them.
base::Status toBackupJobs(Life& l, const EventReaction&, const qmp::EventData& ev) {
  if (!l.blockJobs) return {};
  return l.blockJobs->blockStatusHandler(ev);
}

// The guest opened or closed the guest agent's port: an agent runs there, or no longer does.
base::Status agentPort(Life& l, const EventReaction&, const qmp::EventData& ev) {
  if (ev.data.is_object() && ev.data.value("id", "") == definition::kGuestAgentId) l.agentOpen = ev.data.value("open", false);
  return {};
}

constexpr std::string_view kPortEvents[] = {"VSERPORT_CHANGE"};

constexpr EventReaction kEventReactions[] = {
    {qmp::BlockJobs::kEvents, &toBackupJobs},
    {kPortEvents, &agentPort},
};

}  // namespace

// How each command is served. A new command is one row here, one in control::kCommands and one in
// docs/reference.yml's "options" (vmkiln --NAME).
constexpr CommandHandler kCommandHandlers[] = {
    {Command::status, &Life::answerStatus, nullptr, nullptr, false},
    {Command::backup, &Life::answerCase, &Life::signalCase, &Life::backupCase, false},
    {Command::reset, &Life::answerCase, &Life::signalCase, &Life::resetCase, true},
    {Command::stop, &Life::answerStop, &Life::signalStop, nullptr, false},
    {Command::console, &Life::answerConsole, nullptr, nullptr, false},
};

namespace {
constexpr bool handlersComplete() {
  if (std::size(kCommandHandlers) != std::size(control::kCommands)) return false;
  for (size_t i = 0; i < std::size(kCommandHandlers); ++i)
    if (kCommandHandlers[i].command != control::kCommands[i].command || !kCommandHandlers[i].fromClient) return false;
  return true;
}
static_assert(handlersComplete(), "every control command has its handler, in control::kCommands' order");
}  // namespace

const CommandHandler& HandlerOf(Command c) { return kCommandHandlers[static_cast<size_t>(c)]; }

std::span<const EventReaction> EventReactions() { return kEventReactions; }

void Life::signalStop(int sig, Command) { Stop(StopReason::Signal(sig)); }

void Life::signalCase(int, Command command) {
  // Once a shutdown has begun a case is dropped: a reset would turn the power-off into a reboot.
  if (Past(control::State::stopping)) return;
  // Before the guest runs a case waits for it, or is dropped, as its row says.
  if (!Running() && !HandlerOf(command).heldUntilRunning) return;
  (void)queue(std::make_shared<Case>(signals.get_executor(), command, true));
}

bool Life::queue(const std::shared_ptr<Case>& c) {
  // A signal's case has room for one waiting besides the one under way: a second one is the same.
  if (c->bySignal &&
      std::ranges::any_of(cases, [&](const auto& w) { return w->bySignal && w->command == c->command; }))
    return false;
  cases.push_back(c);
  wake.Notify();
  return true;
}

namespace {

// Returns kResetWaitOnStop after a stop was asked for.
base::loop::Task<> stopOutwaited(Life& l) {
  co_await l.stopRequest();
  co_await base::loop::Sleep(VirtualMachine::kResetWaitOnStop);
}

}  // namespace

base::loop::Task<base::Status> Life::resetCase(Case&) {
  const auto outcome = co_await (qmp->Reset() || stopOutwaited(*this));
  // A stop does not wait for a reset QEMU leaves unanswered: its wait ends, and the power-off follows.
  if (outcome.index() == 1) co_return base::Fail("vm: the guest is stopping");
  const base::Status reset = std::get<0>(outcome);
  if (!reset) base::log::PrintError(reset.error().Text());
  co_return reset;
}

base::loop::Task<base::Status> Life::backupCase(Case& c) {
  const base::Status r = co_await pingedBackup(c.output ? &c.output : nullptr, c.full);
  co_return r;
}

}  // namespace vmkiln::vm
