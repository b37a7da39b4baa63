/*
 * Makes session records and stores them as files for tests. claudeSessionRecord() fills a record,
 * claudeSessionRecordText() turns it into JSON, padded to a given size if wanted, and
 * writeClaudeTestFile() puts the bytes on disk.
 */
#include "clients/claude/testing/ClaudeSessionFiles.h"

#include <fstream>
#include <stdexcept>

#include "core/JsonCoding.h"

namespace vesk::clients::claude::testing {

void writeClaudeTestFile(const std::filesystem::path &path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, since writing to an unopened stream leaves it failed.
  if (!file)
    throw std::runtime_error("cannot write " + path.string());
}

ClaudeDesktopSessionRecord claudeSessionRecord(std::string sessionID, double lastActivityMilliseconds,
                                               std::optional<std::string> cliSessionID) {
  ClaudeDesktopSessionRecord record;
  record.sessionId = std::move(sessionID);
  record.cliSessionId = std::move(cliSessionID);
  record.cwd = "/Users/me/project";
  record.lastActivityAt = core::dateFromMillisecondsSince1970(lastActivityMilliseconds);
  return record;
}

std::string claudeSessionRecordText(const ClaudeDesktopSessionRecord &record) {
  auto text = json::encode(record, json::Style::plain);
  if (!text)
    throw std::runtime_error("cannot encode a session record");
  return *text;
}

std::string claudeSessionRecordText(const ClaudeDesktopSessionRecord &record, std::size_t totalBytes) {
  std::string text = claudeSessionRecordText(record);
  // "{…}" becomes "{…,"padding":"xxx…"}".
  const std::string opening = ",\"padding\":\"";
  // Losing the final brace takes 1 byte, the opening adds 12 and the closing quote and brace add
  // 2, hence the size plus 13. A 100-byte record with totalBytes 120 has fixed = 113 and gets 7
  // x's: 99 + 12 + 7 + 2 = 120.
  const std::size_t fixed = text.size() + opening.size() + 1;
  if (totalBytes < fixed)
    throw std::runtime_error("a padded record needs more bytes");
  text.pop_back();
  text += opening;
  text.append(totalBytes - fixed, 'x');
  text += "\"}";
  return text;
}

} // namespace vesk::clients::claude::testing
