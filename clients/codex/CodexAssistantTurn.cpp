/*
 * Builds the preview of a thread's latest turn by walking its session log backward from the end. A
 * visitor collects assistant messages newest first, notes the completion time, and stops at the
 * first task_started line it meets, since that one opens the last turn. The selector then prefers
 * a final answer to the commentaries. The overload taking a path opens and measures the file, then
 * hands over to the one that reads.
 */
#include "clients/codex/CodexAssistantTurn.h"

#include "core/DateFormat.h"
#include "core/JsonCoding.h"
#include "core/RegularExpression.h"
#include "core/Unicode.h"

namespace vesk::clients {

// Takes the whole line, not its payload. A missing or unparseable timestamp gives no date rather
// than an error, so a turn can still be shown without its times.
std::optional<core::Date> codexSessionTimestamp(const json::Value &line) {
  auto text = codexSessionLogString(line, "timestamp");
  if (!text)
    return std::nullopt;
  // Takes the form with fractional seconds and the form without.
  auto date = core::parseInternetDateTime(*text);
  if (!date)
    return std::nullopt;
  return *date;
}

namespace {

// "\b" after the tag's name: "<oai-mem-citation-x" or "<oai-mem-citations"
// is another element. Dot-all lets the element run across line breaks, and
// ICU matches iteratively where std::regex would recurse on long text.
const core::RegularExpression *citationPattern() {
  // Compiled once, on the first call. The lazy middle stops at the first closing tag, so text
  // standing between two citations survives.
  static const auto pattern = core::RegularExpression::make("<oai-mem-citation\\b[^>]*>.*?</oai-mem-citation>",
                                                            {.dotMatchesLineSeparators = true});
  return pattern ? &*pattern : nullptr;
}

} // namespace

std::string codexAssistantMessageText(const json::Value &content) {
  std::string joined;
  bool first = true;
  for (const auto &item : content) {
    if (!item.is_object() || codexSessionLogString(item, "type") != std::optional<std::string>("output_text"))
      continue;
    auto text = codexSessionLogString(item, "text");
    if (!text)
      continue;
    // The flag decides on the separator, not whether `joined` is empty: "" followed by "x" still
    // gets its line feed.
    if (!first)
      joined += '\n';
    joined += *text;
    first = false;
  }
  if (joined.find("<oai-mem-citation") != std::string::npos) {
    const auto *pattern = citationPattern();
    auto stripped = pattern ? pattern->replacingAll(joined, "") : core::Unexpected(core::RegularExpressionError(
                                                                      core::RegularExpressionFailure::invalidPattern));
    // Text whose citations cannot be told apart is not shown half-stripped.
    if (!stripped)
      return {};
    joined = std::move(*stripped);
  }
  // Trimming comes after stripping, so blanks left around a removed citation go too. A message
  // that was only a citation ends up empty, and the visitor drops it.
  return core::unicode::trimmed(joined);
}

std::optional<std::string> codexSelectAssistantText(const std::vector<CodexAssistantMessage> &newestFirst) {
  for (const auto &message : newestFirst)
    if (message.phase == "final_answer")
      return message.text;
  std::string joined;
  for (auto message = newestFirst.rbegin(); message != newestFirst.rend(); ++message) {
    if (message->phase != "commentary")
      continue;
    if (!joined.empty())
      joined += "\n\n";
    joined += message->text;
  }
  if (joined.empty())
    return std::nullopt;
  return joined;
}

CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>
codexLatestAssistantTurn(CodexSessionLogSource &source, std::uint64_t end, CodexSessionLogReading reading) {
  std::optional<core::Date> completedAt;
  bool sawUser = false;
  std::vector<CodexAssistantMessage> all;
  std::vector<CodexAssistantMessage> afterLastUser;
  std::optional<CodexAssistantTurnSnapshot> started;

  auto visit = [&](std::string_view text) {
    auto line = decodeCodexSessionLogLine(text);
    if (!line)
      return true;
    const json::Value &payload = *line->payload;
    if (line->type == "event_msg" && line->payloadType == "task_complete") {
      // Lines arrive newest first, so the first date that parses is kept. An unparseable one
      // leaves this empty, and an older completion in the same turn may still fill it.
      if (!completedAt)
        completedAt = codexSessionTimestamp(*line->root);
    } else if (line->type == "event_msg" && line->payloadType == "task_started") {
      // Uses `all`, not `afterLastUser`: once the start is known it bounds the turn, and a user
      // message sent midway must not hide the answers before it.
      started = CodexAssistantTurnSnapshot{codexSelectAssistantText(all), codexSessionTimestamp(*line->root),
                                           completedAt};
      return false;
    } else if (line->type == "response_item" && line->payloadType == "message") {
      auto role = codexSessionLogString(payload, "role");
      if (role == std::optional<std::string>("user")) {
        sawUser = true;
      } else if (role == std::optional<std::string>("assistant")) {
        auto phase = codexSessionLogString(payload, "phase");
        auto content = payload.find("content");
        if (!phase || (*phase != "commentary" && *phase != "final_answer") || content == payload.end() ||
            !content->is_array())
          return true;
        std::string shown = codexAssistantMessageText(*content);
        if (shown.empty())
          return true;
        CodexAssistantMessage message{std::move(*phase), std::move(shown)};
        // While no user message has been met, this message is newer than the last one. It is
        // copied here because the next step moves it away.
        if (!sawUser)
          afterLastUser.push_back(message);
        all.push_back(std::move(message));
      }
    }
    return true;
  };
  auto read = readCodexSessionLogBackward(source, end, reading, visit);
  if (!read)
    return core::Unexpected(std::move(read).error());
  if (started)
    return started;
  // No start was found in what was read, so the last user message bounds the turn instead. With no
  // text after it there is no snapshot at all, even if a completion time was seen.
  auto text = codexSelectAssistantText(afterLastUser);
  if (!text)
    return std::optional<CodexAssistantTurnSnapshot>();
  return std::optional<CodexAssistantTurnSnapshot>(CodexAssistantTurnSnapshot{std::move(text), std::nullopt, completedAt});
}

CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>
codexLatestAssistantTurn(const std::filesystem::path &path, CodexSessionLogReading reading) {
  auto source = openCodexSessionLog(path);
  if (!source)
    return core::Unexpected(std::move(source).error());
  // The size is taken once and becomes the fixed end from which the backward read sets out.
  auto size = (*source)->size();
  if (!size)
    return core::Unexpected(std::move(size).error());
  return codexLatestAssistantTurn(**source, *size, std::move(reading));
}

} // namespace vesk::clients
