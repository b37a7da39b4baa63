// The joystick's pointer tick, and below it Return, as the user gets them.
//
// The joystick's pointer tick as the user gets it: the running host
// program as a user runs it (on a private Xvfb with openbox, its window
// shown and its icon in a tray, 2,000 desktop entries in its catalogue:
// bench/UserDesktop.h), held by the controller tool as a
// controller holds the joystick (a pointer frame every 33 ms, the
// controller's realtime flush), against a bare XTest client in the same
// run that tracks nothing and does what a minimal program does each tick
// (a relative fake motion and a flush, xcb's form of
// XTestFakeRelativeMotionEvent, the call the host makes).
//
// Both are observed alike: a connection of the benchmark's own asks the
// server where the pointer is, one QueryPointer after the other, and
// selects no events; a move counts as made when a reply first shows the
// pointer moved after it was asked for. Both sides start each block with
// the pointer in the middle of the screen.
// The host's tick is timed from its event loop's wake-up for the tick to
// that reply, the bare client's from its own wake-up (the end of its 16 ms
// sleep) to that reply. The probe loaded into the program
// (ProgramProbe.cpp) notes the wake-up, when the motion was handed to
// XTest and when its flush returned, which also says where the host's time
// goes before the server has the move.
//
// The bare client moves only while no host program runs (blocks of its
// ticks before the program's first run, between its runs and after the
// last), so that nothing the program asks of the server for itself is
// charged to the reference; the program is started afresh and paired for
// each of its blocks. Beside these, the floor: the same bare client's block
// while the program runs idle (paired, the joystick not held), which it
// may, having no raw motion selected: what the server's moves cost with the
// program's windows and selections present and none of its work.
//
// Reported: the median and the 99th percentile of each, their ratio at the
// median (goal: at most 1.5), and the host's parts at the median (wake-up
// to the request, the request to the flush's return, the flush's return to
// the observer's reply) beside the bare client's (wake-up to the flush's
// return, and from there to the reply). On a virtual machine the server's
// tail dominates both 99th percentiles. Beside them, what the X server
// sends the program's connections (the host's own and Qt's) between two
// of its moves: every event its connections read, and the pointer's
// (motion, enter and leave, XInput's), whoever selected them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "bench/ProgramProbe.h"
#include "bench/UserDesktop.h"
#include "core/Uuid.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::x11_input_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tickInterval = std::chrono::milliseconds(16);
constexpr auto frameInterval = std::chrono::milliseconds(33);
// The joystick held this long each way, then the other way, so that the
// pointer stays on the screen.
constexpr auto holdEachWay = std::chrono::seconds(1);
// The desktop entries of a user's catalogue.
constexpr int userApplications = 2000;
constexpr auto hostBlock = std::chrono::seconds(10);
constexpr int hostBlocks = 2;
constexpr int bareTicksPerBlock = 400;
// The bare client's step each tick, about what the joystick at 0.8 moves.
constexpr int bareStep = 8;

std::int64_t nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double tickPercentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double microseconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

// Asks the server where the pointer is, one request after the other, while
// active, and notes each new place with the time its reply came.
class PointerPoller {
public:
  struct Seen {
    std::int64_t at;
    int x;
    int y;
  };

  static std::unique_ptr<PointerPoller> start(const std::string &display) {
    std::unique_ptr<PointerPoller> poller(new PointerPoller());
    poller->connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(poller->connection_))
      return nullptr;
    poller->root_ = xcb_setup_roots_iterator(xcb_get_setup(poller->connection_)).data->root;
    poller->thread_ = std::thread([raw = poller.get()] { raw->run(); });
    return poller;
  }

  ~PointerPoller() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
    if (connection_)
      xcb_disconnect(connection_);
  }

  void setActive(bool active) { active_ = active; }

  std::vector<Seen> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }

