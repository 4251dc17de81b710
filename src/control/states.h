#pragma once
// The states of a guest's life, one row each: what the launcher tells the service manager when it
// enters one (STATUS=, and READY=1 or STOPPING=1 the first time), and what --status and --list show
// for it. The launcher's life is always in exactly one of them (vm: VirtualMachine::enter is the
// one place that changes it); the last three are only ever found by the commands: left and stopped
// read from a run directory when no launcher serves the guest, not answering for a launcher that
// holds the control socket but answers nothing on it.
//
// A new state is one enumerator and one row here (in the same place: a static_assert checks the
// order), and its row in docs/reference.yml's "states" (a test compares the two).

#include <cstddef>
#include <string>
#include <string_view>

namespace vmkiln::control {

enum class State {
  preparing,     // the definition is read and the host side prepared
  starting,      // QEMU is started; its monitor is not connected yet
  running,       // the monitor is connected: resets and backups are served
  backingUp,     // a backup run is under way
  stopping,      // a stop was asked for: whatever is under way ends first
  poweringDown,  // the guest is asked to power off (QEMU ended at shutdown-timeout)
  ended,         // QEMU has ended
  releasing,     // the host side is given back
  left,          // no launcher, but the record of a killed one names what it left
  stopped,       // no launcher and nothing left
  notAnswering,  // a launcher holds the control socket but answers nothing on it (stopped, or stuck)
  count          // not a state: the number of states
};

struct StateRow {
  State state;
  // Its name in docs/reference.yml.
  std::string_view name;
  // What --status and --list show.
  std::string_view shown;
  // The text of STATUS= when the launcher enters it (empty: none is sent). "{drive}" and
  // "{drives}" stand for the backup's drive under way (from 1) and the number of drives it copies;
  // a text with "{drive}" is sent only once a drive is under way.
  std::string_view status;
  // Sent before STATUS= the first time the launcher enters it (empty: nothing).
  std::string_view first;
  // How far into its life the launcher is: the life never goes back to a lower stage.
  int stage;
  // QEMU's monitor is connected and the guest's requests (resets, backups) are served.
  bool serving = false;
};

inline constexpr StateRow kStates[] = {
    {State::preparing, "preparing", "starting", "preparing", "", 0},
    {State::starting, "starting", "starting", "starting QEMU", "", 1},
    {State::running, "running", "running", "running", "READY=1", 2, true},
    {State::backingUp, "backing up", "backing up", "backup of drive {drive} of {drives}", "", 2, true},
    {State::stopping, "stopping", "stopping", "", "STOPPING=1", 3},
    {State::poweringDown, "powering down", "stopping", "powering down", "", 4},
    {State::ended, "ended", "stopping", "", "", 5},
    {State::releasing, "releasing", "stopping", "releasing", "", 6},
    {State::left, "left", "left by a killed launcher", "", "", 7},
    {State::stopped, "stopped", "stopped", "", "", 7},
    {State::notAnswering, "not answering", "not answering", "", "", 7},
};

namespace internal {
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < std::size(kStates); ++i)
    if (static_cast<size_t>(kStates[i].state) != i) return false;
  return std::size(kStates) == static_cast<size_t>(State::count);
}
}  // namespace internal
static_assert(internal::rowsInOrder(), "every State has its row in kStates, in the enum's order");

constexpr const StateRow& Row(State s) { return kStates[static_cast<size_t>(s)]; }

// What --status and --list show for `s`.
constexpr std::string_view Shown(State s) { return Row(s).shown; }

// The STATUS= text of `s`, with the backup's progress filled in; empty when there is none to send.
std::string StatusText(State s, size_t drive = 0, size_t drives = 0);

}  // namespace vmkiln::control
