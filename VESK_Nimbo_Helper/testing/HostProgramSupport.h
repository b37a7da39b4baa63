#pragma once

// The real host program and the controller tool as child processes, for the
// host test binary's end-to-end tests: the program on loopback with its
// standard output recorded line by line, the tool paired with it, and the
// envelopes the tool prints. The build says where both programs are
// (buildPath: VESK_HOST_PROGRAM, VESK_CONTROLLER_TOOL).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/HostStopLines.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"
#include "domain/DeviceHello.h"
#include "test_support/BuildPaths.h"
#include "test_support/Recorder.h"
#include "test_support/Sanitizers.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::host::testing {

using vesk::testing::Recorder;

// A program run as a child process whose standard error is the test's
// own, unless the test records it. LeakSanitizer's suppressions of what
// system libraries keep reach the program as they reach the test; the
// test's stricter AddressSanitizer settings do not, since libxcb reads its
// strings past their end.
class ChildProcess : public ProgramProcess {
public:
  ChildProcess(std::vector<std::string> arguments, const std::filesystem::path &home,
               const std::vector<std::string> &moreEnvironment = {},
               StandardError standardError = StandardError::inherited)
      : ProgramProcess(std::move(arguments), home, withLeakSuppressions(moreEnvironment), standardError) {}

private:
  static std::vector<std::string> withLeakSuppressions(const std::vector<std::string> &moreEnvironment) {
    std::vector<std::string> environment;
    if (const char *leaks = std::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    return environment;
  }
};

// The host program on loopback, without DNS-SD, on the simulated desktop
// unless told otherwise. Its session's runtime
// folder, where it serves reopen requests, is "runtime" in its home unless
// `moreEnvironment` names one (hosts that share one meet there when they
// share a data folder).
struct HostProcess : ChildProcess {
  enum class Desktop { simulated, thisComputers };

  // `program`: the host, or a build of it for tests (one that refuses
  // threads as a system short of processes does).
  explicit HostProcess(const std::filesystem::path &home, const std::vector<std::string> &moreEnvironment = {},
                       Desktop desktop = Desktop::simulated,
                       const char *program = vesk::testing::buildPath("VESK_HOST_PROGRAM"),
                       StandardError standardError = StandardError::inherited)
      : ChildProcess(arguments(desktop, program), home, withRuntimeFolder(home, moreEnvironment), standardError) {}

  static std::vector<std::string> arguments(Desktop desktop,
                                            const char *program = vesk::testing::buildPath("VESK_HOST_PROGRAM")) {
    std::vector<std::string> arguments = {program, "--bind", "127.0.0.1", "--no-advertise"};
    if (desktop == Desktop::simulated)
      arguments.push_back("--simulated-desktop");
    return arguments;
  }

