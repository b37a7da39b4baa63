#include "platform/reopen/UnixSocketReopenRequests.h"
#include "platform/files/UniqueFd.h"

#include <asio/buffers_iterator.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <deque>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <openssl/evp.h>

#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

// How long a start waits for a host that holds the socket to take its
// request (connecting to a full backlog, writing the line): a host whose
// loop is stuck must not hang every later start.
constexpr timeval answerTime{2, 0};
// After an accept fails for want of descriptors, buffers or memory, accept
// again after this long instead of spinning on the same error.
constexpr auto acceptPause = std::chrono::milliseconds(100);
// How often a start looks again at a held lock: short beside the wait, long
// enough not to spin.
constexpr auto lockRetryPause = std::chrono::milliseconds(20);

core::Unexpected<ReopenError> systemFailure(ReopenFailure failure, const std::filesystem::path &path, int number) {
  return core::fail(failure, path.string() + ": " + core::systemErrorText(number));
}

bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

sockaddr_un socketAddress(const std::filesystem::path &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// How one try to hand the request over ended.
enum class HandOver { taken, nobodyListens, closedUnanswered };
struct Tried {
  HandOver outcome;
  // With taken: the word after "ok".
  std::string done = {};
};

// One try: connect, send the request, read the answer. Every step is
// bounded by `answerTime`.
core::Expected<Tried, ReopenError> tryHandOver(const std::filesystem::path &path, const sockaddr_un &address) {
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.get() < 0)
    return systemFailure(ReopenFailure::ioFailure, path, errno);
  // Bounds a connect to a full backlog, the write and the wait for the
  // answer.
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &answerTime, sizeof answerTime);
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &answerTime, sizeof answerTime);
  int connected;
  do {
    connected = ::connect(peer.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // A missing name, or one where nothing listens (a killed host's socket,
    // or no socket at all).
    if (errno == ENOENT || errno == ECONNREFUSED)
      return Tried{HandOver::nobodyListens};
    if (errno == EAGAIN || errno == ETIMEDOUT)
      return core::fail(ReopenFailure::notAnswering, "its socket takes no connection (" + path.string() + ")");
    return systemFailure(ReopenFailure::ioFailure, path, errno);
  }
  if (!peerIsThisUser(peer.get()))
    return core::fail(ReopenFailure::notPrivate, path.string() + ": served by another user");
  const std::string line = std::string(reopenRequestLine) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t wrote = ::send(peer.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote < 0 && (errno == EPIPE || errno == ECONNRESET))
      return Tried{HandOver::closedUnanswered};
    if (wrote < 0)
      return errno == EAGAIN ? core::fail(ReopenFailure::notAnswering, "it takes no request (" + path.string() + ")")
                             : systemFailure(ReopenFailure::ioFailure, path, errno);
    sent += static_cast<std::size_t>(wrote);
  }
  // The answer: one short line. Read byte by byte up to its line feed, so
  // that nothing past it is taken, and never past the longest line.
  std::string answer;
  while (answer.size() < maximumReopenLineLength) {
    char byte;
    const ssize_t got = ::recv(peer.get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got == 0 || (got < 0 && errno == ECONNRESET))
      return Tried{HandOver::closedUnanswered};
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return core::fail(ReopenFailure::notAnswering,
                        "it gave no answer within " + std::to_string(answerTime.tv_sec) + " s; it may be stuck (" +
                            path.string() + ")");
    if (got < 0)
      return systemFailure(ReopenFailure::ioFailure, path, errno);
    if (byte == '\n')
      break;
    answer += byte;
  }
  const auto space = answer.find(' ');
  const std::string_view word = std::string_view(answer).substr(0, space);
  if (word == reopenTakenAnswer)
    return Tried{HandOver::taken, space == std::string::npos ? std::string() : answer.substr(space + 1)};
  return core::fail(ReopenFailure::notAnswering, "it answered something else than a host does (" + path.string() + ")");
}

// What the host that took the request did for it; none when no host
// listens at the name.
core::Expected<std::optional<ReopenHandedOver>, ReopenError> handOver(const std::filesystem::path &path,
                                                                      const sockaddr_un &address) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(answerTime.tv_sec);
  for (;;) {
    auto tried = tryHandOver(path, address);
    if (!tried)
      return core::Unexpected(std::move(tried.error()));
    if (tried->outcome == HandOver::taken)
      return ReopenHandedOver{std::move(tried->done)};
    if (tried->outcome == HandOver::nobodyListens)
      return std::nullopt;
    if (std::chrono::steady_clock::now() >= end)
      return core::fail(ReopenFailure::notAnswering,
                        "it closed each connection without an answer (" + path.string() + ")");
    std::this_thread::sleep_for(lockRetryPause);
  }
}

} // namespace

