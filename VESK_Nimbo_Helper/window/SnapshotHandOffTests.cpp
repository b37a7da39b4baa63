// The two loops: the real server on a core loop of its own thread, the
// window's half on Qt's (the test's main thread). Snapshots cross one way,
// requests and their answers the other, only by posting.

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <QTest>

#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "core/EventLoop.h"

namespace vesk::host::window {
namespace {

// The server and the bridge built, run and torn down on the core loop's
// thread; the window's executor is Qt's.
class CoreLoopThread {
public:
  explicit CoreLoopThread(QtExecutor &qt) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &qt, &ready] {
      core::EventLoop loop;
      platform::SimulatedDesktop desktop(loop);
      platform::MemoryUserDefaults defaults;
      host::testing::MemoryControllerKeys keys;
      core::SerialQueue keyQueue("snapshot keys");
      clients::HostWindowOpener opener;
      HelperServerEnvironment environment{
          .mainExecutor = loop, .defaults = defaults, .keys = keys.keys, .keyQueue = keyQueue};
      environment.accessibilityTrusted = [&desktop] { return desktop.isProcessTrusted(); };
      environment.audioInput = &desktop;
      auto madeServer = HelperServer::make(std::move(environment));
      auto madeBridge = HostWindowBridge::make(loop, qt, HostServices{*madeServer, desktop, desktop, opener});
      loop_ = &loop;
      server = madeServer.get();
      bridge = madeBridge;
      coreThread = std::this_thread::get_id();
      ready.set_value();
      loop.run();
      madeBridge->detach();
      madeServer->stop();
    });
    started.wait();
  }
  ~CoreLoopThread() {
    loop_->post([loop = loop_] { loop->stop(); });
    thread_.join();
  }
  // Runs `work` on the core loop and waits for it, without turning Qt's
  // loop: Qt is busy meanwhile.
  void runAndWait(const std::function<void()> &work) {
    std::promise<void> done;
    loop_->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Posts `work` to the core loop without waiting.
  void post(core::Work work) { loop_->post(std::move(work)); }
  // Waits until the work posted so far has run, and what it posted to the
  // core loop in turn: a change posted from here may run only after this
  // thread's next post, so what it posts comes after that one.
  void runPostedAndWhatTheyPost() {
    runAndWait([] {});
    runAndWait([] {});
  }

  HelperServer *server = nullptr;
  std::shared_ptr<HostWindowBridge> bridge;
  std::thread::id coreThread;

private:
  core::EventLoop *loop_ = nullptr;
  std::thread thread_;
};

struct TwoLoops : ::testing::Test {
  TwoLoops() { testing::qtApplication(); }
  QtExecutor qt;
};