private:
  PointerPoller() = default;

  void run() {
    int lastX = -1, lastY = -1;
    while (!stopping_) {
      if (!active_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto *reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
      const auto now = nanoseconds(Clock::now());
      if (!reply)
        return;
      if (reply->root_x != lastX || reply->root_y != lastY) {
        lastX = reply->root_x;
        lastY = reply->root_y;
        std::lock_guard guard(lock_);
        seen_.push_back(Seen{now, lastX, lastY});
      }
      std::free(reply);
    }
  }

  xcb_connection_t *connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// One move: when its maker woke for it, when it was asked for and flushed,
// and where to.
struct Move {
  std::int64_t woke;
  std::int64_t requested;
  std::int64_t flushed;
  int x;
  int y;
};

// When each move was first seen: the first place the observer saw after the
// move was asked for that differs from the last it saw before (none when
// not before the next move was asked for). Both sides move by relative
// motions, of at least a pixel, away from the screen's edges.
std::vector<std::optional<std::int64_t>> whenSeen(const std::vector<Move> &moves,
                                                  const std::vector<PointerPoller::Seen> &seen) {
  std::vector<std::optional<std::int64_t>> times(moves.size());
  std::size_t next = 0;
  for (std::size_t index = 0; index < moves.size(); ++index) {
    const auto &move = moves[index];
    const std::int64_t until =
        index + 1 < moves.size() ? moves[index + 1].requested : std::numeric_limits<std::int64_t>::max();
    while (next < seen.size() && seen[next].at < move.requested)
      ++next;
    if (next == 0 || next >= seen.size() || seen[next].at >= until)
      continue;
    // The observer notes only changes: the first one after the request is
    // the move's.
    times[index] = seen[next].at;
  }
  return times;
}

struct Figures {
  std::vector<double> whole;
  // Host: wake-up to the request; bare: wake-up to the flush's return.
  std::vector<double> toRequest;
  std::vector<double> requestToFlushed;
  std::vector<double> flushedToSeen;
  int unseen = 0;
  int handedOver = 0;
  // The program's: the X events its connections (the host's and Qt's)
  // read between two moves, all and the pointer's.
  std::vector<double> eventsPerTick;
  std::vector<double> pointerEventsPerTick;

  void add(const Move &move, std::optional<std::int64_t> seen) {
    if (!seen) {
      ++unseen;
      return;
    }
    whole.push_back(microseconds(*seen - move.woke));
    toRequest.push_back(microseconds(move.requested - move.woke));
    requestToFlushed.push_back(microseconds(move.flushed - move.requested));
    flushedToSeen.push_back(microseconds(*seen - move.flushed));
  }
};

// Where both sides start each block, so that a second's motion each way
// stays away from the screen's edges.
constexpr int centreX = 640;
constexpr int centreY = 400;

void centrePointer(xcb_connection_t *connection, xcb_window_t root) {
  xcb_warp_pointer(connection, XCB_NONE, root, 0, 0, 0, 0, centreX, centreY);
  // A round trip: the server has warped it once this returns.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// The bare client's block: a tick every 16 ms, each a fake motion and a
// flush, the pointer going right and then left along the middle row.
void bareBlock(xcb_connection_t *bare, xcb_window_t root, PointerPoller &poller, Figures &figures) {
  std::vector<Move> moves;
  moves.reserve(bareTicksPerBlock);
  centrePointer(bare, root);
  const std::size_t seenBefore = poller.seen().size();
  poller.setActive(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int x = centreX;
  int direction = 1;
  auto deadline = Clock::now();
  for (int tick = 0; tick < bareTicksPerBlock; ++tick) {
    if (tick % 60 == 0)
      direction = -direction;
    x += direction * bareStep;
    deadline += tickInterval;
    std::this_thread::sleep_until(deadline);
    const auto woke = nanoseconds(Clock::now());
    // A relative motion (detail 1), as the host's.
    xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                        static_cast<std::int16_t>(direction * bareStep), 0, 0);
    xcb_flush(bare);
    const auto flushed = nanoseconds(Clock::now());
    // The bare client's request and flush are one: both parts end at the
    // flush's return.
    moves.push_back(Move{woke, woke, flushed, x, centreY});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  poller.setActive(false);
  auto seen = poller.seen();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seenBefore));
  const auto times = whenSeen(moves, seen);
  for (std::size_t index = 0; index < moves.size(); ++index)
    figures.add(moves[index], times[index]);
}

// One run of the program, paired afresh, its joystick held for `hostBlock`.
// Before the joystick is held, the bare client's block once more, beside
// the program idle on the display (`besideIdle`): the floor under the
// program's tick, what the server's moves cost with the program's windows
// and selections there but none of its work.
bool hostBlockRun(const bench::UserDesktop &desktop, const std::filesystem::path &home, int run,
                  const probe::ProbeFile &probeFile, PointerPoller &poller, Figures &figures,
                  xcb_connection_t *bare, xcb_window_t root, Figures &besideIdle) {
  host::testing::LinuxDesktopHost host(
      home,
      desktop.fixtures({.environment = {std::string("LD_PRELOAD=") + vesk::testing::buildPath("VESK_PROGRAM_PROBE"),
                                        probeFile.fileVariable(),
                                        // A sanitized program accepts the probe before its runtime.
                                        "ASAN_OPTIONS=verify_asan_link_order=0"}}));
  if (!desktop.waitUntilShown(host) || !host.pair("bench-" + std::to_string(run), "Bench Phone"))
    return false;
  bareBlock(bare, root, poller, besideIdle);
  centrePointer(bare, root);
  const std::uint64_t notedBefore = probeFile.count();
  const std::size_t seenBefore = poller.seen().size();
  poller.setActive(true);
  domain::ClientInteraction push;
  push.type = domain::ClientInteractionType::joystickMove;
  push.y = 0;
  const auto start = Clock::now();
  auto nextFrame = start;
  while (Clock::now() - start < hostBlock) {
    const auto held = Clock::now() - start;
    push.x = (held / holdEachWay) % 2 == 0 ? 0.8 : -0.8;
    host.sendMacRealtime("mac.joystick.pointer", push);
    nextFrame += frameInterval;
    std::this_thread::sleep_until(nextFrame);
  }
  domain::ClientInteraction release;
  release.type = domain::ClientInteractionType::joystickRelease;
  host.sendMacRealtime("mac.joystick.pointer", release);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  poller.setActive(false);
  const bool quit = host.quit();

  std::vector<Move> moves;
  std::vector<bool> handedOver;
  std::optional<probe::Noted> previous;
  for (const auto &noted : probeFile.records(notedBefore))
    if (noted.kind == probe::Kind::pointerMove && noted.woke != 0 && noted.flushed != 0) {
      moves.push_back(Move{noted.woke, noted.at, noted.flushed, noted.x, noted.y});
      handedOver.push_back(noted.handedOver);
      // The X events the program read from one move to the next.
      if (previous) {
        figures.eventsPerTick.push_back(static_cast<double>(noted.xEvents - previous->xEvents));
        figures.pointerEventsPerTick.push_back(static_cast<double>(noted.xPointerEvents - previous->xPointerEvents));
      }
      previous = noted;
    }
  auto seen = poller.seen();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seenBefore));
  const auto times = whenSeen(moves, seen);
  for (std::size_t index = 0; index < moves.size(); ++index) {
    figures.add(moves[index], times[index]);
    figures.handedOver += handedOver[index] ? 1 : 0;
  }
  return quit && !moves.empty();
}

