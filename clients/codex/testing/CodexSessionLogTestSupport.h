/*
 * The line builders join strings into one JSON object each, without a line end. joinedLines adds
 * the ends, and the text then goes to disk through writeText or into a CountingSessionLog, which
 * serves it from memory. Events all pass through eventLine, while response items are written out
 * whole and carry no timestamp.
 */
#pragma once

// Lines of session logs as the runtime writes them, for the tests of the
// readers and the observer.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/codex/CodexSessionLog.h"

namespace vesk::clients::codex::testing {

// Nothing is escaped, so the text must already be valid inside a JSON string; a bare quote or
// backslash would break the line.
inline std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// The payload is inserted as raw JSON, and an empty timestamp leaves the key out altogether.
inline std::string eventLine(const std::string &payload, const std::string &timestamp = "") {
  std::string stamp = timestamp.empty() ? "" : R"("timestamp":")" + timestamp + R"(",)";
  return "{" + stamp + R"("type":"event_msg","payload":)" + payload + "}";
}
inline std::string taskStarted(const std::string &turn = "", const std::string &timestamp = "") {
  return eventLine(R"({"type":"task_started")" + (turn.empty() ? "" : R"(,"turn_id":)" + quoted(turn)) + "}",
                   timestamp);
}
// Extra is raw JSON placed after the other members, so it must begin with its own comma, as in
// ,"key":1.
inline std::string taskComplete(const std::string &turn = "", const std::string &extra = "",
                                const std::string &timestamp = "") {
  return eventLine(R"({"type":"task_complete")" + (turn.empty() ? "" : R"(,"turn_id":)" + quoted(turn)) + extra + "}",
                   timestamp);
}
inline std::string turnAborted(const std::string &turn, const std::string &reason) {
  return eventLine(R"({"type":"turn_aborted")" + (turn.empty() ? "" : R"(,"turn_id":)" + quoted(turn)) +
                   (reason.empty() ? "" : R"(,"reason":)" + quoted(reason)) + "}");
}
inline std::string errorEvent() { return eventLine(R"({"type":"error","message":"boom"})"); }
inline std::string functionCall(const std::string &name, const std::string &call) {
  return R"({"type":"response_item","payload":{"type":"function_call","name":)" + quoted(name) +
         R"(,"call_id":)" + quoted(call) + R"(,"arguments":"{}"}})";
}
// Pass the same call id as to functionCall to make the two lines a pair.
inline std::string functionOutput(const std::string &call) {
  return R"({"type":"response_item","payload":{"type":"function_call_output","call_id":)" + quoted(call) +
         R"(,"output":"ok"}})";
}
// Takes raw array items, such as outputText results joined by commas; an empty string gives an
// empty content array.
inline std::string assistantMessage(const std::string &phase, const std::string &contentItems) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":)" + quoted(phase) +
         R"(,"content":[)" + contentItems + "]}}";
}
inline std::string outputText(const std::string &text) {
  return R"({"type":"output_text","text":)" + quoted(text) + "}";
}
inline std::string userMessage(const std::string &text = "hello") {
  return R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
         quoted(text) + "}]}}";
}

// The last line gets its end too. To imitate a line still being written, append its text without
// one.
inline std::string joinedLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto &line : lines)
    out += line + "\n";
  return out;
}

// Replaces the file unless append is set, and creates missing parent folders. The stream closes on
// return, so a reader opened afterwards sees the whole text.
inline void writeText(const std::filesystem::path &path, const std::string &text, bool append = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// A log held in memory that counts what is read of it.
class CountingSessionLog : public CodexSessionLogSource {
public:
  explicit CountingSessionLog(std::string text) : text_(std::move(text)) {}
  CodexSessionLogResult<std::uint64_t> size() override { return text_.size(); }
  CodexSessionLogResult<void> read(std::uint64_t offset, char *into, std::size_t length) override {
    // A read is all or nothing: of ten bytes, two from offset 8 succeed and three fail. Failed
    // reads leave the buffer and both counters untouched.
    if (failReads || offset + length > text_.size())
      return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::readFailed, 5));
    bytesRead += length;
    ++reads;
    std::memcpy(into, text_.data() + offset, length);
    return {};
  }
  std::uint64_t bytesRead = 0;
  std::size_t reads = 0;
  bool failReads = false;

private:
  std::string text_;
};

} // namespace vesk::clients::codex::testing
