#pragma once
// Telling a service manager (systemd) how the launcher stands, through the socket NOTIFY_SOCKET
// names: one datagram per message, such as "READY=1". Best effort and never waiting: without a
// socket, or when sending fails, nothing happens; a message the reader has no room for (it does not
// read) is dropped, with one warning line for the whole run.

#include <chrono>
#include <string_view>

namespace vmkiln::base::notify {

// Takes NOTIFY_SOCKET out of the environment, keeping it for Send, so that no program the launcher
// starts (QEMU, a hook) reports in its name. Called once, before any child starts; a new call
// starts over, the dropped messages' warning not yet printed.
void Init();

// Sends `message` to the socket Init found; nothing when there was none.
void Send(std::string_view message);

// "STATUS=TEXT": how the launcher stands, in words.
void Status(std::string_view text);

// "EXTEND_TIMEOUT_USEC=N": the service manager waits `d` more before it gives up on the current
// step (the stop, while the guest powers down and the host is released).
void ExtendTimeout(std::chrono::microseconds d);

}  // namespace vmkiln::base::notify
