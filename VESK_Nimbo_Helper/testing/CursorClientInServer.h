#pragma once

// The end of a test of the live Cursor client in the server: the server's
// stop reaches the client's log observer on its queue, which must have
// answered before the client goes.

#include <gtest/gtest.h>

#include <memory>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/cursor/CursorClient.h"
#include "clients/cursor/CursorIntegrationService.h"
#include "core/EventLoop.h"
#include "core/Task.h"

namespace vesk::host::testing {

// Ends once the client's log observer has answered everything asked of it
// before.
inline core::Task<void> cursorObserverDrained(const clients::CursorClient &client) {
  auto observer = client.service->lifecycleObserver();
  auto reset = co_await observer->reset();
  (void)reset;
}

// Stops `server`, waits until the client's log observer has answered what
// was asked of it before (the stop's reset among them) and `worker` has
// done its work, then drops the server and the client.
inline void stopServerAndCursorClient(std::shared_ptr<HelperServer> &server, clients::CursorClient &client,
                                      automation::testing::PumpedExecutor &main, core::SerialQueue &worker) {
  server->stop();
  bool drained = false;
  core::start(main, cursorObserverDrained(client), [&](core::TaskResult<void>) { drained = true; });
  EXPECT_TRUE(main.pumpUntil([&] { return drained; }));
  worker.sync();
  main.runUntilIdle();
  server.reset();
  client = {};
}

} // namespace vesk::host::testing
