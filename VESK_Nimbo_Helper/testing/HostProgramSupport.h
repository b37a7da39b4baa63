#pragma once

// The real host program and the controller tool as child processes, for the
// host test binary's end-to-end tests: the program on loopback with its
// standard output recorded line by line, the tool paired with it, and the
// envelopes the tool prints. The binary names both programs at build time
// (VESK_HOST_PROGRAM, VESK_CONTROLLER_TOOL).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/JsonCoding.h"
#include "domain/DeviceHello.h"
#include "test_support/Recorder.h"
#include "wire/ControllerWireEnvelope.h"

extern char **environ;

namespace vesk::host::testing {

using vesk::testing::Recorder;

// A program run as a child process: its standard output is recorded line by
// line, and its standard input is a pipe the test writes to.
class ChildProcess {
public:
  ChildProcess(std::vector<std::string> arguments, const std::filesystem::path &home,
               const std::vector<std::string> &moreEnvironment = {}) {
    int output[2];
    int input[2];
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> environment = {"HOME=" + home.string(),
                                            "XDG_DATA_HOME=" + (home / "data").string(),
                                            "XDG_CONFIG_HOME=" + (home / "config").string(),
                                            "PATH=/usr/bin:/bin"};
    // LeakSanitizer's suppressions of what system libraries keep reach the
    // program as they reach the test; the test's stricter AddressSanitizer
    // settings do not, since libxcb reads its strings past their end.
    if (const char *leaks = std::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    std::vector<char *> envp;
    for (auto &entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto &argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, arguments.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(input[0]);
    input_ = input[1];
    if (spawned != 0) {
      close(output[0]);
      throw std::runtime_error("spawn");
    }
    reader_ = std::thread([this, fd = output[0]] {
      std::string pending;
      char buffer[512];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          lines.add(pending.substr(0, end));
      }
      close(fd);
    });
  }

  ~ChildProcess() {
    if (::testing::Test::HasFailure())
      for (const auto &line : lines.values())
        std::cerr << "child: " << line << "\n";
    close(input_);
    if (pid_ > 0)
      stop(SIGINT);
    reader_.join();
  }

  // Sends `signal` and waits until the program has ended; its wait status.
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0; // reaped: the id may be reused
    return status;
  }

  // Waits at most `bound` for the program to end by itself; its wait status,
  // or none when it still runs (then it is left running).
  std::optional<int> waitForExit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0; // reaped: the id may be reused
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void writeLine(const std::string &line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The rest of the `nth` (from 1) line that starts with `prefix`.
  std::string waitForLine(const std::string &prefix, std::size_t nth = 1) {
    std::string found;
    lines.waitFor([&](const std::vector<std::string> &all) {
      std::size_t seen = 0;
      for (const auto &line : all) {
        if (line.starts_with(prefix) && ++seen == nth) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Whether a line holding every one of `parts` arrives.
  bool waitForLineContaining(const std::vector<std::string> &parts) {
    return lines.waitFor([&](const std::vector<std::string> &all) {
      for (const auto &line : all) {
        bool holdsAll = true;
        for (const auto &part : parts)
          holdsAll = holdsAll && line.find(part) != std::string::npos;
        if (holdsAll)
          return true;
      }
      return false;
    });
  }

  Recorder<std::string> lines;
  // The program's process id; 0 once it has been reaped.
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::thread reader_;
};

// The host program on loopback, without DNS-SD, on the simulated desktop
// unless told otherwise. Its session's runtime
// folder, where it serves reopen requests, is "runtime" in its home unless
// `moreEnvironment` names one (hosts that share one meet there when they
// share a data folder).
struct HostProcess : ChildProcess {
  enum class Desktop { simulated, thisComputers };

  explicit HostProcess(const std::filesystem::path &home, const std::vector<std::string> &moreEnvironment = {},
                       Desktop desktop = Desktop::simulated)
      : ChildProcess(arguments(desktop), home, withRuntimeFolder(home, moreEnvironment)) {}

  static std::vector<std::string> arguments(Desktop desktop) {
    std::vector<std::string> arguments = {VESK_HOST_PROGRAM, "--bind", "127.0.0.1", "--no-advertise"};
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

// The controller tool's printed envelopes, decoded.
inline std::vector<wire::ControllerWireEnvelope> envelopesOf(const std::vector<std::string> &lines) {
  std::vector<wire::ControllerWireEnvelope> envelopes;
  for (const auto &line : lines)
    if (line.starts_with("{"))
      if (auto envelope = json::decode<wire::ControllerWireEnvelope>(line))
        envelopes.push_back(std::move(*envelope));
  return envelopes;
}

// Waits for the first envelope after the first `skip` that holds `Case` and
// satisfies `accept`, at most `bound`; its body.
template <class Case>
std::optional<decltype(Case::body)> waitForPayload(ChildProcess &tool, std::size_t skip,
                                                   const std::function<bool(const decltype(Case::body) &)> &accept,
                                                   std::chrono::milliseconds bound = vesk::testing::eventBound) {
  std::optional<decltype(Case::body)> found;
  tool.lines.waitFor([&](const std::vector<std::string> &lines) {
    auto envelopes = envelopesOf(lines);
    for (std::size_t index = skip; index < envelopes.size(); ++index)
      if (const auto *payload = envelopes[index].payload.template get<Case>(); payload && accept(payload->body)) {
        found = payload->body;
        return true;
      }
    return false;
  }, bound);
  return found;
}

// The controller tool pairs with the host's code under `deviceID`, then
// comes back as that device once the listener takes device keys.
inline std::unique_ptr<ChildProcess> pairedControllerTool(HostProcess &host, const std::filesystem::path &home,
                                                   const std::string &deviceID, const std::string &deviceName) {
  std::string code = host.waitForLine("Pairing code: ");
  std::uint16_t port = portOf(host.waitForLine("Listening on port "));
  std::string store = (home / "tool").string();
  {
    ChildProcess tool({VESK_CONTROLLER_TOOL, "--store", store, "pair", "127.0.0.1", std::to_string(port), code,
                       deviceID, deviceName},
                      home);
    if (!tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}))
      return nullptr;
  }
  port = portOf(host.waitForLine("Listening on port ", 2));
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{VESK_CONTROLLER_TOOL, "--store", store, "connect", "127.0.0.1", std::to_string(port),
                               deviceID},
      home);
}

inline std::string payloadLine(wire::ControllerWirePayload payload) { return *json::encode(payload, json::Style::plain); }

// Sends one action as the controller tool `device` and waits for the result
// that follows it; none when none came.
inline std::optional<domain::ClientActionResult> sendAction(ChildProcess &device, domain::ClientAction action) {
  const std::size_t before = envelopesOf(device.lines.values()).size();
  device.writeLine(payloadLine(wire::ControllerWirePayload::ClientAction{std::move(action)}));
  return waitForPayload<wire::ControllerWirePayload::ClientActionResult>(device, before,
                                                                         [](const auto &) { return true; });
}

} // namespace vesk::host::testing
