/*
 * Finds a bus's address, connects to it through GDBus, makes calls, passes signals on and turns
 * each GError into a DBusCallError. Both ways to connect end in adopt, and every way to call ends
 * in outcomeOf, which takes over the body, the descriptors and the error. The asynchronous calls
 * share one cancellable, which the destructor cancels before it closes the connection. GDBus
 * delivers replies and signals in the main context that was the thread's default when the call or
 * subscription was made, so that context has to be running.
 */
#include "platform/dbus/DBusConnection.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "core/Unicode.h"
#include "platform/dbus/GLibTimer.h"

namespace vesk::platform {

namespace {

constexpr const char *systemBusSocket = "/var/run/dbus/system_bus_socket";

// Why a bus's address could not be reached.
core::Unexpected<DBusCallError> connectFailed(GError *error) {
  // Takes over `error`. A socket that does not exist, or that nobody listens on, counts as absent
  // and carries no reason; anything else is told in GIO's own words.
  DBusCallError failure;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    failure.failure = DBusCallFailure::absent;
  else
    failure.reason = error ? core::unicode::quotedLine(error->message ? error->message : "") : std::string();
  if (failure.failure == DBusCallFailure::refused && failure.reason.empty())
    failure.reason = "no reason given";
  if (error)
    g_error_free(error);
  return core::Unexpected(std::move(failure));
}

// Takes over the caller's reference rather than adding one, so the caller must not unref `value`
// afterwards.
std::shared_ptr<GVariant> shareVariant(GVariant *value) {
  return value ? std::shared_ptr<GVariant>(value, g_variant_unref) : std::shared_ptr<GVariant>();
}

DBusReply replyOf(GVariant *body, GUnixFDList *fds) {
  DBusReply reply;
  reply.body = shareVariant(body);
  if (fds) {
    gint count = 0;
    // Stealing empties the list, so the unref below closes nothing: the descriptors now belong to
    // the reply. g_free releases only the array that held their numbers.
    gint *stolen = g_unix_fd_list_steal_fds(fds, &count);
    for (gint index = 0; index < count; ++index)
      reply.fds.push_back(stolen[index]);
    g_free(stolen);
    g_object_unref(fds);
  }
  return reply;
}

// A call's handler with what its error needs.
struct PendingCall {
  DBusConnection::ReplyHandler done;
  std::string member;
  // Kept because the GError of a time-out does not say how long was waited, and the sentence for
  // the user does.
  std::chrono::milliseconds bound;
};

// Frees `error` once it has been read; dbusCallError itself only looks at it.
core::Unexpected<DBusCallError> callFailed(GError *error, std::string_view member, std::chrono::milliseconds bound) {
  auto failure = dbusCallError(error, member, bound);
  if (error)
    g_error_free(error);
  return core::Unexpected(std::move(failure));
}

// What a call answered: its reply with the descriptors it passed, or why
// there is none.
DBusConnection::Result outcomeOf(GVariant *body, GUnixFDList *fds, GError *error, std::string_view member,
                                 std::chrono::milliseconds bound) {
  // GDBus sets either a body or an error, so a null body means that the call failed. A call that
  // succeeds without results still has a body, the empty tuple.
  if (!body) {
    if (fds)
      g_object_unref(fds);
    return callFailed(error, member, bound);
  }
  return replyOf(body, fds);
}

DBusConnection::Result finishedCall(GObject *source, GAsyncResult *result, std::string_view member,
                                    std::chrono::milliseconds bound) {
  GError *error = nullptr;
  GUnixFDList *fds = nullptr;
  GVariant *body =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
  return outcomeOf(body, fds, error, member, bound);
}

void callDone(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back what `call` allocated, so it is freed however the call ended. GDBus runs this once
  // for each call, cancelled ones included. Nothing here touches the DBusConnection, which may be
  // gone by then.
  std::unique_ptr<PendingCall> call(static_cast<PendingCall *>(data));
  call->done(finishedCall(source, result, call->member, call->bound));
}

// Python services (dbus-python) answer an exception with its whole
// traceback, whose first line says nothing: the frames (indented), then the
// exception, whose message may take several lines. The quote starts at the
// exception's first line: "Name: message", or the name alone, the name
// being the error's last part ("ValueError" of
// "org.freedesktop.DBus.Python.ValueError"), perhaps after its module
// ("stand_in.Broken: ..."). The last such line, since a chained exception
// ends with the one that was raised; where none is found (a name the
// service chose), the first line after the last traceback's frames.
constexpr std::string_view tracebackStart = "Traceback (most recent call last):";

bool indented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// Whether `line` starts an exception named `last`: "last", "last: ...",
// "module.last" or "module.last: ...".
bool startsException(std::string_view line, std::string_view last) {
  // Every line ends with the empty string, so an empty name would match the first unindented line
  // it was tried on.
  if (last.empty() || indented(line))
    return false;
  // Without a ": " the whole line is the head. For the name "Broken", the line "stand_in.Broken:
  // no" has the head "stand_in.Broken" with a dot before its last six characters, so it matches;
  // "NotBroken: no" has a "t" there and does not.
  const auto head = line.substr(0, line.find(": "));
  return head.ends_with(last) &&
         (head.size() == last.size() || head[head.size() - last.size() - 1] == '.');
}

std::string_view exceptionOfTraceback(std::string_view text, std::string_view errorName) {
  const auto dot = errorName.rfind('.');
  // An error name without a dot is used whole.
  const auto last = dot == std::string_view::npos ? errorName : errorName.substr(dot + 1);
  std::vector<std::string_view> lines;
  // The lines are views into `text`, not copies: a line's pointer less the start of `text` is its
  // offset, and the quote runs from there to the end. The `<=` gives an empty text one empty line.
  // A "\r\n" leaves an empty line in between, which both searches below pass over.
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    if (startsException(*line, last))
      return text.substr(static_cast<std::size_t>(line->data() - text.data()));
  std::size_t header = 0;
  for (std::size_t index = 0; index < lines.size(); ++index)
    if (lines[index].starts_with(tracebackStart))
      header = index;
  for (std::size_t index = header + 1; index < lines.size(); ++index)
    if (!indented(lines[index]) && !lines[index].empty())
      return text.substr(static_cast<std::size_t>(lines[index].data() - text.data()));
  // Nothing but frames was found, so the text is given back whole.
  return text;
}

// `error` must not be null; dbusCallError has handled that case before it calls this.
std::string reasonOf(const GError *error) {
  std::string message = error->message ? error->message : "";
  // Null for an error that did not come over the bus. Otherwise it is a string of our own to free.
  std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), g_free);
  if (name) {
    // The message without GDBus's "GDBus.Error:<name>: " before it.
    GError *copy = g_error_copy(error);
    // Stripping rewrites the message in place, so it is done on a copy: the error is const here
    // and still the caller's.
    g_dbus_error_strip_remote_error(copy);
    message = copy->message ? copy->message : "";
    g_error_free(copy);
  }
  std::string_view text = message;
  if (core::unicode::quotedLine(text, text.size()) == tracebackStart)
    text = exceptionOfTraceback(text, name ? std::string_view(name.get()) : std::string_view());
  auto reason = core::unicode::quotedLine(text);
  // A service that gave no message is told by its error's name.
  if (reason.empty() && name)
    reason = core::unicode::quotedLine(name.get());
  return reason.empty() ? std::string("no reason given") : reason;
}