void BM_JoystickTickOfTheRunningProgramAgainstABareXTestClient(benchmark::State &state) {
  auto desktop = bench::UserDesktop::start(userApplications);
  if (!desktop) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  const std::string name = (*desktop)->display().displayName();
  auto poller = PointerPoller::start(name);
  xcb_connection_t *bare = xcb_connect(name.c_str(), nullptr);
  if (!poller || xcb_connection_has_error(bare)) {
    state.SkipWithError("cannot observe the display's pointer, or connect the bare client");
    xcb_disconnect(bare);
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;
  vesk::testing::TemporaryDirectory home;
  probe::ProbeFile probeFile(home.path());
  if (!probeFile.ready()) {
    state.SkipWithError("cannot make the probe's file");
    xcb_disconnect(bare);
    return;
  }

  Figures hostFigures, bareFigures, besideIdleFigures;
  bool ran = true;
  for (auto _ : state) {
    for (int block = 0; block < hostBlocks && ran; ++block) {
      bareBlock(bare, root, *poller, bareFigures);
      ran = hostBlockRun(**desktop, home.path(), block, probeFile, *poller, hostFigures, bare, root,
                         besideIdleFigures);
    }
    if (ran)
      bareBlock(bare, root, *poller, bareFigures);
  }
  xcb_disconnect(bare);
  if (!ran || hostFigures.whole.empty() || bareFigures.whole.empty()) {
    state.SkipWithError("the program did not run, pair or move the pointer, or no move was seen");
    return;
  }
  const double hostP50 = tickPercentile(hostFigures.whole, 0.5);
  const double bareP50 = tickPercentile(bareFigures.whole, 0.5);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p99_us"] = tickPercentile(hostFigures.whole, 0.99);
  state.counters["bare_p50_us"] = bareP50;
  state.counters["bare_p99_us"] = tickPercentile(bareFigures.whole, 0.99);
  state.counters["ratio_p50"] = hostP50 / bareP50;
  // The floor: the bare client while the program runs idle.
  const double besideIdleP50 = tickPercentile(besideIdleFigures.whole, 0.5);
  state.counters["bare_beside_idle_program_p50_us"] = besideIdleP50;
  state.counters["bare_beside_idle_program_p99_us"] = tickPercentile(besideIdleFigures.whole, 0.99);
  state.counters["host_over_bare_beside_idle_p50"] = hostP50 / std::max(besideIdleP50, 1e-9);
  state.counters["host_wake_to_request_p50_us"] = tickPercentile(hostFigures.toRequest, 0.5);
  state.counters["host_request_to_flushed_p50_us"] = tickPercentile(hostFigures.requestToFlushed, 0.5);
  state.counters["host_flushed_to_seen_p50_us"] = tickPercentile(hostFigures.flushedToSeen, 0.5);
  state.counters["bare_wake_to_flushed_p50_us"] = tickPercentile(bareFigures.requestToFlushed, 0.5);
  state.counters["bare_flushed_to_seen_p50_us"] = tickPercentile(bareFigures.flushedToSeen, 0.5);
  state.counters["host_ticks"] = static_cast<double>(hostFigures.whole.size());
  state.counters["bare_ticks"] = static_cast<double>(bareFigures.whole.size());
  state.counters["host_unseen"] = hostFigures.unseen;
  state.counters["bare_unseen"] = bareFigures.unseen;
  state.counters["host_handed_over"] = hostFigures.handedOver;
  state.counters["host_x_events_per_tick_p50"] = tickPercentile(hostFigures.eventsPerTick, 0.5);
  state.counters["host_x_pointer_events_per_tick_p50"] = tickPercentile(hostFigures.pointerEventsPerTick, 0.5);
}
BENCHMARK(BM_JoystickTickOfTheRunningProgramAgainstABareXTestClient)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Return as the user gets it: from the controller's press (the line
// written to the controller tool, as the joystick's frames are) to the key
// press arriving at the focused window, a window of the benchmark's own on
// the same desktop (its process named by _NET_WM_PID, as an application's
// is), against a bare XTest client in the same run that sends the key's
// press and release and flushes, timed from that call to the same arrival.
// The window reads its events on a connection of its own, which selects
// nothing else. The bare key runs before the program starts, beside the
// program idle (paired, its window shown: the floor, what the server's key
// costs with the program's windows and selections there) and after it
// ends. Each side sends a key every 30 ms at most, after the last one's
// arrival (and for the program, its answer).
//
// Reported: the median and the 95th percentile of each, and their ratio at
// the median; beside them, the link's own share of the program's time: a
// ping through the same controller tool after each press, from its line
// written to its answer printed.

constexpr int returnPresses = 200;
constexpr auto returnPause = std::chrono::milliseconds(30);

// A window of the benchmark's own that records when each Return press
// reaches it.
class KeyLog {
public:
  static std::unique_ptr<KeyLog> start(const std::string &display) {
    std::unique_ptr<KeyLog> log(new KeyLog());
    log->connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(log->connection_))
      return nullptr;
    auto *connection = log->connection_;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    log->root_ = screen->root;
    // Return's key code, from the server's keyboard map.
    const auto first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto *map = xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
    if (!map)
      return nullptr;
    const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(map);
    for (int code = 0; code < count && log->returnCode_ == 0; ++code)
      for (int column = 0; column < map->keysyms_per_keycode; ++column)
        if (symbols[code * map->keysyms_per_keycode + column] == 0xff0d)
          log->returnCode_ = static_cast<xcb_keycode_t>(first + code);
    std::free(map);
    if (log->returnCode_ == 0)
      return nullptr;
    log->window_ = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, log->window_, log->root_, 200, 200, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    const std::string title = "Return Log";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, log->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const char className[] = "vesk-return-log\0Vesk-return-log";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, log->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof className, className);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, log->window_, log->atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(connection, log->window_);
    xcb_flush(connection);
    log->thread_ = std::thread([raw = log.get()] { raw->run(); });
    return log;
  }

  ~KeyLog() {
    if (thread_.joinable()) {
      // The reader wakes for the connection's end.
      xcb_destroy_window(connection_, window_);
      xcb_flush(connection_);
      ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
      thread_.join();
    }
    if (connection_)
      xcb_disconnect(connection_);
  }

  xcb_keycode_t returnCode() const { return returnCode_; }

  // Asks the window manager to make the window the active one, until it
  // has the focus.
  bool takeFocus() {
    return vesk::testing::eventually([&] {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window_;
      message.type = atom("_NET_ACTIVE_WINDOW");
      message.data.data32[0] = 2; // from a pager: the user's own choice
      xcb_send_event(connection_, 0, root_,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char *>(&message));
      xcb_flush(connection_);
      auto *focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
      const bool focused = focus && focus->focus == window_;
      std::free(focus);
      return focused;
    });
  }

  // The number of Return presses seen so far, and when each came.
  std::size_t pressesSeen() {
    std::lock_guard lock(mutex_);
    return presses_.size();
  }
  // Waits for press number `index` (from 0), within the fixtures' bound:
  // when it came.
  std::optional<std::int64_t> waitForPress(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, vesk::testing::eventBound, [&] { return presses_.size() > index; }))
      return std::nullopt;
    return presses_[index];
  }

