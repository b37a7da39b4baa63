#pragma once

// Threads the system refuses, for the tests of what a refused thread fails:
// the test runs again in a child of its binary with the refusal shim loaded
// (ThreadRefusalShim.cpp), and there refuses every thread that std::thread
// would start while a `RefusedThreads` lives, as a user whose process count
// is used up meets it (EAGAIN). A binary that uses it depends on the target
// vesk-test-thread-refusal.
//
//   TEST(Suite, AThreadTheSystemRefuses...) {
//     if (!vesk::testing::inChildRefusingThreads("Suite.AThreadTheSystemRefuses..."))
//       return;
//     vesk::testing::RefusedThreads refused;
//     ...
//   }

#include <string>

namespace vesk::testing {

// False in the test's own process, after the child ran the test (its
// failure reported here); true in the child, which goes on with the test.
bool inChildRefusingThreads(const std::string &testName);

// While it lives, the shim refuses every thread std::thread would start
// (the host's own), or with `everyThread` every thread whatever makes it.
class RefusedThreads {
public:
  enum class Which { ownThreads, everyThread };
  explicit RefusedThreads(Which which = Which::ownThreads);
  ~RefusedThreads();
  RefusedThreads(const RefusedThreads &) = delete;
  RefusedThreads &operator=(const RefusedThreads &) = delete;
};

} // namespace vesk::testing
