#pragma once

// The parts of the Claude state snapshot computed from the session records
// and from what Claude Desktop's composer shows: the model and permission
// catalogues, the ids of the composer's model and effort titles, and the
// service status. Pure functions, but for the installation read, which
// touches the disk and so runs on a file queue, never on the main executor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeDesktopValueTypes.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/ClaudeStateSnapshot.h"

namespace vesk::clients {

// What the status says of Claude Desktop's installation, read from disk.
struct ClaudeDesktopInstallation {
  bool isInstalled = false;
  // The bundle's "CFBundleShortVersionString" when it is a string.
  std::optional<std::string> desktopVersion;
  // The newest entry of Claude Desktop's Claude Code runtime folder.
  std::optional<std::string> runtimeVersion;
  friend bool operator==(const ClaudeDesktopInstallation &, const ClaudeDesktopInstallation &) = default;
};

struct ClaudeStateSnapshotBuilders {
  static constexpr std::string_view modelDescription = "Claude Desktop model";
  static constexpr std::string_view permissionDescription = "Claude Desktop permission mode";

  // "Alpha 2.5 · fast" gives "claude-alpha-2-5": the text before the first
  // middle dot, lower-cased, each run outside [a-z0-9.] one hyphen, each
  // full stop a hyphen, hyphens trimmed, "claude-" in front unless there.
  // None when nothing is left.
  static std::optional<std::string> modelSlug(std::string_view title);
  // The first of "low", "medium", "high" and "max" that the lower-cased
  // title contains, else the lower-cased title trimmed.
  static std::string reasoningEffortID(std::string_view title);
  // "claude-alpha-2-5" gives "Alpha 2.5".
  static std::string modelDisplayName(std::string_view modelID);
  // The composer's models (else the records'), with the efforts of both.
  static std::vector<domain::AgentModelDescriptor>
  modelCatalog(const std::vector<ClaudeDesktopSessionRecord> &records,
               const std::optional<ClaudeDesktopComposerState> &composerState);
  // The permission modes of the composer and the records that have a title.
  static std::vector<domain::AgentPermissionDescriptor>
  permissionCatalog(const std::vector<ClaudeDesktopSessionRecord> &records,
                    const std::optional<ClaudeDesktopComposerState> &composerState);

  // Reads the bundle's information dictionary (XML or binary) and lists
  // "Library/Application Support/Claude/claude-code" under `home`; none of
  // it when `bundleURL` is none. Touches the disk: never on the main
  // executor.
  static ClaudeDesktopInstallation readInstallation(const std::optional<std::filesystem::path> &bundleURL,
                                                    const std::filesystem::path &home);
  // The status of the installation, the trust and the number of sessions.
  static domain::ClaudeServiceStatus serviceStatus(const ClaudeDesktopInstallation &installation, bool trusted,
                                                   std::int64_t sessionCount);

  // Names compared with runs of digits by their value and other bytes by
  // their code, so "2.0.10" follows "2.0.9".
  static bool numericOrderBefore(std::string_view a, std::string_view b);
};

} // namespace vesk::clients
