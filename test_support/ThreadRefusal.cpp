/*
 * Runs a test a second time in a child process with the shim preloaded, and switches the refusal
 * there. An environment variable tells the two processes apart. The mode is one setting for the
 * whole process, so the end of any `RefusedThreads` resets it to none, even while another lives.
 */
#include "test_support/ThreadRefusal.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support/BuildPaths.h"
#include "test_support/ChildTestRun.h"

namespace vesk::testing {

namespace {

constexpr const char *childMark = "VESK_TEST_REFUSING_THREADS_CHILD";

// 0: none; 1: the host's own; 2: every thread.
void refuseThreads(int which) {
  using Switch = void (*)(int);
  // Null unless the shim is loaded, so a `RefusedThreads` built in the parent process throws.
  const auto set = reinterpret_cast<Switch>(::dlsym(RTLD_DEFAULT, "veskTestRefuseThreads"));
  if (!set)
    throw std::logic_error("the thread refusal shim is not loaded");
  set(which);
}

} // namespace

bool inChildRefusingThreads(const std::string &testName) {
  // Without this check the child would start a child of its own, and so on without end.
  if (std::getenv(childMark))
    return true;
  const std::string shim = buildPath("VESK_THREAD_REFUSAL_SHIM");
  EXPECT_FALSE(shim.empty()) << "no thread refusal shim in this build";
  if (!shim.empty())
    expectTestPassesInChild(std::string(childMark) + "=1 LD_PRELOAD='" + shim + "'", testName);
  return false;
}

RefusedThreads::RefusedThreads(Which which) { refuseThreads(which == Which::everyThread ? 2 : 1); }
RefusedThreads::~RefusedThreads() { refuseThreads(0); }

} // namespace vesk::testing
