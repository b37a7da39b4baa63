/*
 * Ranks a made entry by the group order the input gives as settings, then reads the input as a
 * header row and builds a transcript path from the workspace folder found there. Text that does
 * not read is passed over; a broken bound traps.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/cursor/CursorComposerHeaderIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::clients;
  using vesk::domain::ClientValue;
  std::string text(reinterpret_cast<const char *>(data), size);
  // The same text as the sidebar settings and as a task header.
  if (auto ordering = CursorComposerHeaderIndex::sidebarOrdering(text)) {
    CursorComposerHeaderIndex::Entry entry;
    entry.id = "c";
    entry.workspaceID = "w";
    entry.trackedRepositories = {text};
    // A rank equal to the section count passes: with three sections, 3 is accepted and 4 traps.
    if (CursorComposerHeaderIndex::sidebarGroupRank(entry, ordering->groupBy, ordering->sectionOrder) >
        ordering->sectionOrder.size())
      __builtin_trap();
  }
  vesk::automation::SQLiteRow row;
  // A second byte of 0 gives recency -128, yet the entry's must not be negative.
  row.values = {{"composerId", ClientValue::string("c")},
                {"workspaceId", ClientValue::string("w")},
                {"createdAt", ClientValue::number(1)},
                {"lastUpdatedAt", ClientValue::number(size == 0 ? 0.0 : data[0])},
                {"recency", ClientValue::number(size < 2 ? 0.0 : data[1] - 128.0)},
                {"value", ClientValue::string(text)}};
  auto read = CursorComposerHeaderIndex::readHeaderRow(row);
  if (read && *read) {
    const auto &entry = (*read)->entry;
    if (entry.id != "c" || entry.recency < 0 || entry.timestamp < 1 || entry.title.empty() || entry.subtitle.empty())
      __builtin_trap();
    auto folder = CursorComposerHeaderIndex::projectFolderName(entry.workspaceID, (*read)->workspaceFolderPath);
    CursorComposerHeaderIndex index("/nonexistent/state.vscdb", "/nonexistent/projects");
    // Normalising resolves any ".." first, so a path climbing out of the projects directory fails
    // the prefix test.
    if (auto path = index.transcriptURL(entry.id, entry.workspaceID, (*read)->workspaceFolderPath)) {
      if (path->lexically_normal().string().rfind("/nonexistent/projects/", 0) != 0 || folder.empty())
        __builtin_trap();
    }
  }
  return 0;
}