TEST_F(TwoLoops, ABurstOfChangesReachesTheWindowAsItsLastSnapshotInOneRedraw) {
  CoreLoopThread core(qt);
  std::vector<std::shared_ptr<const HostWindowSnapshot>> redraws;
  std::vector<std::thread::id> redrawThreads;
  core.bridge->setSnapshotHandler([&](std::shared_ptr<const HostWindowSnapshot> snapshot) {
    redraws.push_back(std::move(snapshot));
    redrawThreads.push_back(std::this_thread::get_id());
  });
  core.runAndWait([&] { core.bridge->attach(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !redraws.empty(); }, 10000));
  // What the start changed has reached the window before the burst.
  core.runAndWait([] {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return redraws.back()->revision == core.bridge->snapshotsMade(); }, 10000));
  const auto first = redraws.size();

  // A thousand assignments while Qt's loop does not turn, ending on the
  // opposite of the value the window has (the start may have set it
  // either way), so the burst changes something.
  bool finalValue = false;
  core.runAndWait([&] {
    finalValue = !core.server->accessibilityGranted();
    for (int i = 0; i < 1000; ++i)
      core.server->setAccessibilityGranted(i % 2 == 1 ? finalValue : !finalValue);
  });
  // The snapshot is made in the core loop's next turn.
  core.runAndWait([] {});
  const auto made = core.bridge->snapshotsMade();
  ASSERT_TRUE(QTest::qWaitFor([&] { return redraws.back()->revision == made; }, 10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(redraws.size(), first + 1) << "one redraw for the whole burst";
  EXPECT_EQ(made, redraws.size()) << "one snapshot made for the whole burst, after it, and none made for nothing";
  EXPECT_EQ(redraws.back()->accessibilityGranted, finalValue) << "the final value";
  for (auto id : redrawThreads)
    EXPECT_EQ(id, std::this_thread::get_id()) << "on Qt's thread";
}

TEST_F(TwoLoops, ChangesInTurnsOfTheirOwnMakeNoSnapshotWhileTheWindowHasNotTakenTheLast) {
  CoreLoopThread core(qt);
  std::vector<std::shared_ptr<const HostWindowSnapshot>> redraws;
  core.bridge->setSnapshotHandler(
      [&](std::shared_ptr<const HostWindowSnapshot> snapshot) { redraws.push_back(std::move(snapshot)); });
  core.runAndWait([&] { core.bridge->attach(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !redraws.empty(); }, 10000));
  const auto before = core.bridge->snapshotsMade();

  // A thousand changes, each posted alone (as an adapter's states come),
  // while Qt's loop does not turn: one snapshot is made, after them.
  for (int i = 0; i < 1000; ++i)
    core.post([&core, i] { core.server->setAccessibilityGranted(i % 2 == 1); });
  core.runPostedAndWhatTheyPost();
  EXPECT_EQ(core.bridge->snapshotsMade(), before + 1);
  // A thousand more while the window has not taken it: none is made.
  for (int i = 0; i < 1000; ++i)
    core.post([&core, i] { core.server->setAccessibilityGranted(i % 2 == 0); });
  core.runPostedAndWhatTheyPost();
  EXPECT_EQ(core.bridge->snapshotsMade(), before + 1);

  // Once the window takes it, one more is made from the final values.
  ASSERT_TRUE(QTest::qWaitFor([&] { return redraws.back()->revision == before + 2; }, 10000));
  EXPECT_EQ(core.bridge->snapshotsMade(), before + 2);
  EXPECT_FALSE(redraws.back()->accessibilityGranted) << "the final value";
}

// Both loops turned by hand on the test's thread, so that the core loop's
// work can be put exactly where the two threads may interleave.
struct LoopsByHand : ::testing::Test {
  LoopsByHand() {
    HelperServerEnvironment environment{
        .mainExecutor = core, .defaults = defaults, .keys = keys.keys, .keyQueue = keyQueue};
    environment.accessibilityTrusted = [this] { return desktop.isProcessTrusted(); };
    server = HelperServer::make(std::move(environment));
    bridge = HostWindowBridge::make(core, window, HostServices{*server, desktop, desktop, opener});
  }
  ~LoopsByHand() override {
    bridge->detach();
    server->stop();
    core.runUntilIdle();
  }
  void runBothUntilIdle() {
    while (core.runUntilIdle() + window.runUntilIdle() > 0) {
    }
  }

  core::ManualExecutor core;
  core::ManualExecutor window;
  platform::SimulatedDesktop desktop{core};
  platform::MemoryUserDefaults defaults;
  host::testing::MemoryControllerKeys keys;
  core::ManualExecutor keyQueue;
  clients::HostWindowOpener opener;
  std::shared_ptr<HelperServer> server;
  std::shared_ptr<HostWindowBridge> bridge;
};

TEST_F(LoopsByHand, AChangeMadeIntoASnapshotWhileTheWindowRedrawsIsNotMadeIntoAnotherAfterIt) {
  std::vector<std::shared_ptr<const HostWindowSnapshot>> redraws;
  bool changeDuringRedraw = false;
  bridge->setSnapshotHandler([&](std::shared_ptr<const HostWindowSnapshot> snapshot) {
    redraws.push_back(std::move(snapshot));
    // The core loop turns while the window redraws: a change, and the
    // snapshot made of it, since the window has taken the last.
    if (std::exchange(changeDuringRedraw, false)) {
      core.post([this] { server->setAccessibilityGranted(true); });
      core.runUntilIdle();
    }
  });
  bridge->attach();
  // A change while the window has not taken the first snapshot: it waits.
  server->setAccessibilityGranted(false);
  changeDuringRedraw = true;
  runBothUntilIdle();

  ASSERT_EQ(redraws.size(), 2u);
  EXPECT_EQ(redraws.back()->revision, 2u);
  EXPECT_TRUE(redraws.back()->accessibilityGranted);
  EXPECT_EQ(bridge->snapshotsMade(), 2u) << "the waiting change is in the second snapshot: none is made after it";
  EXPECT_EQ(bridge->deliveries(), 2u);

  // A later change is still handed over.
  server->setAccessibilityGranted(false);
  runBothUntilIdle();
  ASSERT_EQ(redraws.size(), 3u);
  EXPECT_FALSE(redraws.back()->accessibilityGranted);
  EXPECT_EQ(bridge->snapshotsMade(), 3u);
}

TEST_F(TwoLoops, ARequestRunsOnTheCoreLoopAndItsAnswerComesBackOnQtsThread) {
  CoreLoopThread core(qt);
  HostWindowEnvironment environment;
  environment.post = core.bridge->poster();
  std::thread::id ranOn;
  std::thread::id answeredOn;
  bool granted = false;
  bool answered = false;
  environment.request(
      [&](HostServices &services) {
        ranOn = std::this_thread::get_id();
        services.server.setAccessibilityGranted(true);
        granted = services.server.accessibilityGranted();
      },
      [&] {
        answeredOn = std::this_thread::get_id();
        answered = true;
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
  EXPECT_EQ(ranOn, core.coreThread);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_TRUE(granted);
}

TEST_F(TwoLoops, AClosedExecutorDropsWhatTheCoreStillPosts) {
  int ran = 0;
  qt.post([&] { ++ran; });
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
  auto post = qt.poster();
  // A timer armed before the close, and work queued before it: dropped
  // with it.
  (void)qt.postAfter(std::chrono::milliseconds(5), [&] { ++ran; });
  QCoreApplication::processEvents();
  qt.post([&] { ++ran; });
  qt.close();
  std::thread([&post, &ran] { post([&ran] { ++ran; }); }).join();
  (void)qt.postAfter(std::chrono::milliseconds(0), [&] { ++ran; });
  QTest::qWait(20);
  EXPECT_EQ(ran, 1);
}

} // namespace
} // namespace vesk::host::window
