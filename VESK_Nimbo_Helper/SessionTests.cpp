#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/HostSession.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"

namespace vesk::host {
namespace {

using testing::FakeConnection;

struct SessionTable : ::testing::Test {
  HostSessionManager sessions;
  HostStateBroadcaster broadcaster{sessions};
  std::shared_ptr<FakeConnection> first = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeConnection> second = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeConnection> stranger = std::make_shared<FakeConnection>();
};

TEST_F(SessionTable, TheNewestConnectionOfADeviceWinsAndTheOlderStaysUntilItEnds) {
  auto older = sessions.registerSession(first);
  auto newer = sessions.registerSession(second);
  sessions.authorize(*older, "A", "Kitchen");
  sessions.authorize(*older, "A", "Kitchen renamed"); // same connection: only the name changes
  EXPECT_EQ(first->cancelCount, 0);
  EXPECT_EQ(older->deviceName, "Kitchen renamed");

  sessions.authorize(*newer, "A", "Kitchen");
  EXPECT_EQ(first->cancelCount, 1);
  EXPECT_FALSE(older->authorized);
  EXPECT_EQ(sessions.session(first.get()), older);
  ASSERT_EQ(sessions.authorizedSessions().size(), 1u);
  EXPECT_EQ(sessions.authorizedSessions().front(), newer);
}

TEST_F(SessionTable, DisconnectCancelsAndRemovesEverySessionOfTheDeviceOnly) {
  auto older = sessions.registerSession(first);
  auto newer = sessions.registerSession(second);
  sessions.registerSession(stranger); // no device id yet
  sessions.authorize(*older, "A", "Kitchen");
  sessions.authorize(*newer, "A", "Kitchen");
  sessions.disconnect("A");
  EXPECT_FALSE(sessions.session(first.get()));
  EXPECT_FALSE(sessions.session(second.get()));
  EXPECT_EQ(second->cancelCount, 1);
  EXPECT_EQ(stranger->cancelCount, 0);
  EXPECT_TRUE(sessions.session(stranger.get()));
}

TEST_F(SessionTable, BroadcastsReachOnlyAuthorisedSessionsEachWithAMessageIDOfItsOwn) {
  auto authorised = sessions.registerSession(first);
  sessions.registerSession(second);
  broadcaster.broadcast(wire::ControllerWirePayload::Ping{core::Uuid::random()});
  EXPECT_TRUE(first->sent.empty());

  sessions.authorize(*authorised, "A", "Kitchen");
  wire::ControllerWirePayload payload = wire::ControllerWirePayload::Ping{core::Uuid::random()};
  broadcaster.broadcast(payload);
  broadcaster.broadcast(payload);
  ASSERT_EQ(first->sent.size(), 2u);
  EXPECT_NE(first->sent[0].messageID, first->sent[1].messageID);
  EXPECT_EQ(first->sent[1].sequence, first->sent[0].sequence + 1);
  EXPECT_FALSE(first->sent[0].trace);
  EXPECT_TRUE(second->sent.empty());
}

TEST_F(SessionTable, CloseAllCancelsEveryConnectionAndForgetsEverySession) {
  sessions.registerSession(first);
  sessions.registerSession(second);
  sessions.closeAll();
  EXPECT_EQ(first->cancelCount, 1);
  EXPECT_EQ(second->cancelCount, 1);
  EXPECT_FALSE(sessions.session(first.get()));
  EXPECT_TRUE(sessions.empty());
}

} // namespace
} // namespace vesk::host