// The user data of one GDBus subscription. GDBus owns it and frees it through deleteSubscription
// after the subscription has ended, so nothing else may delete it.
struct Subscription {
  std::string bodyType;
  DBusConnection::SignalHandler handler;
};

void signalReceived(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *, const gchar *,
                    GVariant *body, gpointer data) {
  auto *subscription = static_cast<Subscription *>(data);
  // A signal whose body has another type is dropped, so a handler may unpack the body without
  // checking it: one subscribed with "(b)" is not called for a "(s)".
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(subscription->bodyType.c_str())))
    return;
  subscription->handler(sender ? sender : "", path ? path : "", body);
}

void deleteSubscription(gpointer data) { delete static_cast<Subscription *>(data); }

// GDBus reads a null type as "accept a reply of any type".
const GVariantType *typeOrNull(const char *type) { return type ? G_VARIANT_TYPE(type) : nullptr; }

// In a subscription GDBus takes null as "match anything", while an empty string would be compared
// as it stands.
const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// A message bus needs both: the client's side of the authentication, and the Hello call by which
// the bus gives the connection its unique name.
constexpr GDBusConnectionFlags busFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

void connected(GObject *, GAsyncResult *result, gpointer data) {
  // Takes back the handler that connectLater allocated. A cancelled try ends here too, as an
  // error, so the handler is called whatever came of it.
  std::unique_ptr<DBusConnection::Connected> done(static_cast<DBusConnection::Connected *>(data));
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (!connection) {
    (*done)(connectFailed(error));
    return;
  }
  (*done)(DBusConnection::adopt(connection));
}

} // namespace

