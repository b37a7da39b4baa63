#include "platform/x11/XcbConnection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include "platform/files/UniqueFd.h"

namespace vesk::platform {

namespace {

struct XcbReplyFree {
  void operator()(void *pointer) const { std::free(pointer); }
};

// What one `writeNow` may take of the socket's send buffer at most: the
// kernel charges a Unix socket's writer for each write's buffer with its
// bookkeeping, a few kilobytes for a write of a few hundred bytes.
constexpr std::int64_t writeNowCharge = 8192;

} // namespace

struct XcbConnection::State {
  // A handler with its own lock, held while it runs, so that a cancellation
  // from another thread waits for a running call to end. Recursive, since a
  // handler may cancel its own subscription.
  struct HandlerEntry {
    std::recursive_mutex running;
    bool active = true;
    bool lossTold = false;
    std::function<void(const xcb_generic_event_t &)> onEvent;
    std::function<void()> onLost;
  };

  xcb_connection_t *connection = nullptr;
  std::string displayName;
  int screenNumber = 0;
  xcb_window_t root = XCB_WINDOW_NONE;
  UniqueFd wakeUp;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Set as the thread's loop ends, for the owner's bounded wait.
  std::mutex endLock;
  std::condition_variable endChanged;
  bool ended = false;
  std::atomic<bool> lost{false};

  std::mutex workLock;
  std::deque<std::function<void(xcb_connection_t &)>> work;
  // A batch taken from `work` is running (under workLock).
  bool workRunning = false;

  // xcb's flush waits (poll, no timeout) until the socket polls writable,
  // which a Unix stream socket does only while at most a quarter of its
  // send buffer is taken: `writeNow` may flush only below that mark, or a
  // server that stopped reading would hold its caller there. Measuring the
  // buffer is a system call that would cost a joystick tick more than the
  // rest of its own work, so the connection's thread measures after each
  // of its wake-ups (it wrote last) and `writeNow` spends the room it left,
  // measuring itself only once that is spent. Other sockets (TCP to a
  // remote display) are polled before each write.
  bool unixSocket = false;
  // A quarter of the send buffer, in bytes.
  std::int64_t writableMark = 0;
  // Under workLock: what `writeNow` may still take below the mark.
  std::int64_t writeRoom = 0;

  std::mutex handlersLock;
  std::uint64_t nextHandler = 1;
  std::map<std::uint64_t, std::shared_ptr<HandlerEntry>> handlers;

  // Connection thread only.
  std::map<std::string, xcb_atom_t, std::less<>> atoms;
  bool lossReported = false;
  std::uint32_t rootEventMask = 0;

  ~State() {
    if (connection)
      xcb_disconnect(connection);
  }

  void wake() {
    std::uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 posts without a read; a
    // failed write then still leaves the thread woken.
    [[maybe_unused]] auto written = ::write(wakeUp.get(), &one, sizeof one);
  }

  std::vector<std::shared_ptr<HandlerEntry>> handlerSnapshot() {
    std::lock_guard lock(handlersLock);
    std::vector<std::shared_ptr<HandlerEntry>> entries;
    entries.reserve(handlers.size());
    for (auto &[id, entry] : handlers)
      entries.push_back(entry);
    return entries;
  }

  void dispatch(const xcb_generic_event_t &event) {
    for (auto &entry : handlerSnapshot()) {
      std::lock_guard running(entry->running);
      if (entry->active && entry->onEvent)
        entry->onEvent(event);
    }
  }

  void reportLossOnce() {
    if (lossReported)
      return;
    lossReported = true;
    lost = true;
    for (auto &entry : handlerSnapshot())
      tellLoss(*entry);
  }

  static void tellLoss(HandlerEntry &entry) {
    std::lock_guard running(entry.running);
    if (entry.active && entry.onLost && !std::exchange(entry.lossTold, true))
      entry.onLost();
  }

  bool runPostedWork() {
    std::deque<std::function<void(xcb_connection_t &)>> batch;
    {
      std::lock_guard lock(workLock);
      batch.swap(work);
      workRunning = !batch.empty();
      // The batch, and the event handlers after it, may write: the room
      // left is measured again once they have.
      writeRoom = 0;
    }
    if (batch.empty())
      return false;
    for (auto &item : batch)
      item(*connection);
    xcb_flush(connection);
    std::lock_guard lock(workLock);
    workRunning = false;
    return true;
  }

  void readEvents() {
    // xcb_poll_for_event reads the socket too; work that waited for a reply
    // may already have queued events, so this runs after every batch.
    while (auto *event = xcb_poll_for_event(connection)) {
      std::unique_ptr<xcb_generic_event_t, XcbReplyFree> owned(event);
      dispatch(*owned);
    }
    if (xcb_connection_has_error(connection))
      reportLossOnce();
  }

