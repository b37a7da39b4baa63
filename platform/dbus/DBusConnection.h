#pragma once

// A connection to one message bus, for the D-Bus thread's services: method
// calls answered through a callback, signal subscriptions, and the bus
// addresses the environment names.
//
// Threads: made, used and destroyed on the bus thread (`DBusThread`) alone;
// every callback runs there. GDBus's own worker thread does the socket
// reads and writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GVariant GVariant;

namespace vesk::platform {

enum class DBusBus { session, system };

// Where the environment says `bus` is: $DBUS_SESSION_BUS_ADDRESS, else the
// session's socket in $XDG_RUNTIME_DIR; $DBUS_SYSTEM_BUS_ADDRESS, else the
// system's well-known socket when it exists. A sentence when there is
// none ("no session bus"). Nothing is started: GIO's autolaunch of a bus
// is never used.
core::Expected<std::string, std::string> dbusAddressFromEnvironment(DBusBus bus);

// The session bus's address the host sets for itself when none answers: it
// reaches nothing (below /dev/null, which is no folder). Without it,
// whatever in the host asks for a session bus first (Qt's accessibility
// bridge and tray, through libdbus; GIO) would have X11's autolaunch start
// a dbus-daemon of its own, left running after the host ends.
inline constexpr std::string_view noSessionBusAddress = "unix:path=/dev/null/no-session-bus";
// When neither $DBUS_SESSION_BUS_ADDRESS nor the runtime folder's socket
// names a session bus, sets $DBUS_SESSION_BUS_ADDRESS to
// `noSessionBusAddress`, so that nothing starts one on the user's behalf;
// true when it did. Start-up only, before any other thread runs (it
// changes the environment).
bool preventSessionBusAutolaunch();
// The variables the host set in its own environment for itself alone:
// the programs it launches are given its environment without them.
std::vector<std::string> hostOnlyEnvironment();

// A reply's body, shared, and the file descriptors that came with it
// (closed by the reply unless taken).
struct DBusReply {
  std::shared_ptr<GVariant> body;
  std::vector<int> fds;
  DBusReply() = default;
  DBusReply(DBusReply &&other) noexcept;
  DBusReply &operator=(DBusReply &&other) noexcept;
  ~DBusReply();
  // The descriptor at `index`, which the caller now owns; -1 when absent.
  int takeFd(std::size_t index);
};

// A signal's first argument to match: the name, or with `isNamespace`
// every name below it too ("org.mpris.MediaPlayer2" matches
// "org.mpris.MediaPlayer2.vlc"); empty matches any.
struct DBusSignalArg0 {
  std::string value;
  bool isNamespace = false;
};

struct DBusMethod {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// Why a call got no reply that the caller can use.
enum class DBusCallFailure {
  // The service answered with an error: `reason` is its own text.
  refused,
  // No answer within the call's bound.
  unanswered,
  // An answer, but not of the type the method returns.
  wrongReply,
  // The service is not on the bus, or left it without answering.
  absent,
  // The connection closed first: the bus went away, or the host let go.
  closed,
};

// A failed call, for the sentence a person reads. What a service answers
// is outside text of any length (a Python service's whole traceback, a
// remote error's name before its message): only its reason is kept, one
// line, quoted as `core::unicode::quotedLine` quotes.
struct DBusCallError {
  DBusCallFailure failure = DBusCallFailure::refused;
  // The service's reason (`refused`), else empty.
  std::string reason;
  // The method called ("Inhibit").
  std::string member;
  // The call's bound.
  std::chrono::milliseconds bound{};
  // The D-Bus name of the service's error ("org.freedesktop.DBus.Error.
  // UnknownMethod": the object called is gone), for a caller that tells
  // one refusal from another; empty where the service named none.
  std::string errorName{};

