// Both ends of the provisioning hand-off socket: a Unix-domain stream socket
// over which an interactive provisioning run gives the new identity to an
// agent waiting in the background, possibly under another account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace qv {

// Largest message a listener reads from one connection, and how long it
// waits for it: a local user who connects and sends nothing (or too much)
// must not stall the one-at-a-time accept loop.
inline constexpr size_t kHandoffMaxMessage = 64 * 1024;
inline constexpr Duration kHandoffReadTimeout = std::chrono::seconds(10);

// Listening side. Replaces whatever is at `path`, listens there, opens the
// path to every local user (0777), and then accepts connections one at a
// time until `ctx` is done, handing each one's message (up to the first line
// feed or the end of the stream) and the sender's user id to `onMessage`.
// Returns the listen error at once when the socket cannot be set up, and no
// error when `ctx` ends the loop.
Error serveHandoff(const std::string& path, const ContextPtr& ctx,
                   const std::function<void(std::string_view message, uid_t sender)>& onMessage);

enum class HandoffResult {
  Sent,           // a trusted listener took the message
  WriteFailed,    // connected to a trusted listener, but the write failed
  Untrusted,      // the listener runs as a user we do not give secrets to
  NotConnected,   // nobody listens, but something exists at the path
  NoListener,     // nothing at the path at all
};

// The user ids a hand-off may go to: root, ourselves, and the owner of the
// agent's service home (when it exists).
bool handoffPeerTrusted(uid_t peer, const std::string& serviceHome);

// Sending side: connects to `path`, checks the listening process's user
// (SO_PEERCRED) and writes `message` only to a trusted one. Logs nothing;
// the caller words the outcome. `peerUid` receives the listener's user id
// when connected.
HandoffResult sendHandoff(const std::string& path, std::string_view message, const std::string& serviceHome,
                          uid_t* peerUid = nullptr);

}  // namespace qv
