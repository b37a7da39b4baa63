/*
 * Reads, extends and writes the keybindings file, and works out which accelerators a command is
 * bound to. Reading keeps the raw bytes beside the decoded entries, so that an append can start
 * from the original document instead of the decoded form. Both ways of writing end in one helper
 * that replaces the file atomically. A lookup combines the file's entries with a fixed table of
 * commands, which supplies the default when the file does not mention the command.
 */
#include "clients/chatgpt/CodexKeymap.h"

#include <cstdlib>
#include <sys/stat.h>

#include "core/JsonCoding.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

VESK_JSON_FIELDS(CodexKeybinding, command, key)

namespace {

core::Unexpected<CodexKeyboardShortcutFault> invalidKeymap(std::string detail) {
  return core::Unexpected(CodexKeyboardShortcutFault(CodexKeyboardShortcutError::invalidKeymap,
                                                     std::move(detail)));
}

core::Expected<void, platform::FileError> writeDocument(const std::filesystem::path &path,
                                                        const json::Value &document) {
  // Serialising comes before any change on disk, so a document that cannot be written as text
  // leaves the folder and the file as they were.
  auto text = json::serialize(document, json::Style::pretty);
  if (!text)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, text.error().message()));
  text->push_back('\n');
  std::filesystem::path folder = path.parent_path();
  if (!folder.empty())
    if (auto made = platform::createDirectories(folder); !made)
      return core::Unexpected(made.error());
  // writeFileAtomically renames over the path it is given, which would
  // replace a link with a plain file: write to what the link names.
  std::filesystem::path target = path;
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    target = std::filesystem::weakly_canonical(path, error);
    if (error)
      return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure,
                                                  path.string() + ": " + error.message(), error.value()));
  }
  // An existing file keeps its permission bits, because the atomic write puts a new file in its
  // place and would otherwise reset them. 0644 applies only when stat finds no file.
  mode_t mode = 0644;
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0)
    mode = info.st_mode & 07777;
  return platform::writeFileAtomically(target, *text, mode);
}

} // namespace

const std::vector<CodexKeybindingCommand> &codexKeybindingCommands() {
  // Built on the first call and constant afterwards, so the references and pointers handed out
  // stay valid for the rest of the program. The last field is the built-in default: toggleSidebar
  // has one although its list is empty, while togglePlanMode has none.
  static const std::vector<CodexKeybindingCommand> commands{
      {codexCommands::togglePlanMode,
       {"CmdOrCtrl+Alt+Shift+P", "CmdOrCtrl+Alt+Shift+L", "CmdOrCtrl+Alt+Shift+K"},
       std::nullopt},
      {codexCommands::navigateBack, {"Ctrl+Alt+Shift+Left"}, "CmdOrCtrl+["},
      {codexCommands::navigateForward, {"Ctrl+Alt+Shift+Right"}, "CmdOrCtrl+]"},
      {codexCommands::realtimeVoice,
       {"Ctrl+Command+Alt+Shift+V", "Ctrl+Command+Alt+Shift+R", "Ctrl+Command+Alt+Shift+M"},
       std::nullopt},
      {codexCommands::toggleSidebar, {}, "CmdOrCtrl+B"},
  };
  return commands;
}

const CodexKeybindingCommand *codexKeybindingCommand(std::string_view name) {
  for (const auto &command : codexKeybindingCommands())
    if (command.name == name)
      return &command;
  return nullptr;
}

std::filesystem::path codexHomeDirectory() {
  // A variable that is set but empty counts as unset; otherwise the keymap path would become
  // relative to the working directory.
  if (const char *home = std::getenv("CODEX_HOME"); home && *home)
    return std::filesystem::path(home);
  return platform::homeDirectory() / ".codex";
}

std::filesystem::path codexKeymapPath(const std::filesystem::path &codexHome) {
  return codexHome / "keybindings.json";
}

