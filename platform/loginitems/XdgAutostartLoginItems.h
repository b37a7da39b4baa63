#pragma once

// The login item as a desktop's autostart entry: the file
// "$XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop" ("~/.config"
// without the variable), a Desktop Entry that runs the host's program.
// Desktops start every such entry at login unless it says "Hidden=true".
// There is no approval step and no settings pane to open.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loginitems/LoginItemService.h"

namespace vesk::platform {

// What the host reads back of an autostart entry.
struct AutostartEntry {
  // The values of the "[Desktop Entry]" group, string escapes undone.
  std::optional<std::string> name;
  // The command line of "Exec": its arguments, quoting and "%%" undone.
  std::optional<std::vector<std::string>> exec;
  bool hidden = false;
};

// Reads an entry's text, line by line; keys outside "[Desktop Entry]" and
// lines that are no "key=value" are passed over. The text is at most
// maximumAutostartEntryBytes (the caller's read is bounded).
AutostartEntry readAutostartEntry(std::string_view text);
// An entry of ours is a few hundred bytes; a larger file is read no further.
inline constexpr std::size_t maximumAutostartEntryBytes = 64 * 1024;

// The entry that starts `program`: its "Exec" is the path in double quotes
// ('"', '`', '$' and '\' escaped), "%" doubled, then written with the
// string escapes. None when the path or the name holds a line break, which
// no entry can carry.
std::optional<std::string> autostartEntryText(std::string_view displayName, const std::filesystem::path &program);

// The running program's absolute path ("/proc/self/exe"); none when the
// system cannot say.
std::optional<std::filesystem::path> runningProgramPath();

class XdgAutostartLoginItems final : public LoginItemService {
public:
  using ProgramPath = std::function<std::optional<std::filesystem::path>()>;

  XdgAutostartLoginItems(std::string bundleIdentifier, std::string displayName,
                         ProgramPath programPath = runningProgramPath);

  // Where the entry goes, read from the environment on every call.
  std::filesystem::path entryPath() const;

  // notFound without the program's path; enabled when the entry exists and
  // does not say "Hidden=true"; notRegistered otherwise.
  LoginItemStatus status() const override;
  // Writes the entry atomically, creating the autostart folder.
  core::Expected<void, FileError> registerItem() override;
  // Deletes the entry; a missing one is no failure.
  core::Expected<void, FileError> unregisterItem() override;
  // Desktops have no common pane for autostart entries: nothing happens.
  void openSettings() override {}

private:
  std::string bundleIdentifier_;
  std::string displayName_;
  ProgramPath programPath_;
};

} // namespace vesk::platform
