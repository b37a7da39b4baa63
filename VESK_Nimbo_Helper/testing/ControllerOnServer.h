#pragma once

// A paired controller speaking to the server on a fake connection, for the
// tests that drive the server's dispatcher without a network.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "core/Time.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::host::testing {

// Hands `payload` to the server as the next envelope `wire` carries
// (protocol 34, numbered on from `sequence`) and returns its message id.
inline core::Uuid sendAsController(HelperServer &server, const std::shared_ptr<FakeConnection> &wire,
                                   wire::ControllerWirePayload payload, std::uint64_t &sequence) {
  wire::ControllerWireEnvelope envelope;
  envelope.protocolMajor = 34;
  envelope.messageID = core::Uuid::random();
  envelope.sentAt = core::systemWallClock()();
  envelope.sequence = ++sequence;
  envelope.payload = std::move(payload);
  server.handleEnvelope(envelope, wire);
  return envelope.messageID;
}

// Completes the pairing of `id` with `code`, connects it and says hello as
// "Phone <id>" at controller version 2.0 (17). What the server answered the
// hello stays in the connection's `sent`.
inline std::shared_ptr<FakeConnection> connectPairedController(HelperServer &server, const std::string &id,
                                                               std::uint64_t &sequence,
                                                               const std::string &code = "123456") {
  if (!server.pairing().complete(pairingRequest(id, code, "Phone " + id)))
    ADD_FAILURE() << "pairing " << id;
  server.syncPairingState();
  auto wire = std::make_shared<FakeConnection>("device:" + id);
  server.acceptConnection(wire);
  domain::DeviceHello hello;
  hello.deviceID = id;
  hello.deviceName = "Phone " + id;
  hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
  sendAsController(server, wire, wire::ControllerWirePayload::Hello{hello}, sequence);
  return wire;
}

} // namespace vesk::host::testing
