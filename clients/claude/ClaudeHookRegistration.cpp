/*
 * Adds the host's command to Claude Code's settings and prepares the script and event folder it
 * depends on. registerClaudeHook drives the settings side: it makes the folder, reads the file,
 * merges, reads again and writes the whole new text, while mergeClaudeHookRegistration works on
 * bytes alone and touches no file. An empty optional has two meanings along that path: no file on
 * the way in, nothing to write on the way out. An existing registration is found by comparing
 * command strings, so a caller must pass the same spelling at every run.
 */
#include "clients/claude/ClaudeHookRegistration.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/ShellQuoting.h"
#include "core/JsonCoding.h"
#include "platform/files/Files.h"

namespace vesk::clients {

namespace {

// `number` is the errno behind the failure; it stays 0 when a rule of this code, not a system
// call, refused the input.
core::Unexpected<ClaudeHookError> hookFailure(ClaudeHookFailure failure, std::string detail,
                                              int number = 0) {
  return core::Unexpected(ClaudeHookError(failure, std::move(detail), number));
}

// Swaps the platform's kind of error for the caller's and keeps its message and errno, so the
// cause is still readable.
core::Unexpected<ClaudeHookError> passedOn(ClaudeHookFailure failure, const platform::FileError &error) {
  return hookFailure(failure, error.message(), error.errorNumber);
}

// Whether `entries` (an event's array) holds an entry that runs `command`.
bool holdsCommand(const json::Value &entries, std::string_view command) {
  for (const auto &entry : entries) {
    if (!entry.is_object())
      continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array())
      continue;
    // One hook that is not an object disqualifies its whole entry, even after a match: [1,
    // {"command": ours}] gives allObjects false, and the merge then appends a separate entry.
    bool allObjects = true;
    bool found = false;
    for (const auto &hook : *hooks) {
      if (!hook.is_object()) {
        allObjects = false;
        break;
      }
      auto named = hook.find("command");
      if (named != hook.end() && named->is_string() && named->get_ref<const std::string &>() == command)
        found = true;
    }
    if (allObjects && found)
      return true;
  }
  return false;
}

// The settings file's bytes, or none when there is no file.
ClaudeHookResult<std::optional<std::string>> readSettings(const std::filesystem::path &path) {
  auto bytes = platform::readFile(path, maximumClaudeSettingsBytes);
  if (bytes)
    return std::optional<std::string>(std::move(*bytes));
  // A missing file becomes an empty optional, not an empty string: the merge starts from {} for
  // the first but refuses the second as invalid JSON.
  switch (bytes.error().kind) {
  case platform::FileFailure::notFound:
    return std::optional<std::string>();
  case platform::FileFailure::tooLarge:
    return passedOn(ClaudeHookFailure::settingsTooLarge, bytes.error());
  default:
    return passedOn(ClaudeHookFailure::settingsUnreadable, bytes.error());
  }
}

ClaudeHookResult<std::optional<std::string>> merged(const std::optional<std::string> &settings,
                                                    std::string_view command) {
  // The view passed on borrows the bytes of `settings`, which outlive the call.
  if (!settings)
    return mergeClaudeHookRegistration(std::nullopt, command);
  return mergeClaudeHookRegistration(std::string_view(*settings), command);
}

} // namespace

std::string claudeHookScriptText(const std::filesystem::path &eventFolder) {
  std::string folder = eventFolder.string();
  // The size test keeps the root folder: "/a/b//" becomes "/a/b", but "/" stays "/".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // The temporary lies in the event folder itself, so mv is a plain rename within one file system.
  // ${tmp##*.} drops everything up to the last dot, leaving mktemp's six characters: process 812
  // with .event.Ab12Cd gives event.812.Ab12Cd.json. The process number alone could come round
  // again and replace a file still waiting.
  return "#!/bin/sh\n"
         "umask 077\n"
         "event_dir=" + automation::shellSingleQuoted(folder) + "\n"
         "/bin/mkdir -p \"$event_dir\" >/dev/null 2>&1 || exit 0\n"
         "tmp=$(/usr/bin/mktemp \"$event_dir/.event.XXXXXX\") || exit 0\n"
         "/bin/cat > \"$tmp\" || { /bin/rm -f \"$tmp\"; exit 0; }\n"
         "/bin/mv \"$tmp\" \"$event_dir/event.$$.${tmp##*.}.json\" >/dev/null 2>&1 || true\n"
         "exit 0";
}

// Quoting keeps a path with spaces or an apostrophe one shell word. A change to this form would no
// longer match entries already in users' settings, and a second entry would be added beside each.
std::string claudeHookCommand(const std::filesystem::path &script) {
  return automation::shellSingleQuoted(script.string());
}

