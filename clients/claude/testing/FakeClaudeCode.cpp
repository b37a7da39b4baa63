/*
 * Runs the hook commands of a settings file as real child processes. fire() asks commandsFor() for
 * the commands of an event, starts each one in a shell with three pipes, and lets exchange() feed
 * it the event and gather its output before the exit status is taken. Commands run one after the
 * other, and one that cannot be started still yields a run, so the results line up with the
 * commands.
 */
#include "clients/claude/testing/FakeClaudeCode.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "automation/ChildProcess.h"
#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/Recorder.h"

namespace vesk::clients::claude::testing {

namespace {

// Writes `input` to the child, closes its input, and collects both outputs
// until the child closes them.
void exchange(automation::UniqueFd input, std::string_view bytes, automation::UniqueFd output,
              automation::UniqueFd errorOutput, FakeClaudeCodeHookRun &run) {
  // A pipe may take only part of the bytes, so the loop drops what was written and goes on with
  // the rest.
  while (!bytes.empty()) {
    ssize_t written = automation::writeWithoutSigpipe(input.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break; // the command does not read its input: so be it
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Closing the write end gives the child its end of input; a command that reads to the end would
  // otherwise wait forever.
  input.reset();
  std::array<pollfd, 2> fds{pollfd{output.get(), POLLIN, 0}, pollfd{errorOutput.get(), POLLIN, 0}};
  std::array<std::string *, 2> into{&run.output, &run.errorOutput};
  int open = 2;
  // The bound applies to each wait for output, not to the whole run, so a command that keeps
  // writing can take longer.
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(vesk::testing::eventBound);
  while (open > 0) {
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(bound.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      run.errorOutput += "[the hook command neither wrote nor closed its output in time]";
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event rather than POLLIN alone, because a closed pipe may report just a
      // hang-up; the read below then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop. The UniqueFd still owns the real descriptor and closes it.
        fds[i].fd = -1;
        --open;
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
}

} // namespace

std::vector<std::string> FakeClaudeCode::commandsFor(std::string_view event) const {
  std::vector<std::string> commands;
  // Read anew on each call, so hooks installed after this object was made are found.
  auto document = json::parse(vesk::testing::readWholeFile(settings_));
  if (!document || !document->is_object())
    return commands;
  auto hooks = document->find("hooks");
  if (hooks == document->end() || !hooks->is_object())
    return commands;
  auto entries = hooks->find(std::string(event));
  if (entries == hooks->end() || !entries->is_array())
    return commands;
  for (const auto &entry : *entries) {
    // Expects {"hooks": {event: [{"hooks": [{"type": "command", "command": "..."}]}]}}. Entries of
    // another shape are passed over without ending the search, and an entry's other members are
    // not looked at.
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array())
      continue;
    for (const auto &hook : entry["hooks"]) {
      if (hook.is_object() && hook.value("type", "") == "command" && hook.contains("command") &&
          hook["command"].is_string())
        commands.push_back(hook["command"].get<std::string>());
    }
  }
  return commands;
}

std::vector<FakeClaudeCodeHookRun> FakeClaudeCode::fire(std::string_view event, std::string_view eventJSON) const {
  std::vector<FakeClaudeCodeHookRun> runs;
  for (auto &command : commandsFor(event)) {
    FakeClaudeCodeHookRun run;
    run.command = command;
    auto input = automation::makePipe();
    auto output = automation::makePipe();
    auto errorOutput = automation::makePipe();
    if (!input || !output || !errorOutput) {
      run.errorOutput = "[no pipes for the hook command]";
      runs.push_back(std::move(run));
      continue;
    }
    automation::ChildLaunch launch;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", command};
    // An unset variable is left out, as getenv then returns null, which cannot become a string.
    for (const char *name : {"PATH", "HOME"})
      if (const char *value = std::getenv(name))
        launch.environment[name] = value;
    launch.standardInput = input->readEnd.get();
    launch.standardOutput = output->writeEnd.get();
    launch.standardError = errorOutput->writeEnd.get();
    auto child = automation::launchChild(launch);
    if (!child) {
      run.errorOutput = "[the hook command did not start: " + child.error().detail + "]";
      runs.push_back(std::move(run));
      continue;
    }
    // The parent has to drop its copies of the child's ends. While it held a write end, the output
    // pipes would never report their end and exchange() would run into its time bound.
    input->readEnd.reset();
    output->writeEnd.reset();
    errorOutput->writeEnd.reset();
    exchange(std::move(input->writeEnd), eventJSON, std::move(output->readEnd),
             std::move(errorOutput->readEnd), run);
    pollfd exited{child->exitDescriptor.get(), POLLIN, 0};
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(vesk::testing::eventBound);
    while (::poll(&exited, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
    }
    // Stays -1 when no exit status is available, for example because the wait above timed out.
    run.status = automation::endedStatus(child->exitDescriptor.get()).value_or(-1);
    automation::reap(child->pid);
    runs.push_back(std::move(run));
  }
  return runs;
}

} // namespace vesk::clients::claude::testing