core::Expected<std::filesystem::path, ReopenError> reopenSocketPath(const std::filesystem::path &dataFolder) {
  std::filesystem::path folder;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
    folder = runtime;
    // The session's folder may be reached through a link; what it leads to
    // must be this user's alone.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
      return systemFailure(ReopenFailure::notPrivate, folder, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
      return core::fail(ReopenFailure::notPrivate, folder.string());
  } else {
    auto temporary = privateTemporaryDirectory();
    if (!temporary)
      return core::fail(temporary.error().kind == FileFailure::notPrivate ? ReopenFailure::notPrivate
                                                                           : ReopenFailure::ioFailure,
                        temporary.error().detail);
    folder = std::move(*temporary);
  }
  const std::string key = dataFolder.lexically_normal().string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 8)
    return core::fail(ReopenFailure::ioFailure, "SHA-256 unavailable");
  std::string name = "vesk-nimbo-reopen-";
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t index = 0; index < 8; ++index) {
    name += digits[digest[index] >> 4];
    name += digits[digest[index] & 0x0f];
  }
  return folder / name;
}

ReopenSocket::ReopenSocket(int descriptor, std::filesystem::path path, dev_t device, ino_t inode)
    : descriptor_(descriptor), path_(std::move(path)), device_(device), inode_(inode) {}

ReopenSocket::~ReopenSocket() { close(); }

ReopenSocket::ReopenSocket(ReopenSocket &&other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::exchange(other.path_, {})),
      device_(other.device_), inode_(other.inode_) {}