  static std::vector<std::string> withRuntimeFolder(const std::filesystem::path &home,
                                                    std::vector<std::string> environment) {
    for (const auto &entry : environment)
      if (entry.starts_with("XDG_RUNTIME_DIR="))
        return environment;
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    return environment;
  }
};

// The diagnostics journal of the host run in `home`, as it is written so
// far.
inline std::string hostJournalText(const std::filesystem::path &home) {
  std::ifstream in(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How a program's stop went, from the signal that asked for it.
struct TimedStop {
  // The wait status; none when the program still ran at the bound.
  std::optional<int> status;
  // Until the program said "Stopped." (everything of the user's saved);
  // none when it never did.
  std::optional<std::chrono::steady_clock::duration> stopped;
  // Until the program ended. In a sanitized build, until its watchdog said
  // it ends the program, or LeakSanitizer's check began, when either came
  // first: that check (at exit, or in the watchdog's end) stops every
  // thread of the program while it reads its memory, and its symbolizer
  // reading the program's debugging information takes seconds on a loaded
  // machine.
  std::chrono::steady_clock::duration ended{};
};

// Whether LeakSanitizer's check runs in the program: it stops each of the
// program's threads under a tracer of its own while it reads their memory.
inline bool leakCheckRunning(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("TracerPid:")) {
        if (std::strtol(line.c_str() + 10, nullptr, 10) != 0)
          return true;
        break;
      }
  }
  return false;
}

// Sends `signal` to the host program and waits for its end, at most the
// fixtures' generous bound from the signal, and in a sanitized build that
// bound again from the leak check's start; `onceStopped` runs as
// "Stopped." comes.
inline TimedStop stopTimed(ProgramProcess &program, int signal,
                           const std::function<void()> &onceStopped = {}) {
  using Clock = std::chrono::steady_clock;
  TimedStop stop;
  const auto signalled = Clock::now();
  if (program.pid() <= 0 || ::kill(program.pid(), signal) != 0)
    return stop;
  // In a sanitized build: when the watchdog's line came, or the leak check
  // was first seen running.
  std::optional<Clock::duration> endBegan;
  auto bound = signalled + vesk::testing::eventBound;
  auto has = [](const std::vector<std::string> &lines, const char *line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  while (!stop.status && Clock::now() < bound) {
    const auto lines = program.lines.values();
    if (!stop.stopped && has(lines, stoppedLine)) {
      stop.stopped = Clock::now() - signalled;
      if (onceStopped)
        onceStopped();
    }
    if (vesk::testing::underAddressSanitizer && !endBegan &&
        (has(lines, stopDeadlineLine) || leakCheckRunning(program.pid()))) {
      endBegan = Clock::now() - signalled;
      bound = std::max(bound, Clock::now() + vesk::testing::eventBound);
    }
    stop.status = program.waitForExit(std::chrono::milliseconds(10));
  }
  stop.ended = Clock::now() - signalled;
  // A line written just before the end may still be on its way.
  if (!stop.stopped && stop.status &&
      program.lines.waitFor([&](const std::vector<std::string> &lines) { return has(lines, stoppedLine); },
                            std::chrono::seconds(5)))
    stop.stopped = stop.ended;
  if (endBegan && *endBegan < stop.ended)
    stop.ended = *endBegan;
  return stop;
}

inline domain::DeviceHello helloFrom(std::string deviceID) {
  domain::DeviceHello hello;
  hello.deviceID = std::move(deviceID);
  hello.deviceName = "Test Phone";
  hello.protocolSupport = domain::ControllerProtocolSupport{34, 34};
  return hello;
}

inline std::uint16_t portOf(const std::string &text) {
  EXPECT_FALSE(text.empty()) << "the host printed no port";
  return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(text));
}

// One line the controller tool printed, decoded, where it is an envelope.
inline std::optional<wire::ControllerWireEnvelope> envelopeOf(const std::string &line) {
  if (!line.starts_with("{"))
    return std::nullopt;
  auto envelope = json::decode<wire::ControllerWireEnvelope>(line);
  return envelope ? std::optional(std::move(*envelope)) : std::nullopt;
}

// The controller tool's printed envelopes, decoded.
inline std::vector<wire::ControllerWireEnvelope> envelopesOf(const std::vector<std::string> &lines) {
  std::vector<wire::ControllerWireEnvelope> envelopes;
  for (const auto &line : lines)
    if (auto envelope = envelopeOf(line))
      envelopes.push_back(std::move(*envelope));
  return envelopes;
}

// Waits for the first envelope after the first `skip` of those in the
// tool's lines from `firstLine` on that holds `Case` and satisfies
// `accept`, at most `bound`; its body. The condition is checked again at
// every line the tool prints, so each line is decoded once, as it comes:
// decoding every line so far at each of them made a long test's waits
// cost the square of its output.
template <class Case>
std::optional<decltype(Case::body)> waitForPayloadFromLine(ChildProcess &tool, std::size_t firstLine, std::size_t skip,
                                                           const std::function<bool(const decltype(Case::body) &)> &accept,
                                                           std::chrono::milliseconds bound = vesk::testing::eventBound) {
  std::optional<decltype(Case::body)> found;
  std::size_t examined = firstLine;
  std::size_t envelopes = 0;
  tool.lines.waitFor([&](const std::vector<std::string> &lines) {
    for (; examined < lines.size(); ++examined) {
      auto envelope = envelopeOf(lines[examined]);
      if (!envelope || envelopes++ < skip)
        continue;
      if (const auto *payload = envelope->payload.template get<Case>(); payload && accept(payload->body)) {
        found = payload->body;
        return true;
      }
    }
    return false;
  }, bound);
  return found;
}

// Waits for the first envelope after the first `skip` that holds `Case` and
// satisfies `accept`, at most `bound`; its body.
template <class Case>
std::optional<decltype(Case::body)> waitForPayload(ChildProcess &tool, std::size_t skip,
                                                   const std::function<bool(const decltype(Case::body) &)> &accept,
                                                   std::chrono::milliseconds bound = vesk::testing::eventBound) {
  return waitForPayloadFromLine<Case>(tool, 0, skip, accept, bound);
}

// The controller tool pairs with the host's code under `deviceID`, then
// comes back as that device once the listener takes device keys.
inline std::unique_ptr<ChildProcess> pairedControllerTool(HostProcess &host, const std::filesystem::path &home,
                                                   const std::string &deviceID, const std::string &deviceName) {
  std::string code = host.waitForLine("Pairing code: ");
  std::uint16_t port = portOf(host.waitForLine("Listening on port "));
  std::string store = (home / "tool").string();
  {
    ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "pair", "127.0.0.1",
                       std::to_string(port), code, deviceID, deviceName},
                      home);
    if (!tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}))
      return nullptr;
  }
  port = portOf(host.waitForLine("Listening on port ", 2));
  return std::make_unique<ChildProcess>(std::vector<std::string>{vesk::testing::buildPath("VESK_CONTROLLER_TOOL"),
                                                                 "--store", store, "connect", "127.0.0.1",
                                                                 std::to_string(port), deviceID},
                                        home);
}

