/*
 * Builds the JSON, SQL and log texts of a Cursor home and writes them below one folder. The text
 * functions touch no file and can be joined freely; a task row goes from `CursorHeaderRow` through
 * `headerRowSQL` into the script that `writeRegistry` hands to `execute`. `CursorHome` keeps
 * nothing but its folder's path, and `execute` opens and closes a connection of its own, so calls
 * share their state through the disk. The schema must be in the database before rows or items are
 * inserted.
 */
#include "clients/cursor/testing/CursorFixtures.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vesk::clients::cursor::testing {

namespace {

// A quote inside the text is doubled, which is SQL's own escape: it's becomes 'it''s'.
std::string sqlText(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

} // namespace

std::string jsonText(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\n':
      quoted += "\\n";
      break;
    default:
      // The cast matters where char is signed: the bytes of a UTF-8 character beyond ASCII would
      // be negative, pass as below 0x20 and be escaped one by one. With it they are copied
      // unchanged.
      if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        quoted += escaped;
      } else {
        quoted += c;
      }
    }
  }
  return quoted + "\"";
}

// `members` goes in as it stands, so its values must already be JSON. The comma depends on it,
// because a trailing one would make the header invalid.
std::string agentHeader(std::string_view composerID, std::string_view members) {
  std::string header = "{\"composerId\":" + jsonText(composerID) + ",\"unifiedMode\":\"agent\"";
  if (!members.empty())
    header += "," + std::string(members);
  return header + "}";
}

std::vector<CursorHeaderRow> namedTasks(int count) {
  std::vector<CursorHeaderRow> rows;
  for (int index = 0; index < count; ++index) {
    std::string id = "t" + std::to_string(index);
    // The times are equal in all rows, so recency alone gives the order: 100 for "t0", 99 for "t1"
    // and so on down.
    CursorHeaderRow row(id, "w1", 1'700'000'000'000, 1'700'000'100'000, 100 - index);
    row.header = agentHeader(id, "\"name\":\"Task " + std::to_string(index) + "\"");
    rows.push_back(row);
  }
  return rows;
}

// An item written again under its key replaces the old one, while a second row with the same
// composerId fails. The tables are created unconditionally, so running this twice on one database
// fails too.
std::string cursorStateSchemaSQL() {
  return "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
         "CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY, workspaceId TEXT, createdAt INTEGER,"
         " lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, recency INTEGER,"
         " checkpointAt INTEGER, value TEXT);";
}

std::string headerRowSQL(const CursorHeaderRow &row) {
  auto header = row.header.empty() ? agentHeader(row.composerID) : row.header;
  // The values are matched to columns by position, so their order must follow the CREATE TABLE in
  // `cursorStateSchemaSQL`; checkpointAt is a fixed 0.
  return "INSERT INTO composerHeaders VALUES (" + sqlText(row.composerID) + "," + sqlText(row.workspaceID) + "," +
         std::to_string(row.createdAt) + "," + std::to_string(row.lastUpdatedAt) + "," +
         (row.isArchived ? "1" : "0") + "," + (row.isSubagent ? "1" : "0") + "," + std::to_string(row.recency) +
         ",0," + sqlText(header) + ");";
}

std::string itemSQL(std::string_view key, std::string_view value) {
  return "INSERT INTO ItemTable VALUES (" + sqlText(key) + "," + sqlText(value) + ");";
}

std::string sidebarSettingsSQL(std::string_view groupBy, std::string_view sortAgentsBy,
                               std::string_view sectionOrderByGroupBy) {
  // The first two settings are quoted as JSON strings, but `sectionOrderByGroupBy` is inserted raw
  // and must itself be a JSON value, such as {}.
  return itemSQL("cursor/glassSidebarSettings",
                 "{\"groupBy\":" + jsonText(groupBy) + ",\"sortAgentsBy\":" + jsonText(sortAgentsBy) +
                     ",\"sectionOrderByGroupBy\":" + std::string(sectionOrderByGroupBy) + "}");
}

std::string wakelockAcquiredLine(std::string_view time, std::string_view wakelockID, std::string_view composerID,
                                 std::string_view reason) {
  return std::string(time) + " [info] [ComposerWakelockManager] Acquired wakelock id=" + std::string(wakelockID) +
         " reason=\"" + std::string(reason) + "\" composerId=" + std::string(composerID) + "\n";
}

std::string wakelockReleasedLine(std::string_view time, std::string_view wakelockID, std::string_view composerID,
                                 std::string_view reason) {
  // heldMs is a fixed 12, whatever time lies between the acquired line and this one.
  return std::string(time) + " [info] [ComposerWakelockManager] Released wakelock id=" + std::string(wakelockID) +
         " reason=\"" + std::string(reason) + "\" composerId=" + std::string(composerID) + " heldMs=12\n";
}

std::string turnEndedRecord(std::string_view status) {
  // The newline ends the record's line, so records can be concatenated or appended to a transcript
  // as they are.
  return "{\"type\":\"turn_ended\",\"status\":" + jsonText(status) + "}\n";
}

std::string assistantTextRecord(std::string_view text) {
  // `jsonText` escapes line breaks in the message, which keeps the record on one line.
  return "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":" + jsonText(text) +
         "}]}}\n";
}

CursorHome::CursorHome(std::filesystem::path home) : home_(std::move(home)) {}

std::filesystem::path CursorHome::database() const {
  return home_ / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
}

std::filesystem::path CursorHome::projectsRoot() const { return home_ / ".cursor/projects"; }

std::filesystem::path CursorHome::logsRoot() const { return home_ / "Library/Application Support/Cursor/logs"; }

void CursorHome::execute(const std::string &sql) const {
  std::filesystem::create_directories(database().parent_path());
  sqlite3 *handle = nullptr;
  if (sqlite3_open(database().c_str(), &handle) != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails, and it must be closed; closing a null
    // one does nothing.
    sqlite3_close(handle);
    throw std::runtime_error("the Cursor state database could not be opened");
  }
  char *message = nullptr;
  int status = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied before it is freed, and is null when the script succeeded.
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(handle);
  if (status != SQLITE_OK)
    throw std::runtime_error("SQLite: " + text);
}

void CursorHome::writeRegistry(const std::vector<CursorHeaderRow> &rows) const {
  // The rows share one transaction, which spares a commit per row. If one fails, closing the
  // connection rolls them all back, but the schema and settings, which ran before BEGIN, stay.
  std::string sql = cursorStateSchemaSQL() + sidebarSettingsSQL() + "BEGIN;";
  for (const auto &row : rows)
    sql += headerRowSQL(row);
  execute(sql + "COMMIT;");
}

std::filesystem::path CursorHome::transcript(std::string_view projectFolder, std::string_view composerID) const {
  return projectsRoot() / projectFolder / "agent-transcripts" / composerID / (std::string(composerID) + ".jsonl");
}

std::filesystem::path CursorHome::writeTranscript(std::string_view projectFolder, std::string_view composerID,
                                                  std::string_view contents) const {
  auto path = transcript(projectFolder, composerID);
  writeWholeFile(path, contents);
  return path;
}

std::filesystem::path CursorHome::rendererLog(std::string_view folder) const {
  return logsRoot() / folder / "window1" / "renderer.log";
}

void appendToFile(const std::filesystem::path &path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeWholeFile(const std::filesystem::path &path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace vesk::clients::cursor::testing
