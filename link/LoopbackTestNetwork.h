#pragma once

// Test helpers for the link's network tests: a network thread, a manual
// executor for handshake deadlines, and recorders that wait for what a
// connection reports on its own thread. Everything listens on loopback.

#include "core/EventLoop.h"
#include "core/Executor.h"
#include "test_support/Recorder.h"

namespace vesk::testing {

// The network thread and the clock of handshake deadlines. Declared first
// in a fixture so that it outlives every connection made on it.
struct LoopbackNetwork {
  core::SerialQueue network{"vesk.test.network"};
  core::ManualExecutor timers;
};

} // namespace vesk::testing