private:
  KeyLog() = default;

  xcb_atom_t atom(const char *name) const {
    auto *reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  void run() {
    while (auto *event = xcb_wait_for_event(connection_)) {
      const auto now = nanoseconds(Clock::now());
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
          reinterpret_cast<xcb_key_press_event_t *>(event)->detail == returnCode_) {
        std::lock_guard lock(mutex_);
        presses_.push_back(now);
        arrived_.notify_all();
      }
      std::free(event);
    }
  }

  xcb_connection_t *connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_keycode_t returnCode_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::int64_t> presses_;
  std::thread thread_;
};

// `count` Return keys of the bare client, each a press and a release and a
// flush: from the call to the press's arrival, in microseconds.
bool bareReturns(xcb_connection_t *bare, KeyLog &log, int count, std::vector<double> &times) {
  for (int index = 0; index < count; ++index) {
    const std::size_t seen = log.pressesSeen();
    const auto sent = nanoseconds(Clock::now());
    xcb_test_fake_input(bare, XCB_KEY_PRESS, log.returnCode(), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(bare, XCB_KEY_RELEASE, log.returnCode(), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(bare);
    const auto arrived = log.waitForPress(seen);
    if (!arrived)
      return false;
    times.push_back(microseconds(*arrived - sent));
    std::this_thread::sleep_for(returnPause);
  }
  return true;
}

void BM_ReturnOfTheRunningProgramAgainstABareXTestKey(benchmark::State &state) {
  auto desktop = bench::UserDesktop::start(userApplications);
  if (!desktop) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  const std::string name = (*desktop)->display().displayName();
  auto log = KeyLog::start(name);
  xcb_connection_t *bare = xcb_connect(name.c_str(), nullptr);
  if (!log || xcb_connection_has_error(bare) || !log->takeFocus()) {
    state.SkipWithError("cannot show and focus the window the keys go to, or connect the bare client");
    xcb_disconnect(bare);
    return;
  }
  vesk::testing::TemporaryDirectory home;
  std::vector<double> hostTimes, bareTimes, besideIdleTimes, pingTimes;
  bool ran = true;
  for (auto _ : state) {
    ran = bareReturns(bare, *log, returnPresses / 2, bareTimes);
    if (!ran)
      break;
    {
      host::testing::LinuxDesktopHost host(home.path(), (*desktop)->fixtures());
      // The program's window came up in front: the keys' window is given
      // the focus back, as a user clicks it.
      ran = (*desktop)->waitUntilShown(host) && host.pair("bench-return", "Bench Phone") && log->takeFocus() &&
            bareReturns(bare, *log, returnPresses / 2, besideIdleTimes);
      for (int index = 0; ran && index < returnPresses; ++index) {
        const std::size_t seen = log->pressesSeen();
        const auto sent = nanoseconds(Clock::now());
        const auto answer = host.sendMacAction("mac.return");
        const auto arrived = log->waitForPress(seen);
        ran = answer && answer->success && arrived;
        if (ran)
          hostTimes.push_back(microseconds(*arrived - sent));
        std::this_thread::sleep_for(returnPause);
        // The link's own share: a ping through the same tool, from its line
        // written to its answer printed.
        const std::string ping = core::Uuid::random().string();
        auto &tool = host.device();
        const std::size_t before = tool.lines.count();
        const auto asked = nanoseconds(Clock::now());
        tool.writeLine(R"({"type":"ping","body":")" + ping + R"("})");
        // Only the lines printed since: a state of 2,000 entries is some
        // 1 MB a line.
        ran = ran && tool.lines.waitFor([&](const std::vector<std::string> &lines) {
          for (std::size_t line = before; line < lines.size(); ++line)
            if (lines[line].find(ping) != std::string::npos && lines[line].find(R"("type":"pong")") != std::string::npos)
              return true;
          return false;
        });
        pingTimes.push_back(microseconds(nanoseconds(Clock::now()) - asked));
        std::this_thread::sleep_for(returnPause);
      }
      ran = host.quit() && ran;
    }
    ran = ran && bareReturns(bare, *log, returnPresses / 2, bareTimes);
  }
  xcb_disconnect(bare);
  if (!ran || hostTimes.empty() || bareTimes.empty()) {
    state.SkipWithError("the program did not run, pair or send Return to the focused window, or a key was not seen");
    return;
  }
  const double hostP50 = tickPercentile(hostTimes, 0.5);
  const double bareP50 = tickPercentile(bareTimes, 0.5);
  const double besideIdleP50 = tickPercentile(besideIdleTimes, 0.5);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p95_us"] = tickPercentile(hostTimes, 0.95);
  state.counters["bare_p50_us"] = bareP50;
  state.counters["bare_p95_us"] = tickPercentile(bareTimes, 0.95);
  state.counters["ratio_p50"] = hostP50 / bareP50;
  state.counters["bare_beside_idle_program_p50_us"] = besideIdleP50;
  state.counters["host_over_bare_beside_idle_p50"] = hostP50 / std::max(besideIdleP50, 1e-9);
  state.counters["host_ping_p50_us"] = tickPercentile(pingTimes, 0.5);
  state.counters["host_presses"] = static_cast<double>(hostTimes.size());
  state.counters["bare_presses"] = static_cast<double>(bareTimes.size());
}
BENCHMARK(BM_ReturnOfTheRunningProgramAgainstABareXTestKey)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::x11_input_benchmarks