  // The socket's send buffer left below the writable mark (none when it
  // cannot be read).
  std::int64_t roomBelowWritableMark() {
    int queued = 0;
    if (::ioctl(xcb_get_file_descriptor(connection), SIOCOUTQ, &queued) != 0)
      return 0;
    return writableMark - queued;
  }

  // Whether `writeNow` may write and flush now without xcb waiting for the
  // socket (under workLock).
  bool takeWriteRoom() {
    if (!unixSocket) {
      // A stream socket polls writable only while a good part of its buffer
      // is free, far more than a few requests need.
      pollfd socket{xcb_get_file_descriptor(connection), POLLOUT, 0};
      return ::poll(&socket, 1, 0) == 1 && (socket.revents & POLLOUT);
    }
    if (writeRoom < writeNowCharge)
      writeRoom = roomBelowWritableMark();
    if (writeRoom < writeNowCharge)
      return false;
    writeRoom -= writeNowCharge;
    return true;
  }

  void measureWriteRoom() {
    if (!unixSocket || lost)
      return;
    // Under the lock, so that no `writeNow` adds to the buffer between the
    // measure and its use.
    std::lock_guard lock(workLock);
    writeRoom = roomBelowWritableMark();
  }

  static void run(std::shared_ptr<State> state) {
    const int serverFd = xcb_get_file_descriptor(state->connection);
    while (!state->stopping) {
      state->runPostedWork();
      if (state->stopping)
        break;
      state->readEvents();
      // What the event handlers wrote goes out now, so that the room
      // measured next counts it.
      xcb_flush(state->connection);
      state->measureWriteRoom();
      // After the loss the socket stays readable (hung up): watching it would
      // spin, so only posted work wakes the thread then.
      pollfd fds[2] = {{state->wakeUp.get(), POLLIN, 0}, {serverFd, POLLIN, 0}};
      const nfds_t count = state->lost ? 1 : 2;
      if (::poll(fds, count, -1) < 0)
        continue; // EINTR
      if (fds[0].revents & POLLIN) {
        std::uint64_t counter = 0;
        [[maybe_unused]] auto read = ::read(state->wakeUp.get(), &counter, sizeof counter);
      }
    }
    std::lock_guard lock(state->endLock);
    state->ended = true;
    state->endChanged.notify_all();
  }

  Subscription subscribe(const std::shared_ptr<State> &self, std::shared_ptr<HandlerEntry> entry) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(handlersLock);
      id = nextHandler++;
      handlers.emplace(id, entry);
    }
    std::weak_ptr<State> weak = self;
    return Subscription([weak, id, entry] {
      {
        std::lock_guard running(entry->running);
        entry->active = false;
      }
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->handlersLock);
        state->handlers.erase(id);
      }
    });
  }
};

XcbConnection::XcbConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Expected<std::shared_ptr<XcbConnection>, std::string> XcbConnection::open(std::string_view displayName) {
  auto connected = connect(displayName);
  if (!connected)
    return core::Unexpected(std::move(connected.error().reason));
  return std::move(*connected);
}

core::Expected<std::shared_ptr<XcbConnection>, XcbConnection::OpenFailure>
XcbConnection::connect(std::string_view displayName) {
  auto failed = [](std::string reason) { return core::Unexpected(OpenFailure{std::move(reason), std::nullopt}); };
  std::string name(displayName);
  if (name.empty()) {
    const char *fromEnvironment = std::getenv("DISPLAY");
    if (!fromEnvironment || !*fromEnvironment)
      return failed("no display");
    name = fromEnvironment;
  }
  auto state = std::make_shared<State>();
  state->displayName = name;
  state->connection = xcb_connect(name.c_str(), &state->screenNumber);
  if (!state->connection || xcb_connection_has_error(state->connection))
    return failed("cannot connect to display " + name);

  const xcb_setup_t *setup = xcb_get_setup(state->connection);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int index = 0; screens.rem && index < state->screenNumber; ++index)
    xcb_screen_next(&screens);
  if (!screens.rem)
    return failed("cannot connect to display " + name + ": it has no screen " + std::to_string(state->screenNumber));
  state->root = screens.data->root;

  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  int sendBuffer = 0;
  socklen_t sendBufferLength = sizeof sendBuffer;
  const int serverFd = xcb_get_file_descriptor(state->connection);
  if (::getsockname(serverFd, reinterpret_cast<sockaddr *>(&address), &addressLength) == 0 &&
      address.ss_family == AF_UNIX &&
      ::getsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &sendBufferLength) == 0 && sendBuffer > 0) {
    state->unixSocket = true;
    state->writableMark = sendBuffer / 4;
  }

  state->wakeUp.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wakeUp.valid())
    return failed("cannot connect to display " + name + ": no eventfd");
  auto thread = core::makeThread([state] { State::run(state); });
  if (!thread)
    return core::Unexpected(
        OpenFailure{"cannot serve display " + name + ": " + thread.error().message(), thread.error()});
  state->thread = std::move(*thread);
  return std::shared_ptr<XcbConnection>(new XcbConnection(std::move(state)));
}

