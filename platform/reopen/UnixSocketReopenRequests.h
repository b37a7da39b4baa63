#pragma once

// Reopen requests over a Unix socket of this user's, one per data folder,
// named "vesk-nimbo-reopen-" and the first 16 hexadecimal digits of the
// SHA-256 of the data folder's path, so that hosts of other data folders
// never meet. It lives in $XDG_RUNTIME_DIR, else in the private temporary
// folder, and only in a folder that is this user's and closed to others:
// the folder is what keeps other users from connecting to the socket or
// planting one under its name (a socket's own mode is not honoured
// everywhere). Each side still checks that its peer runs as this user.
//
// A start connects first. When a host listens, the start sends one line,
// "reopen", and the host answers with a line of its own: "ok" once it took
// the request. Only then is the start done; a host that gives no answer
// within 2 s is not answering (stuck, or not a host), and the start says
// so rather than claiming a hand-over that did not happen. Otherwise it
// binds the name, replacing a socket
// that a killed host left behind (connecting to it is refused), and serves
// the requests of later starts. Starts take turns on a lock file beside the
// socket, so two starts at once never both replace the same stale socket.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

#include "core/Expected.h"
#include "platform/reopen/ReopenRequests.h"

namespace asio {
class io_context;
}

namespace vesk::platform {

inline constexpr std::string_view reopenRequestLine = "reopen";
// The host's answer to each line, a line of its own: "ok" for a request it
// took, "unknown" for a word it does not serve, so that a start of a newer
// host may ask an older one for more and learn that it cannot. An answer
// may carry more after the word, separated by a space, for requests that
// ask for something back.
inline constexpr std::string_view reopenTakenAnswer = "ok";
inline constexpr std::string_view reopenUnknownAnswer = "unknown";
// The longest line, its line feed included, read from a peer: a request is
// a single short word, so anything longer is not one and is read no
// further.
inline constexpr std::size_t maximumReopenLineLength = 64;

// Any process of this user may connect, so what a peer costs is bounded: a
// start writes its line as soon as it connects (and gives up on its own
// after 2 s), so a peer silent for longer is no start and is closed. Starts
// come one at a time from a person; a few at once leave room for a burst
// (each peer held costs a descriptor, which the host's connections need
// too). A peer accepted at the cap closes the oldest one held, so a start
// never waits behind a crowd of silent peers.
struct ReopenPeerBounds {
  std::chrono::milliseconds deadline{2000};
  std::size_t maximumPeers = 16;
};

// The lock is held by a start only while it hands its request over (at
// most 2 s for the running host to take it) and binds the socket; a holder
// past this is stuck or hostile, and a start that waited on in silence
// would look hung.
inline constexpr std::chrono::milliseconds reopenLockWait{5000};

// The socket's path for `dataFolder`, once its folder has passed the check
// (made with mode 0700 when it is the private temporary folder).
core::Expected<std::filesystem::path, ReopenError> reopenSocketPath(const std::filesystem::path &dataFolder);

// The socket of one data folder, bound and listening for this process. It
// is closed when it goes, and its name removed unless another socket has
// taken it since.
class ReopenSocket {
public:
  ReopenSocket(int descriptor, std::filesystem::path path, dev_t device, ino_t inode);
  ~ReopenSocket();
  ReopenSocket(ReopenSocket &&other) noexcept;
  ReopenSocket &operator=(ReopenSocket &&other) noexcept;
  ReopenSocket(const ReopenSocket &) = delete;
  ReopenSocket &operator=(const ReopenSocket &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The listening descriptor, which the caller then owns; the name is still
  // removed when this object goes.
  int releaseDescriptor();

private:
  void close();

  int descriptor_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// A request taken by the host that serves the data folder, with the word
// after "ok" in its answer: what it did for the request (empty from a host
// that says only "ok").
struct ReopenHandedOver {
  std::string done;
};
// The longest word a host's handler may give: with "ok", the space and the
// line feed it fits the longest line a start reads.
inline constexpr std::size_t maximumReopenDoneLength = 32;

// Hands a request to the host serving `socketPath`, else takes the socket
// for this process. Blocking: made once at start, before anything else is
// built. A host that holds the socket but does not answer "ok" within 2 s
// fails it with notAnswering (a connection closed without an answer is
// tried again within that time: a killed host's socket takes connections
// for a moment while the system takes it down, and then refuses them, so
// the start serves); a lock held by another process for `lockWait` fails it
// with lockHeld.
core::Expected<std::variant<ReopenHandedOver, ReopenSocket>, ReopenError>
claimReopenSocket(const std::filesystem::path &socketPath, std::chrono::milliseconds lockWait = reopenLockWait);

// Serves a claimed socket on `context`: accepts peers of this user, holding
// at most `bounds.maximumPeers` at once (the oldest closed for a new one), reads at most one line of each within
// `bounds.deadline`, reports it when it is "reopen" and answers it ("ok",
// then the handler's word after a space when it gave one that fits
// maximumReopenDoneLength; a longer one is left out). Make, use and
// destroy it on the context's thread; the context must outlive it.
// Destroying it closes every peer, so nothing of it is left waiting on the
// context.
class UnixSocketReopenRequests final : public ReopenRequests {
public:
  UnixSocketReopenRequests(asio::io_context &context, ReopenSocket socket, ReopenPeerBounds bounds = {});
  ~UnixSocketReopenRequests() override;
  UnixSocketReopenRequests(const UnixSocketReopenRequests &) = delete;
  UnixSocketReopenRequests &operator=(const UnixSocketReopenRequests &) = delete;

  void listen(Handler handler) override;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vesk::platform
