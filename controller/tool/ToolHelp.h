#pragma once

// What "vesk-nimbo-controller --help" prints: every command with an example
// of its use, the options, and every payload a controller sends with an
// example line and what the host answers to it. The examples are meant to
// be pasted as they stand; the tool's tests send each one to a real host.

#include <array>
#include <cstdio>
#include <string_view>

namespace vesk::controller {

struct ToolCommandHelp {
  std::string_view usage;
  std::string_view summary;
  std::string_view example;
};

struct ToolPayloadHelp {
  std::string_view type;
  std::string_view summary;
  std::string_view example; // one JSON line
  std::string_view answer;  // the payload type the host answers with, or "none"
};

extern const std::array<ToolCommandHelp, 4> toolCommands;
extern const std::array<ToolPayloadHelp, 11> toolPayloads;

void printToolHelp(std::FILE *out);

} // namespace vesk::controller