XcbConnection::~XcbConnection() {
  state_->stopping = true;
  state_->wake();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach(); // the thread holds the state and ends after this closure
    return;
  }
  if (!state_->thread.joinable())
    return;
  bool ended = false;
  {
    std::unique_lock lock(state_->endLock);
    ended = state_->endChanged.wait_for(lock, threadEndBound, [this] { return state_->ended; });
  }
  // Still waiting for an answer of a server that serves another client
  // alone (one that grabbed it): the thread is left to end with that answer
  // or with the process, holding the state until then.
  if (ended)
    state_->thread.join();
  else
    state_->thread.detach();
}

const std::string &XcbConnection::displayName() const { return state_->displayName; }

int XcbConnection::screenNumber() const { return state_->screenNumber; }

void XcbConnection::post(std::function<void(xcb_connection_t &)> work) {
  {
    std::lock_guard lock(state_->workLock);
    state_->work.push_back(std::move(work));
  }
  state_->wake();
}

bool XcbConnection::writeNow(const std::function<void(xcb_connection_t &)> &write) {
  std::lock_guard lock(state_->workLock);
  if (state_->workRunning || !state_->work.empty() || isConnectionThread() || isLost() ||
      !state_->takeWriteRoom())
    return false;
  // Under the lock, so the connection's thread takes no batch meanwhile.
  write(*state_->connection);
  xcb_flush(state_->connection);
  return true;
}

void XcbConnection::runAndWait(std::function<void(xcb_connection_t &)> work) {
  if (isConnectionThread()) {
    work(*state_->connection);
    return;
  }
  std::mutex lock;
  std::condition_variable doneChanged;
  bool done = false;
  post([&](xcb_connection_t &connection) {
    work(connection);
    std::lock_guard guard(lock);
    done = true;
    doneChanged.notify_one();
  });
  std::unique_lock guard(lock);
  doneChanged.wait(guard, [&] { return done; });
}

Subscription XcbConnection::onEvent(std::function<void(const xcb_generic_event_t &)> handler) {
  auto entry = std::make_shared<State::HandlerEntry>();
  entry->onEvent = std::move(handler);
  return state_->subscribe(state_, std::move(entry));
}

Subscription XcbConnection::onLost(std::function<void()> handler) {
  auto entry = std::make_shared<State::HandlerEntry>();
  entry->onLost = std::move(handler);
  auto subscription = state_->subscribe(state_, entry);
  // A loss reported before the subscription existed is told now, there.
  post([entry, state = std::weak_ptr<State>(state_)](xcb_connection_t &) {
    auto locked = state.lock();
    if (locked && locked->lossReported)
      State::tellLoss(*entry);
  });
  return subscription;
}

bool XcbConnection::isConnectionThread() const { return state_->thread.get_id() == std::this_thread::get_id(); }

bool XcbConnection::isLost() const {
  return state_->lost || xcb_connection_has_error(state_->connection) != 0;
}

xcb_window_t XcbConnection::root() const { return state_->root; }

xcb_atom_t XcbConnection::atom(std::string_view name) {
  if (auto found = state_->atoms.find(name); found != state_->atoms.end())
    return found->second;
  auto cookie = xcb_intern_atom(state_->connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  std::unique_ptr<xcb_intern_atom_reply_t, XcbReplyFree> reply(
      xcb_intern_atom_reply(state_->connection, cookie, nullptr));
  if (!reply)
    return XCB_ATOM_NONE; // lost: not cached, the name may be asked again harmlessly
  state_->atoms.emplace(std::string(name), reply->atom);
  return reply->atom;
}

void XcbConnection::selectRootEvents(std::uint32_t mask) {
  if ((state_->rootEventMask | mask) == state_->rootEventMask)
    return;
  state_->rootEventMask |= mask;
  xcb_change_window_attributes(state_->connection, state_->root, XCB_CW_EVENT_MASK, &state_->rootEventMask);
  // A round trip, so the selection is in force once this returns: a change
  // another client makes after a service has started is never missed. It
  // happens once per new kind of event, at a service's start.
  std::free(xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
}

} // namespace vesk::platform