inline std::string payloadLine(wire::ControllerWirePayload payload) { return *json::encode(payload, json::Style::plain); }

// Sends one action as the controller tool `device` and waits for the result
// that follows it; none when none came.
inline std::optional<domain::ClientActionResult> sendAction(ChildProcess &device, domain::ClientAction action) {
  const std::size_t before = device.lines.count();
  device.writeLine(payloadLine(wire::ControllerWirePayload::ClientAction{std::move(action)}));
  return waitForPayloadFromLine<wire::ControllerWirePayload::ClientActionResult>(device, before, 0,
                                                                                 [](const auto &) { return true; });
}

// The first catalogue the controller tool `device` gets names the host's
// four clients in their order.
inline void expectEveryClientCatalogued(ChildProcess &device) {
  auto catalog =
      waitForPayload<wire::ControllerWirePayload::ClientCatalog>(device, 0, [](const auto &) { return true; });
  ASSERT_TRUE(catalog);
  std::vector<domain::ClientID> catalogued;
  for (const auto &manifest : *catalog)
    catalogued.push_back(manifest.id);
  EXPECT_EQ(catalogued, (std::vector<domain::ClientID>{domain::ClientID::claude(), domain::ClientID::codex(),
                                                       domain::ClientID::cursor(), domain::ClientID::mac()}));
}

// Whether the controller tool `device` gets the pong to a ping of its own
// within `bound`.
inline bool answersPing(ChildProcess &device, std::chrono::milliseconds bound = vesk::testing::eventBound) {
  const auto id = core::Uuid::random();
  device.writeLine(payloadLine(wire::ControllerWirePayload::Ping{id}));
  return device.lines.waitFor(
      [&](const std::vector<std::string> &lines) {
        const std::string text = id.string();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line)
          if (line->find("\"pong\"") != std::string::npos && line->find(text) != std::string::npos)
            return true;
        return false;
      },
      bound);
}

} // namespace vesk::host::testing