  // One line that names the service, said by what happened: `service` is
  // its subject ("The screensaver", "logind") and `asked` what it was asked
  // to do ("keep the computer awake"). "The screensaver refused to keep the
  // computer awake: <reason>", "The screensaver did not answer within 2 s",
  // "The screensaver answered Inhibit with a reply of another type",
  // "The screensaver is not on the bus", "The screensaver did not answer:
  // the bus went away".
  std::string sentence(std::string_view service, std::string_view asked) const;
  friend bool operator==(const DBusCallError &, const DBusCallError &) = default;
};

// A call's bound as a person reads it: "2 s", "10 s", "1500 ms".
std::string callBoundText(std::chrono::milliseconds bound);

// What GDBus's `error` says of a call of `member` bounded by `bound`.
DBusCallError dbusCallError(const GError *error, std::string_view member, std::chrono::milliseconds bound);

// How long calls on a connection wait: options, so that a test can shorten
// them.
struct DBusCallBounds {
  // Bounds every call that names no bound of its own: a service that
  // hangs must not hold the feature.
  std::chrono::milliseconds call{10'000};
  // Bounds the wait for an answer a person waits for (an inhibitor): the
  // action answers a failure then (`callAnswered`), and the start's few
  // questions (`callNow`).
  std::chrono::milliseconds answer{2'000};
  // Bounds how long a call answered by its bound (`callAnswered`) runs on
  // for a late reply, so that what a service grants late can still be let
  // go. Not for ever: a session bus has no bound of its own for replies,
  // and a system bus allows a connection 128 replies in flight, so calls
  // to a service that hangs would otherwise pile up for the connection's
  // life until the bus refuses every call of the host. Zero: ten times
  // the call's answer bound, and at least `lateReplyFloor`.
  std::chrono::milliseconds lateReply{0};
  static constexpr std::chrono::milliseconds lateReplyFloor{60'000};

  // How long a call answered within `answered` runs on for its late reply.
  std::chrono::milliseconds lateReplyBound(std::chrono::milliseconds answered) const;
};

class DBusConnection {
public:
  using Result = core::Expected<DBusReply, DBusCallError>;
  using ReplyHandler = std::function<void(Result reply)>;
  // Sender, path, interface, member, body.
  using SignalHandler = std::function<void(const std::string &sender, const std::string &path, GVariant *body)>;
  // Why a bus could not be reached: `absent` when nothing answers at its
  // address, else `refused` with the reason.
  using Connection = core::Expected<std::shared_ptr<DBusConnection>, DBusCallError>;
  using Connected = std::function<void(Connection connection)>;
  // The default bounds, for the callers that name their bound (the lock's
  // and the media keys' calls, which are bounded at `answerTimeout` as
  // calls).
  static constexpr std::chrono::milliseconds callTimeout = DBusCallBounds{}.call;
  static constexpr std::chrono::milliseconds answerTimeout = DBusCallBounds{}.answer;
  // What comes of a call after its caller was told it came too late: a
  // reply whose grant (a cookie, a descriptor) is to be let go.
  using LateReply = std::function<void(DBusReply reply)>;

  // Connects to the bus at `address` and registers with it; blocks the bus
  // thread (never the core) while it does. GIO's exit-on-close is off: a
  // bus that goes away never ends the host.
  static Connection connect(const std::string &address);
  // The same without blocking: `done` runs on the bus thread once
  // connected or failed; cancelling `cancellable` ends the try at once.
  static void connectLater(const std::string &address, GCancellable *cancellable, Connected done);
  // Takes over a new connection of GIO's (its reference), exit-on-close off.
  static std::shared_ptr<DBusConnection> adopt(GDBusConnection *connection);
  // Closes the connection: whatever the bus tracks for it (a screensaver's
  // inhibitor, a name) ends now, and every call still waiting is answered
  // at once with an error. What was sent before is given the answer bound
  // to reach the bus; nothing here waits longer.
  ~DBusConnection();
  DBusConnection(const DBusConnection &) = delete;
  DBusConnection &operator=(const DBusConnection &) = delete;

  GDBusConnection *get() const { return connection_; }
  const std::string &uniqueName() const { return uniqueName_; }

  // Calls `method` with `parameters` (a floating variant is consumed; null
  // for none); `done` gets the reply or why there is none. A reply whose
  // body is not of `replyType` (a GVariant type string; null for any) is
  // an error: what a peer answers is never read by a signature it did not
  // send.
  // `timeout` bounds the wait for the answer; the connection's call bound
  // when none is given.
  void call(const DBusMethod &method, GVariant *parameters, ReplyHandler done, const char *replyType = nullptr,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The one call whose answer may come after its bound ("answer by, run
  // until"), for every reply that may grant something (an inhibitor, a
  // session, a prompt): `answered` runs once, with the reply when it comes
  // within `bound` (the connection's answer bound when none is given),
  // else at that bound with `unanswered`. The call itself runs on to a
  // bound of its own (`DBusCallBounds::lateReplyBound`), or until the
  // connection closes: a reply that comes after `answered` was told goes
  // to `late`, so that what it grants is let go rather than held by a
  // reply GDBus would otherwise drop. A late failure goes nowhere, and
  // past that bound `late` is let go unheard.
  void callAnswered(const DBusMethod &method, GVariant *parameters, ReplyHandler answered, LateReply late,
                    const char *replyType = nullptr, std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // The same as `call`, waiting on the bus thread, at most the answer
  // bound; for start-up's few questions, which hold up the start while
  // they wait.
  Result callNow(const DBusMethod &method, GVariant *parameters, const char *replyType = nullptr);
  const DBusCallBounds &bounds() const { return bounds_; }
  void setBounds(const DBusCallBounds &bounds) { bounds_ = bounds; }
  // Whether `name` has an owner on the bus now.
  bool nameHasOwner(const std::string &name);

  // Runs `closed` on the bus thread once, when the bus closes the
  // connection (its daemon went away), never when this closes it.
  void onClosed(std::function<void()> closed);
  bool isClosed() const;

  // Subscribes to signals that match (empty fields match everything) and
  // whose body is of `bodyType` (any peer may send a signal of any shape:
  // the others are dropped); ended by `unsubscribe` or when the connection
  // goes. A first argument given in `arg0` is matched by the bus itself, so
  // that signals with another never reach this process.
  unsigned subscribe(const std::string &sender, const std::string &interface, const std::string &member,
                     const std::string &path, const char *bodyType, SignalHandler handler,
                     const DBusSignalArg0 &arg0 = {});
  // Ends a subscription: no signal reaches its handler from now on, also
  // none that had already come.
  void unsubscribe(unsigned subscription);

  struct ClosedWatch;

private:
  explicit DBusConnection(GDBusConnection *connection);
  GDBusConnection *connection_ = nullptr;
  // Cancelled when this goes, so no call outlives the connection.
  GCancellable *cancellable_ = nullptr;
  std::string uniqueName_;
  std::vector<unsigned> subscriptions_;
  unsigned long closedHandler_ = 0;
  DBusCallBounds bounds_;
};

} // namespace vesk::platform