ReopenSocket &ReopenSocket::operator=(ReopenSocket &&other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::exchange(other.path_, {});
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

int ReopenSocket::releaseDescriptor() { return std::exchange(descriptor_, -1); }

void ReopenSocket::close() {
  // The name is removed only while it is still this socket's: once this
  // one refuses connections a later host may have replaced it.
  if (!path_.empty()) {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
      ::unlink(path_.c_str());
    path_.clear();
  }
  if (descriptor_ >= 0)
    ::close(std::exchange(descriptor_, -1));
}

core::Expected<std::variant<ReopenHandedOver, ReopenSocket>, ReopenError>
claimReopenSocket(const std::filesystem::path &socketPath, std::chrono::milliseconds lockWait) {
  const std::filesystem::path lockPath = socketPath.string() + ".lock";
  if (socketPath.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return core::fail(ReopenFailure::pathTooLong, socketPath.string());
  // Held until the claim is decided: between finding a socket stale and
  // binding a new one, another start must not do the same, or each would
  // remove the other's socket and two hosts would serve one data folder.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0)
    return systemFailure(ReopenFailure::ioFailure, lockPath, errno);
  // flock has no timeout of its own: try, and try again until the wait is
  // over, so that a process holding the lock cannot hang every later start.
  const auto lockEnd = std::chrono::steady_clock::now() + lockWait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
      break;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return systemFailure(ReopenFailure::ioFailure, lockPath, errno);
    if (std::chrono::steady_clock::now() >= lockEnd)
      return core::fail(ReopenFailure::lockHeld,
                        lockPath.string() + ": held for more than " + std::to_string(lockWait.count()) + " ms");
    std::this_thread::sleep_for(lockRetryPause);
  }

  const sockaddr_un address = socketAddress(socketPath);
  auto handed = handOver(socketPath, address);
  if (!handed)
    return core::Unexpected(std::move(handed.error()));
  if (*handed)
    return std::move(**handed);

  // Nobody listens: a socket under the name is one a killed host left.
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      return core::fail(ReopenFailure::occupied, socketPath.string());
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
      return systemFailure(ReopenFailure::ioFailure, socketPath, errno);
  } else if (errno != ENOENT) {
    return systemFailure(ReopenFailure::ioFailure, socketPath, errno);
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0)
    return systemFailure(ReopenFailure::ioFailure, socketPath, errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return systemFailure(ReopenFailure::ioFailure, socketPath, errno);
  if (::listen(listener.get(), SOMAXCONN) != 0 || ::lstat(socketPath.c_str(), &info) != 0) {
    const int number = errno;
    ::unlink(socketPath.c_str());
    return systemFailure(ReopenFailure::ioFailure, socketPath, number);
  }
  return ReopenSocket(listener.release(), socketPath, info.st_dev, info.st_ino);
}

struct UnixSocketReopenRequests::Impl : std::enable_shared_from_this<UnixSocketReopenRequests::Impl> {
  using Protocol = asio::local::stream_protocol;

  // One accepted peer, its line so far and its deadline.
  struct Peer {
    Peer(Protocol::socket accepted, asio::io_context &io) : socket(std::move(accepted)), deadline(io) {}
    Protocol::socket socket;
    asio::streambuf line{maximumReopenLineLength};
    std::string reply;
    asio::steady_timer deadline;
  };

  Impl(asio::io_context &io, ReopenSocket claimed, ReopenPeerBounds limits)
      : io(io), acceptor(io), pauseTimer(io), socket(std::move(claimed)), bounds(limits) {}

  void start() {
    if (started)
      return;
    started = true;
    const int descriptor = socket->releaseDescriptor();
    std::error_code assigned;
    acceptor.assign(Protocol(), descriptor, assigned);
    if (assigned) {
      ::close(descriptor);
      return;
    }
    acceptNext();
  }

  void acceptNext() {
    acceptor.async_accept([self = shared_from_this()](const std::error_code &error, Protocol::socket accepted) {
      if (self->cancelled)
        return;
      if (error)
        return self->acceptFailed(error);
      if (peerIsThisUser(accepted.native_handle())) {
        // At the cap the oldest peer goes: every peer held is one that has
        // not sent its line yet, and a start sends it as it connects, so the
        // oldest is the least likely to be one. Waiting for it instead would
        // leave a real start behind every silent peer the backlog holds.
        while (!self->peers.empty() && self->peers.size() >= self->bounds.maximumPeers)
          self->end(self->peers.front());
        self->read(std::make_shared<Peer>(std::move(accepted), self->io));
      }
      self->acceptNext();
    });
  }

  void read(const std::shared_ptr<Peer> &peer) {
    peers.push_back(peer);
    peer->deadline.expires_after(bounds.deadline);
    peer->deadline.async_wait([self = shared_from_this(), weak = std::weak_ptr<Peer>(peer)](const std::error_code &error) {
      if (auto expired = weak.lock(); expired && !error && !self->cancelled)
        self->end(expired);
    });
    // The buffer's own limit bounds the read: past it the line is refused
    // (not_found) and nothing more is read.
    asio::async_read_until(peer->socket, peer->line, '\n',
                           [self = shared_from_this(), peer](const std::error_code &error, std::size_t length) {
                             if (self->cancelled)
                               return;
                             if (error || length == 0)
                               return self->end(peer);
                             auto begin = asio::buffers_begin(peer->line.data());
                             const std::string text(begin, begin + static_cast<std::ptrdiff_t>(length - 1));
                             if (text != reopenRequestLine)
                               return self->answer(peer, std::string(reopenUnknownAnswer));
                             const std::string done = self->handler ? self->handler() : std::string();
                             std::string answered(reopenTakenAnswer);
                             if (!done.empty() && done.size() <= maximumReopenDoneLength)
                               answered += " " + done;
                             self->answer(peer, std::move(answered));
                           });
  }

  // The answer is a few bytes, which the peer's socket takes at once; the
  // peer's deadline still bounds a write that does not end.
  void answer(const std::shared_ptr<Peer> &peer, std::string line) {
    peer->reply = std::move(line) + "\n";
    asio::async_write(peer->socket, asio::buffer(peer->reply),
                      [self = shared_from_this(), peer](const std::error_code &, std::size_t) {
                        if (!self->cancelled)
                          self->end(peer);
                      });
  }

  // Closes the peer (its pending read then ends with an error).
  void end(std::shared_ptr<Peer> peer) {
    std::error_code ignored;
    peer->deadline.cancel();
    peer->socket.close(ignored);
    if (auto held = std::find(peers.begin(), peers.end(), peer); held != peers.end())
      peers.erase(held);
  }

  // Only an error of the listening socket itself ends the service; one of
  // an incoming connection is passed over.
  void acceptFailed(const std::error_code &error) {
    if (error == asio::error::operation_aborted || error.category() != asio::error::get_system_category())
      return;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pauseTimer.expires_after(acceptPause);
      pauseTimer.async_wait([self = shared_from_this()](const std::error_code &waited) {
        if (!waited && !self->cancelled)
          self->acceptNext();
      });
      return;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return;
    default:
      return acceptNext();
    }
  }

  void cancel() {
    cancelled = true;
    handler = nullptr;
    pauseTimer.cancel();
    // The name goes with the claimed socket; the listening descriptor is
    // the acceptor's.
    socket.reset();
    std::error_code ignored;
    acceptor.close(ignored);
    // Every peer is closed now, not left to its deadline: a stopping host
    // keeps nothing of a silent peer.
    for (const auto &peer : peers) {
      peer->deadline.cancel();
      peer->socket.close(ignored);
    }
    peers.clear();
  }

  asio::io_context &io;
  Protocol::acceptor acceptor;
  asio::steady_timer pauseTimer;
  std::optional<ReopenSocket> socket;
  ReopenPeerBounds bounds;
  // The peers held, the oldest first (at most bounds.maximumPeers).
  std::deque<std::shared_ptr<Peer>> peers;
  Handler handler;
  bool started = false;
  bool cancelled = false;
};

UnixSocketReopenRequests::UnixSocketReopenRequests(asio::io_context &context, ReopenSocket socket,
                                                   ReopenPeerBounds bounds)
    : impl_(std::make_shared<Impl>(context, std::move(socket), bounds)) {}

UnixSocketReopenRequests::~UnixSocketReopenRequests() { impl_->cancel(); }

void UnixSocketReopenRequests::listen(Handler handler) {
  impl_->handler = std::move(handler);
  impl_->start();
}

} // namespace vesk::platform
