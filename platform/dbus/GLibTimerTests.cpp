#include "platform/dbus/GLibTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "test_support/Eventually.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// A context of the test's own, run until a sentinel armed after the timers
// under test (and later than any of them) has fired: by then each of them
// either ticked or never will.
class TimerContext {
public:
  TimerContext() : context_(g_main_context_new()) {}
  ~TimerContext() { g_main_context_unref(context_); }
  TimerContext(const TimerContext &) = delete;
  TimerContext &operator=(const TimerContext &) = delete;

  GMainContext *get() const { return context_; }
  bool runPast(std::chrono::milliseconds latest) {
    bool passed = false;
    GLibTimer sentinel;
    sentinel.arm(context_, latest + 20ms, [&] { passed = true; });
    return vesk::testing::eventually([&] {
      g_main_context_iteration(context_, TRUE);
      return passed;
    });
  }

private:
  GMainContext *context_;
};

// What each holder's life does to the tick it armed.
TEST(GLibTimer, TicksOnceUnlessCancelledReArmedOrGoneAndATickMayReArmOrEndItsOwnTimer) {
  struct Case {
    std::string name;
    // What the holder does after arming "first" for 0 ms.
    enum class Then { nothing, cancel, reArm, destroy, moveAway, tickReArms, tickDestroys } then;
    std::vector<std::string> ticks;
  };
  const Case cases[] = {
      {"left alone", Case::Then::nothing, {"first"}},
      {"cancelled", Case::Then::cancel, {}},
      {"armed again before it fired", Case::Then::reArm, {"second"}},
      {"its holder destroyed", Case::Then::destroy, {}},
      {"moved to another holder, which goes", Case::Then::moveAway, {}},
      {"its tick arms it again", Case::Then::tickReArms, {"first", "again"}},
      {"its tick destroys its holder", Case::Then::tickDestroys, {"first"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TimerContext context;
    std::vector<std::string> ticks;
    std::vector<bool> armedInTick;
    auto timer = std::make_unique<GLibTimer>();
    timer->arm(context.get(), 0ms, [&] {
      ticks.push_back("first");
      armedInTick.push_back(timer->armed());
      if (c.then == Case::Then::tickReArms)
        timer->arm(context.get(), 1ms, [&] { ticks.push_back("again"); });
      if (c.then == Case::Then::tickDestroys)
        timer.reset();
    });
    EXPECT_TRUE(timer->armed());
    switch (c.then) {
    case Case::Then::cancel:
      timer->cancel();
      break;
    case Case::Then::reArm:
      timer->arm(context.get(), 1ms, [&] { ticks.push_back("second"); });
      break;
    case Case::Then::destroy:
      timer.reset();
      break;
    case Case::Then::moveAway: {
      GLibTimer taken = std::move(*timer);
      EXPECT_FALSE(timer->armed());
      EXPECT_TRUE(taken.armed());
      break;
    }
    default:
      break;
    }
    ASSERT_TRUE(context.runPast(1ms));
    EXPECT_EQ(ticks, c.ticks);
    // From the moment its tick starts it is no longer armed.
    EXPECT_EQ(armedInTick, std::vector<bool>(armedInTick.size(), false));
    if (timer) {
      EXPECT_FALSE(timer->armed());
    }
  }
}

} // namespace
} // namespace vesk::platform