// The data behind the "closed" signal. GLib owns it through the handler's closure and deletes it
// by `destroy` after the handler is disconnected.
struct DBusConnection::ClosedWatch {
  std::function<void()> closed;
  static void fire(GDBusConnection *, gboolean, GError *, gpointer data) {
    auto *watch = static_cast<ClosedWatch *>(data);
    // Moved out before the call, so it is told at most once. The callback may also drop the
    // connection, as DBusBuses::lost can, which disconnects this very watch while the local
    // function is still running.
    if (auto closed = std::exchange(watch->closed, nullptr))
      closed();
  }
  static void destroy(gpointer data, GClosure *) { delete static_cast<ClosedWatch *>(data); }
};

// How long GDBus itself waits for a reply that has missed its answer bound. A bound set by the
// caller is never shorter than the answer's: 5 s set against an answer bound of 10 s gives 10 s.
// With none set it is ten times the answer's, here 100 s, or the floor if that is longer.
std::chrono::milliseconds DBusCallBounds::lateReplyBound(std::chrono::milliseconds answered) const {
  if (lateReply.count() > 0)
    return std::max(lateReply, answered);
  return std::max(answered * 10, lateReplyFloor);
}

std::string callBoundText(std::chrono::milliseconds bound) {
  // 10000 ms reads "10 s", while 1500 ms stays "1500 ms" rather than being rounded.
  if (bound.count() % 1000 == 0)
    return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// Sorts an error by what the user should hear, and leaves freeing it to the caller. NoReply counts
// as absent because a bus sends it when the service leaves the bus without answering. The check
// for a wrong reply type leaves out remote errors, since a service may send an invalid-argument
// error of its own.
DBusCallError dbusCallError(const GError *error, std::string_view member, std::chrono::milliseconds bound) {
  DBusCallError failure{DBusCallFailure::refused, {}, std::string(member), bound};
  if (!error)
    failure.reason = "no reason given";
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
    failure.failure = DBusCallFailure::unanswered;
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED))
    failure.failure = DBusCallFailure::closed;
  else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    failure.failure = DBusCallFailure::absent;
  // GDBus's own check of the reply's type against the one asked for.
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT) && !g_dbus_error_is_remote_error(error))
    failure.failure = DBusCallFailure::wrongReply;
  else {
    // What is left is a refusal, the one kind here that quotes the message. The error's name is
    // kept beside it only when the error came over the bus.
    failure.reason = reasonOf(error);
    if (std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), g_free); name)
      failure.errorName = name.get();
  }
  return failure;
}

// `asked` has to read on from "refused to": with the service "logind" and "inhibit sleep" it gives
// "logind refused to inhibit sleep: no reason given". The kinds other than a refusal leave it out.
std::string DBusCallError::sentence(std::string_view service, std::string_view asked) const {
  std::string text(service);
  switch (failure) {
  case DBusCallFailure::refused:
    return text + " refused to " + std::string(asked) + ": " + reason;
  case DBusCallFailure::unanswered:
    return text + " did not answer within " + callBoundText(bound);
  case DBusCallFailure::wrongReply:
    return text + " answered " + member + " with a reply of another type";
  case DBusCallFailure::absent:
    return text + " is not on the bus";
  case DBusCallFailure::closed:
    return text + " did not answer: the bus went away";
  }
  // Reached only by a value outside the enumeration, so that every path returns a text.
  return text + " refused to " + std::string(asked);
}

