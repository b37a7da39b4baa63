#pragma once

// A stand-in for Claude Code's side of the hooks: it reads the settings file
// as written and runs each command registered for an event the way Claude
// Code does, through `sh -c` with the event's JSON on standard input.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::clients::claude::testing {

struct FakeClaudeCodeHookRun {
  std::string command;
  // The exit code, or the signal number; -1 when the command could not be
  // run or waited for, with the reason in brackets in errorOutput. (No
  // test framework here: the benchmarks link this library too.)
  int status = -1;
  std::string output;
  std::string errorOutput;
};

class FakeClaudeCode {
public:
  explicit FakeClaudeCode(std::filesystem::path settings) : settings_(std::move(settings)) {}

  // The "command" of every {"type": "command"} hook registered for
  // `event`, in file order; empty when the file or the event is missing.
  std::vector<std::string> commandsFor(std::string_view event) const;

  // Runs every command registered for `event`, one after the other, each
  // waited for, with `eventJSON` on its standard input.
  std::vector<FakeClaudeCodeHookRun> fire(std::string_view event, std::string_view eventJSON) const;

private:
  std::filesystem::path settings_;
};

} // namespace vesk::clients::claude::testing