std::optional<std::vector<CodexKeybinding>> decodeKeymap(std::string_view bytes) {
  // An empty file means no bindings, which differs from the nullopt returned for bytes that do not
  // decode.
  if (bytes.empty())
    return std::vector<CodexKeybinding>{};
  auto entries = json::decode<std::vector<CodexKeybinding>>(bytes);
  if (!entries)
    return std::nullopt;
  return std::move(*entries);
}

core::Expected<CodexKeymapContents, CodexKeyboardShortcutFault>
readKeymapContents(const std::filesystem::path &path) {
  auto bytes = platform::readFile(path, maximumKeymapBytes);
  if (!bytes) {
    // A missing file reads as a keymap without entries, so a first append can create it. Other
    // read failures are reported, so that an unreadable file is not taken for an empty one.
    if (bytes.error().kind == platform::FileFailure::notFound)
      return CodexKeymapContents{};
    return invalidKeymap(bytes.error().message());
  }
  auto entries = decodeKeymap(*bytes);
  if (!entries)
    return invalidKeymap("not a JSON array of keybindings");
  return CodexKeymapContents{std::move(*bytes), std::move(*entries)};
}

core::Expected<std::vector<CodexKeybinding>, CodexKeyboardShortcutFault>
readKeymap(const std::filesystem::path &path) {
  auto contents = readKeymapContents(path);
  if (!contents)
    return core::Unexpected(std::move(contents).error());
  return std::move(contents->entries);
}

core::Expected<void, platform::FileError> writeKeymap(const std::filesystem::path &path,
                                                      const std::vector<CodexKeybinding> &entries) {
  auto document = json::toValue(entries);
  if (!document)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, document.error().message()));
  return writeDocument(path, *document);
}

// Appends to the parsed original bytes rather than to current.entries, so whatever else the
// existing elements hold is written back with them.
core::Expected<void, platform::FileError> appendToKeymap(const std::filesystem::path &path,
                                                         const CodexKeymapContents &current,
                                                         const std::vector<CodexKeybinding> &added) {
  json::Value document = json::Value::array();
  // Empty bytes stand for a missing or an empty file, and the document then starts as a new array.
  if (!current.bytes.empty()) {
    auto parsed = json::parse(current.bytes);
    if (!parsed || !parsed->is_array())
      return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure,
                                                  path.string() + ": not a JSON array"));
    document = std::move(*parsed);
  }
  // All additions are converted before the write, so one that fails leaves the file untouched.
  // Nothing looks for duplicates: an entry already present is added again.
  for (const auto &entry : added) {
    auto value = json::toValue(entry);
    if (!value)
      return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, value.error().message()));
    document.push_back(std::move(*value));
  }
  return writeDocument(path, document);
}

// Entries for the command replace its built-in default instead of adding to it. With no entry,
// navigateBack gives "CmdOrCtrl+["; with one entry bound to "F5" it gives just "F5".
std::vector<std::string> boundAccelerators(const std::vector<CodexKeybinding> &entries,
                                           std::string_view command) {
  std::vector<std::string> keys;
  bool named = false;
  for (const auto &entry : entries) {
    if (entry.command != command)
      continue;
    named = true;
    // An entry without a key unbinds the command. It overrides its other entries wherever it
    // stands, so keys already collected are dropped too.
    if (!entry.key)
      return {};
    keys.push_back(*entry.key);
  }
  if (named)
    return keys;
  if (const auto *known = codexKeybindingCommand(command); known && known->builtInDefault)
    return {std::string(*known->builtInDefault)};
  return {};
}

// A missing file leads to the built-in default, since it reads as having no entries, whereas a
// file that cannot be read or decoded gives an error.
core::Expected<std::vector<std::string>, CodexKeyboardShortcutFault>
boundAccelerators(const std::filesystem::path &path, std::string_view command) {
  auto entries = readKeymap(path);
  if (!entries)
    return core::Unexpected(std::move(entries).error());
  return boundAccelerators(*entries, command);
}

} // namespace vesk::clients