namespace {

// Set at start-up, before other threads; read-only after.
bool sessionBusAutolaunchPrevented = false;

} // namespace

bool preventSessionBusAutolaunch() {
  if (sessionBusAutolaunchPrevented || dbusAddressFromEnvironment(DBusBus::session))
    return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(noSessionBusAddress).c_str(), 1);
  sessionBusAutolaunchPrevented = true;
  return true;
}

// Names the variable only when this process set it; an address it was started with is not listed.
std::vector<std::string> hostOnlyEnvironment() {
  if (sessionBusAutolaunchPrevented)
    return {"DBUS_SESSION_BUS_ADDRESS"};
  return {};
}

// A variable that is set wins and is taken as it stands, without a look at whether a bus is there.
// The socket paths count only while a socket exists: XDG_RUNTIME_DIR as "/run/user/1000" gives
// "unix:path=/run/user/1000/bus".
core::Expected<std::string, std::string> dbusAddressFromEnvironment(DBusBus bus) {
  if (bus == DBusBus::session) {
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
      // The host's own stand-in for a bus that is not there.
      if (std::string_view(address) == noSessionBusAddress)
        return core::Unexpected(std::string("no session bus"));
      return std::string(address);
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
      // With an error code the check does not throw; a path that cannot be examined reads as no
      // socket.
      std::error_code error;
      const auto socket = std::filesystem::path(runtime) / "bus";
      if (std::filesystem::is_socket(socket, error))
        return "unix:path=" + socket.string();
    }
    return core::Unexpected(std::string("no session bus"));
  }
  if (const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
    return std::string(address);
  std::error_code error;
  if (std::filesystem::is_socket(systemBusSocket, error))
    return "unix:path=" + std::string(systemBusSocket);
  return core::Unexpected(std::string("no system bus"));
}

// The other reply is left with an empty list, so each descriptor has one owner and is closed once.
DBusReply::DBusReply(DBusReply &&other) noexcept : body(std::move(other.body)), fds(std::exchange(other.fds, {})) {}

DBusReply &DBusReply::operator=(DBusReply &&other) noexcept {
  if (this != &other) {
    // The descriptors held so far would leak if they were merely overwritten. The test above keeps
    // a self-assignment from closing the ones it is about to keep.
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
    body = std::move(other.body);
    fds = std::exchange(other.fds, {});
  }
  return *this;
}

DBusReply::~DBusReply() {
  for (int fd : fds)
    if (fd >= 0)
      ::close(fd);
}

// The caller must close what it gets. The slot becomes -1, which the destructor skips, and the
// other indexes stay as they are. A second take of the same index, or one past the end, gives -1.
int DBusReply::takeFd(std::size_t index) { return index < fds.size() ? std::exchange(fds[index], -1) : -1; }

// Blocks the calling thread, and has neither a cancellable nor a bound; connectLater is the way
// that can be given up on.
DBusConnection::Connection DBusConnection::connect(const std::string &address) {
  GError *error = nullptr;
  GDBusConnection *connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), busFlags, nullptr, nullptr, &error);
  if (!connection)
    return connectFailed(error);
  return adopt(connection);
}

void DBusConnection::connectLater(const std::string &address, GCancellable *cancellable, Connected done) {
  g_dbus_connection_new_for_address(address.c_str(), busFlags, nullptr, cancellable, connected,
                                    new Connected(std::move(done)));
}

// Takes over the caller's reference, which the destructor gives back.
std::shared_ptr<DBusConnection> DBusConnection::adopt(GDBusConnection *connection) {
  // A bus that goes away must not end the host.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::shared_ptr<DBusConnection>(new DBusConnection(connection));
}

DBusConnection::DBusConnection(GDBusConnection *connection)
    : connection_(connection), cancellable_(g_cancellable_new()) {
  // The name is null on a connection that no message bus has named; uniqueName_ is then left
  // alone.
  if (const char *name = g_dbus_connection_get_unique_name(connection_))
    uniqueName_ = name;
}

