/*
 * Reads, extends and queries the keybindings file. Reading keeps the raw bytes beside the decoded
 * entries because the two serve different ends: lookups of a command's accelerators use the
 * entries, while appending splices new text into the bytes. A static table of known commands
 * supplies the default when the entries do not name a command. Writes of the keymap end in one
 * helper that creates the folder and then replaces the file atomically.
 */
#include "clients/chatgpt/ChatGPTKeymap.h"

#include <cstdlib>

#include "core/JsonCoding.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

VESK_JSON_FIELDS(ChatGPTKeybinding, command, key)

namespace {

core::Unexpected<ChatGPTKeyboardShortcutFault> invalidKeymap(std::string detail) {
  return core::Unexpected(ChatGPTKeyboardShortcutFault(ChatGPTKeyboardShortcutError::invalidKeymap,
                                                     std::move(detail)));
}

platform::FileError fileError(const std::filesystem::path &path, std::string reason, int number = 0) {
  return platform::FileError(platform::FileFailure::ioFailure, path.string() + ": " + std::move(reason), number);
}

core::Expected<void, platform::FileError> writeText(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty())
    if (auto made = platform::createDirectories(folder); !made)
      return core::Unexpected(made.error());
  return platform::writeFileAtomicallyThroughLinks(path, text, 0644);
}

core::Expected<void, platform::FileError> writeDocument(const std::filesystem::path &path,
                                                        const json::Value &document) {
  // Serializing comes before any disk access, so a failure here leaves the existing file as it
  // was.
  auto text = json::serialize(document, json::Style::pretty);
  if (!text)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, text.error().message()));
  text->push_back('\n');
  return writeText(path, *text);
}

} // namespace

const std::vector<ChatGPTKeybindingCommand> &codexKeybindingCommands() {
  // Built on the first call and never changed afterwards, so pointers into it, such as those
  // codexKeybindingCommand returns, stay valid until static objects are destroyed at exit.
  static const std::vector<ChatGPTKeybindingCommand> commands{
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

const ChatGPTKeybindingCommand *codexKeybindingCommand(std::string_view name) {
  for (const auto &command : codexKeybindingCommands())
    if (command.name == name)
      return &command;
  return nullptr;
}

std::filesystem::path codexHomeDirectory() {
  // getenv gives null for an unset variable, so the pointer is tested before its first character.
  // The path copies the text, which a later change to the environment could overwrite.
  if (const char *home = std::getenv("CODEX_HOME"); home && *home)
    return std::filesystem::path(home);
  return platform::homeDirectory() / ".codex";
}

std::filesystem::path codexKeymapPath(const std::filesystem::path &codexHome) {
  return codexHome / "keybindings.json";
}

std::optional<std::vector<ChatGPTKeybinding>> decodeKeymap(std::string_view bytes) {
  // Zero bytes are not valid JSON and would fail to decode, so they are handled first. A file of
  // white space alone still goes to the decoder and is refused.
  if (bytes.empty())
    return std::vector<ChatGPTKeybinding>{};
  auto entries = json::decode<std::vector<ChatGPTKeybinding>>(bytes);
  if (!entries)
    return std::nullopt;
  return std::move(*entries);
}

core::Expected<ChatGPTKeymapContents, ChatGPTKeyboardShortcutFault>
readKeymapContents(const std::filesystem::path &path) {
  auto bytes = platform::readFile(path, maximumKeymapBytes);
  if (!bytes) {
    // Only a missing file counts as empty. Any other failure is reported, so that a caller does
    // not take an unreadable keymap for an empty one and write over it.
    if (bytes.error().kind == platform::FileFailure::notFound)
      return ChatGPTKeymapContents{};
    return invalidKeymap(bytes.error().message());
  }
  auto entries = decodeKeymap(*bytes);
  if (!entries)
    return invalidKeymap("not a JSON array of keybindings");
  return ChatGPTKeymapContents{std::move(*bytes), std::move(*entries)};
}

core::Expected<std::vector<ChatGPTKeybinding>, ChatGPTKeyboardShortcutFault>
readKeymap(const std::filesystem::path &path) {
  auto contents = readKeymapContents(path);
  if (!contents)
    return core::Unexpected(std::move(contents).error());
  return std::move(contents->entries);
}

// An entry carries only command and key, so other members of an existing file would be lost here.
// appendToKeymap takes this way only when there is no text to keep.
core::Expected<void, platform::FileError> writeKeymap(const std::filesystem::path &path,
                                                      const std::vector<ChatGPTKeybinding> &entries) {
  auto document = json::toValue(entries);
  if (!document)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, document.error().message()));
  return writeDocument(path, *document);
}

