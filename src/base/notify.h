#pragma once
// Telling a service manager (systemd) how the launcher stands, through the socket NOTIFY_SOCKET
// names: one datagram per message, such as "READY=1". Best effort: without a socket, or when
// sending fails, nothing happens.

#include <string_view>

namespace vmkiln::base::notify {

// Takes NOTIFY_SOCKET out of the environment, keeping it for Send, so that no program the launcher
// starts (QEMU, a hook) reports in its name. Called once, before any child starts.
void Init();

// Sends `message` to the socket Init found; nothing when there was none.
void Send(std::string_view message);

}  // namespace vmkiln::base::notify