// Holds one handler at a time: disconnecting the old one also frees its watch. A connection that
// closed earlier may not emit the signal again, so a caller asks isClosed afterwards, as
// DBusBuses::connected does.
void DBusConnection::onClosed(std::function<void()> closed) {
  if (closedHandler_ != 0)
    g_signal_handler_disconnect(connection_, closedHandler_);
  closedHandler_ = g_signal_connect_data(connection_, "closed", G_CALLBACK(ClosedWatch::fire),
                                         new ClosedWatch{std::move(closed)}, ClosedWatch::destroy,
                                         static_cast<GConnectFlags>(0));
}

bool DBusConnection::isClosed() const { return g_dbus_connection_is_closed(connection_); }

DBusConnection::~DBusConnection() {
  // Done first, so that the close below is not reported as a bus that went away.
  if (closedHandler_ != 0)
    g_signal_handler_disconnect(connection_, closedHandler_);
  // Every call still waiting is answered now, not at its time-out.
  g_cancellable_cancel(cancellable_);
  // GDBus keeps references of its own for the calls that are still ending. The GetId call below
  // passes no cancellable, so it still goes out although this one is cancelled.
  g_object_unref(cancellable_);
  for (unsigned id : subscriptions_)
    g_dbus_connection_signal_unsubscribe(connection_, id);
  // What was sent (a release, an uninhibit) reaches the bus before the
  // connection closes: the bus answers a question only once it has read
  // everything sent before it. The wait is bounded, and needs no thread but
  // GDBus's own: GIO's flush would wait, without a bound, for a thread of
  // GLib's pool, which a process short of threads never gets. Then it
  // closes now, rather than whenever GDBus drops its last reference.
  if (!g_dbus_connection_is_closed(connection_))
    (void)callNow({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}, nullptr);
  // An error is ignored: the connection is being given up either way, and may have been closed
  // already.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void DBusConnection::call(const DBusMethod &method, GVariant *parameters, ReplyHandler done, const char *replyType,
                          std::optional<std::chrono::milliseconds> bound) {
  // Goes to GDBus as the time-out and into PendingCall for the error's text, so the two agree. The
  // no-auto-start flag keeps the bus from launching a service that is not running; the call then
  // fails, and the service reads as absent.
  const auto timeout = bound.value_or(bounds_.call);
  g_dbus_connection_call_with_unix_fd_list(
      connection_, method.destination.c_str(), method.path.c_str(), method.interface.c_str(), method.member.c_str(),
      parameters, typeOrNull(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr,
      cancellable_, callDone, new PendingCall{std::move(done), method.member, timeout});
}

namespace {

// A call answered by its bound, whose reply may still come: told once, by
// the reply or the bound, whichever is first; what comes later is late.
struct AnsweredCall {
  // Empty once the caller has been told. Whichever of reply and timer comes first empties it, and
  // so the other finds nothing to call.
  DBusConnection::ReplyHandler answered;
  // May be empty; a late reply is then dropped, and its destructor closes any descriptors in it.
  DBusConnection::LateReply late;
  std::string member;
  std::chrono::milliseconds bound;
  GLibTimer timer;

  // Called when GDBus finishes. With a bound of 10 s, a reply after 3 s goes to `answered`; one
  // after 12 s finds that emptied by the timer and goes to `late`. An error after the bound is
  // dropped, since the caller has already heard "unanswered".
  void tell(DBusConnection::Result result) {
    timer.cancel();
    if (auto waiting = std::exchange(answered, nullptr)) {
      waiting(std::move(result));
      return;
    }
    if (result && late)
      late(std::move(*result));
  }
};

void answeredCallDone(GObject *source, GAsyncResult *result, gpointer data) {
  // The C callback carries only a raw pointer, so the shared pointer itself sits on the heap. It
  // is moved out and its holder deleted, and the local one keeps the call alive until `tell`
  // returns.
  std::shared_ptr<AnsweredCall> call(std::move(*static_cast<std::shared_ptr<AnsweredCall> *>(data)));
  delete static_cast<std::shared_ptr<AnsweredCall> *>(data);
  call->tell(finishedCall(source, result, call->member, call->bound));
}

} // namespace

void DBusConnection::callAnswered(const DBusMethod &method, GVariant *parameters, ReplyHandler answered,
                                  LateReply late, const char *replyType,
                                  std::optional<std::chrono::milliseconds> bound) {
  // The GDBus callback ends up as the sole owner. The timer is a member of the call, so its lambda
  // holds a weak pointer: a strong one would form a cycle.
  auto call = std::make_shared<AnsweredCall>();
  call->answered = std::move(answered);
  call->late = std::move(late);
  call->member = method.member;
  call->bound = bound.value_or(bounds_.answer);
  // The bound's timer runs where the reply is delivered: this thread's
  // context.
  call->timer.arm(g_main_context_get_thread_default(), call->bound, [weak = std::weak_ptr<AnsweredCall>(call)] {
    auto pending = weak.lock();
    if (!pending)
      return;
    // Only the caller is answered here. The D-Bus call is not cancelled, so its reply can still
    // arrive.
    if (auto waiting = std::exchange(pending->answered, nullptr))
      waiting(core::Unexpected(DBusCallError{DBusCallFailure::unanswered, {}, pending->member, pending->bound}));
  });
  // GDBus's own bound, well past the answer's: a late reply is still let
  // go, and a service that never answers holds none of the connection's
  // replies in flight for longer (no bus bounds a reply for us: a session
  // bus waits for ever).
  const auto runsUntil = bounds_.lateReplyBound(call->bound);
  // GDBus takes the time-out as a gint of milliseconds, so a longer bound is cut to G_MAXINT,
  // which GDBus reads as no time-out, instead of wrapping round to some other number.
  g_dbus_connection_call_with_unix_fd_list(
      connection_, method.destination.c_str(), method.path.c_str(), method.interface.c_str(), method.member.c_str(),
      parameters, typeOrNull(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(std::min<std::chrono::milliseconds::rep>(runsUntil.count(), G_MAXINT)), nullptr, cancellable_,
      answeredCallDone, new std::shared_ptr<AnsweredCall>(std::move(call)));
}

// Blocks the calling thread for up to the answer bound. It does not use cancellable_, which is
// what lets the destructor call it after cancelling the rest.
DBusConnection::Result DBusConnection::callNow(const DBusMethod &method, GVariant *parameters,
                                               const char *replyType) {
  GError *error = nullptr;
  GUnixFDList *fds = nullptr;
  GVariant *body = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, method.destination.c_str(), method.path.c_str(), method.interface.c_str(), method.member.c_str(),
      parameters, typeOrNull(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(bounds_.answer.count()),
      nullptr, &fds, nullptr, &error);
  return outcomeOf(body, fds, error, method.member, bounds_.answer);
}

bool DBusConnection::nameHasOwner(const std::string &name) {
  auto reply = callNow({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
                       g_variant_new("(s)", name.c_str()), "(b)");
  // False also covers a question that failed, so it does not prove that the name is free.
  if (!reply || !reply->body)
    return false;
  // "b" is written as a gboolean, which is an int; the address of a C++ bool would be too small
  // for it.
  gboolean owned = FALSE;
  g_variant_get(reply->body.get(), "(b)", &owned);
  return owned;
}

unsigned DBusConnection::subscribe(const std::string &sender, const std::string &interface,
                                   const std::string &member, const std::string &path, const char *bodyType,
                                   SignalHandler handler, const DBusSignalArg0 &arg0) {
  // `bodyType` must be a valid type string and not null, as it is copied into the Subscription and
  // compared with each signal. The empty strings among the other filters match anything.
  const unsigned id = g_dbus_connection_signal_subscribe(
      connection_, orNull(sender), orNull(interface), orNull(member), orNull(path), orNull(arg0.value),
      arg0.isNamespace ? G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE : G_DBUS_SIGNAL_FLAGS_NONE, signalReceived,
      new Subscription{bodyType, std::move(handler)}, deleteSubscription);
  // Remembered so that the destructor can end what was never unsubscribed; the handler may refer
  // to things that do not outlive this connection.
  subscriptions_.push_back(id);
  return id;
}

void DBusConnection::unsubscribe(unsigned subscription) {
  auto found = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
  // An id that is not ours, or was given up before, is ignored and never reaches GDBus.
  if (found == subscriptions_.end())
    return;
  subscriptions_.erase(found);
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
}

} // namespace vesk::platform