std::optional<std::string> keymapTextWithAdded(std::string_view bytes, const std::vector<ChatGPTKeybinding> &added) {
  // The JSON library ends a document at a NUL byte: what follows one was
  // never read, and an entry put after it would never be read either.
  if (bytes.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Parsing first proves that the text is one whole array, which lets the code below find its end
  // by looking at the last characters alone.
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_array())
    return std::nullopt;
  auto addedDocument = json::toValue(added);
  if (!addedDocument)
    return std::nullopt;
  auto addedText = json::serialize(*addedDocument, json::Style::pretty);
  if (!addedText)
    return std::nullopt;
  // The added entries as they stand inside the pretty array, without its
  // brackets: "\n  {...},\n  {...}".
  std::string_view inner(*addedText);
  if (added.empty() || inner.size() < 4 || inner.front() != '[' || !inner.ends_with("\n]"))
    return std::string(bytes);
  // Drops the opening bracket and the final line feed and bracket, three characters in all; the
  // line feed before the first entry stays.
  inner = inner.substr(1, inner.size() - 3);
  // A JSON array ends with its bracket and nothing but white space after
  // it; everything before is kept byte for byte.
  std::size_t close = bytes.find_last_not_of(" \t\r\n");
  if (close == std::string_view::npos || bytes[close] != ']')
    return std::nullopt;
  // White space before the bracket is dropped, so that a comma follows the last entry directly.
  // For [{}] and a line feed, close is 3 and keptEnd is 3, which keeps [{} and then adds a comma,
  // the new entries and a new bracket. For [ ] close is 2 and keptEnd is 1, which keeps only the
  // opening bracket.
  std::size_t keptEnd = bytes.find_last_not_of(" \t\r\n", close - 1) + 1;
  std::string text(bytes.substr(0, keptEnd));
  if (!parsed->empty())
    text += ',';
  text.append(inner);
  text += "\n]";
  // What followed the bracket stays; a file that ended there now ends with
  // a line feed, as the host writes its files.
  std::string_view after = bytes.substr(close + 1);
  text.append(after.empty() ? std::string_view("\n") : after);
  return text;
}

// The new text is built from current, not from the file as it now stands, so current must be a
// fresh read of this same path; edits made since that read are overwritten.
core::Expected<void, platform::FileError> appendToKeymap(const std::filesystem::path &path,
                                                         const ChatGPTKeymapContents &current,
                                                         const std::vector<ChatGPTKeybinding> &added) {
  if (current.bytes.empty())
    return writeKeymap(path, added);
  // The entries already there are kept as text, not re-encoded: a number
  // past 64 bits would come back as a double, and a member's order or
  // spelling as the library prints it.
  auto text = keymapTextWithAdded(current.bytes, added);
  if (!text)
    return core::Unexpected(fileError(path, "not a JSON array"));
  return writeText(path, *text);
}

core::Expected<std::filesystem::path, platform::FileError> resolvedKeymapPath(const std::filesystem::path &path) {
  return platform::resolvedLinkTarget(path);
}

std::size_t removeStaleKeymapTemporaries(const std::filesystem::path &path) {
  // A sweep that fails counts as zero removed and does not stop the second one.
  std::size_t removed = platform::removeStaleTemporaryFiles(path).value_or(0);
  // Writes through a link leave theirs beside its target.
  if (auto target = resolvedKeymapPath(path); target && *target != path)
    removed += platform::removeStaleTemporaryFiles(*target).value_or(0);
  return removed;
}

std::vector<std::string> boundAccelerators(const std::vector<ChatGPTKeybinding> &entries,
                                           std::string_view command) {
  std::vector<std::string> keys;
  bool named = false;
  for (const auto &entry : entries) {
    if (entry.command != command)
      continue;
    named = true;
    // One entry without a key outweighs the others: keys already collected are discarded, and the
    // built-in default is not used either.
    if (!entry.key)
      return {};
    keys.push_back(*entry.key);
  }
  if (named)
    return keys;
  // With no entry in the file, navigateBack gives "CmdOrCtrl+[", while togglePlanMode, which has
  // no default, and unknown commands give an empty list.
  if (const auto *known = codexKeybindingCommand(command); known && known->builtInDefault)
    return {std::string(*known->builtInDefault)};
  return {};
}

core::Expected<std::vector<std::string>, ChatGPTKeyboardShortcutFault>
boundAccelerators(const std::filesystem::path &path, std::string_view command) {
  auto entries = readKeymap(path);
  // An unreadable keymap stays an error, distinct from the empty list of an unbound command. A
  // missing file reads as no entries and so leads to the default.
  if (!entries)
    return core::Unexpected(std::move(entries).error());
  return boundAccelerators(*entries, command);
}

} // namespace vesk::clients