ClaudeHookResult<std::optional<std::string>> mergeClaudeHookRegistration(
    std::optional<std::string_view> settings, std::string_view command) {
  json::Value document = json::Value::object();
  if (settings) {
    // Checked before parsing, so an oversized document never costs the parser's memory.
    if (settings->size() > maximumClaudeSettingsBytes)
      return hookFailure(ClaudeHookFailure::settingsTooLarge, std::to_string(settings->size()) + " bytes");
    // The JSON library ends a document at a NUL byte: what followed it
    // would be lost by the rewrite.
    if (settings->find('\0') != std::string_view::npos)
      return hookFailure(ClaudeHookFailure::settingsInvalid, "a NUL byte");
    auto parsed = json::parse(*settings);
    if (!parsed)
      return hookFailure(ClaudeHookFailure::settingsInvalid, parsed.error().message());
    if (!parsed->is_object())
      return hookFailure(ClaudeHookFailure::settingsCorrupt, std::string(parsed->type_name()));
    document = std::move(*parsed);
  }

  // Works on a copy of "hooks"; the document itself is changed only once an event is known to lack
  // the command. A "hooks" of another type leaves this copy an empty object.
  json::Value hooks = json::Value::object();
  if (auto found = document.find("hooks"); found != document.end() && found->is_object())
    hooks = *found;
  bool changed = false;
  for (std::string_view event : claudeHookEventNames) {
    json::Value entries = json::Value::array();
    if (auto found = hooks.find(std::string(event)); found != hooks.end() && found->is_array())
      entries = *found;
    // Skipping here leaves the event's value as it was and keeps a repeated run from adding
    // duplicates.
    if (holdsCommand(entries, command))
      continue;
    json::Value hook = json::Value::object();
    hook["type"] = "command";
    hook["command"] = std::string(command);
    json::Value entry = json::Value::object();
    entry["hooks"] = json::Value::array({std::move(hook)});
    entries.push_back(std::move(entry));
    hooks[std::string(event)] = std::move(entries);
    changed = true;
  }
  // Returning nothing, rather than the same document serialized again, keeps a registered file in
  // its owner's own layout and key order.
  if (!changed)
    return std::optional<std::string>();
  document["hooks"] = std::move(hooks);
  auto text = json::serialize(document, json::Style::prettyEscaped);
  if (!text)
    return hookFailure(ClaudeHookFailure::settingsUnwritable, text.error().message());
  text->push_back('\n');
  return std::optional<std::string>(std::move(*text));
}

ClaudeHookResult<void> writeClaudeHookScript(const std::filesystem::path &script,
                                             const std::filesystem::path &eventFolder) {
  std::string text = claudeHookScriptText(eventFolder);
  // Read at most the new text's size: a longer file differs anyway.
  auto current = platform::readFile(script, text.size());
  // Any read failure, a missing or longer file included, leads to a write.
  if (!current || *current != text)
    if (auto written = platform::writeFileAtomically(script, text, 0700); !written)
      return passedOn(ClaudeHookFailure::scriptUnwritable, written.error());
  // Also runs when the text already matched, since the script may have lost its execute bit while
  // its bytes stayed the same.
  if (::chmod(script.c_str(), 0700) != 0)
    return hookFailure(ClaudeHookFailure::scriptUnwritable,
                       script.string() + ": " + core::systemErrorText(errno), errno);
  return {};
}

ClaudeHookResult<bool> registerClaudeHook(const std::filesystem::path &settings,
                                          std::string_view command,
                                          const std::function<void()> &beforeRereading) {
  // A bare file name has an empty parent path, and there is no folder to make for it.
  if (std::filesystem::path folder = settings.parent_path(); !folder.empty())
    if (auto made = platform::createDirectories(folder); !made)
      return passedOn(ClaudeHookFailure::settingsUnwritable, made.error());
  auto read = readSettings(settings);
  if (!read)
    return core::Unexpected(std::move(read).error());
  auto text = merged(*read, command);
  if (!text)
    return core::Unexpected(std::move(text).error());
  // With nothing to add, neither the callback nor the second read runs.
  if (!*text)
    return false;
  // Claude Code (or the user) may have written the file since it was read;
  // merging once more from what is there now keeps that change.
  if (beforeRereading)
    beforeRereading();
  auto again = readSettings(settings);
  if (!again)
    return core::Unexpected(std::move(again).error());
  // Compares the optionals as well as the bytes, so a file that appeared or vanished since the
  // first read counts as changed too. When both reads agree, the first merge's text is still right
  // and is written as it is.
  if (*again != *read) {
    text = merged(*again, command);
    if (!text)
      return core::Unexpected(std::move(text).error());
    if (!*text)
      return false;
  }
  if (auto written = platform::writeFileAtomicallyThroughLinks(settings, **text, 0644); !written)
    return passedOn(ClaudeHookFailure::settingsUnwritable, written.error());
  return true;
}

ClaudeHookResult<void> checkClaudeHookEventFolder(const std::filesystem::path &folder) {
  // Through one descriptor that never followed a link, so the folder that
  // was checked is the one whose mode is set.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing folder, a plain file and a link all fail at the open and are reported as
  // unavailable.
  if (fd < 0)
    return hookFailure(ClaudeHookFailure::eventFolderUnavailable,
                       folder.string() + ": " + core::systemErrorText(errno), errno);
  struct stat info {};
  ClaudeHookResult<void> result;
  // The owner is checked before the mode because root could change the mode of another user's
  // folder, which would then pass. The mask 07777 takes in the set-id and sticky bits, so 02700 is
  // reset to 0700 just as 0755 is. The branches only set `result`, so that the descriptor is
  // closed on every path.
  if (::fstat(fd, &info) != 0)
    result = hookFailure(ClaudeHookFailure::eventFolderUnavailable,
                         folder.string() + ": " + core::systemErrorText(errno), errno);
  else if (info.st_uid != ::geteuid())
    result = hookFailure(ClaudeHookFailure::eventFolderNotPrivate,
                         folder.string() + ": owned by user " + std::to_string(info.st_uid));
  else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    result = hookFailure(ClaudeHookFailure::eventFolderNotPrivate,
                         folder.string() + ": " + core::systemErrorText(errno), errno);
  ::close(fd);
  return result;
}

} // namespace vesk::clients
