/*
 * Checks how accelerator text becomes a key code with modifier flags, and how keybindings.json is
 * read, written, extended and cleaned up. The parser tests run on the default layout or on a
 * lambda standing in for another one. The file tests work in temporary folders: they put raw bytes
 * on disk, call the keymap functions, then check the bytes, the links or a fresh read. Appending
 * takes the contents that readKeymapContents returned for the same path, so those tests read
 * before they append. The last test combines the file's entries with the built-in defaults.
 */
#include "clients/chatgpt/ChatGPTKeymap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "clients/chatgpt/ChatGPTAccelerator.h"
#include "core/JsonCoding.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
using vesk::testing::readWholeFile;
using vesk::testing::ScopedEnvironmentVariable;
using vesk::testing::TemporaryDirectory;

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can read the file. Binary mode keeps the bytes as given. The folder must already exist, because
// opening a stream does not create one.
void writeKeymapBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ChatGPTAccelerator, ParsesModifiersAndKeysAsTheApplicationDoes) {
  using namespace shortcutFlags;
  struct Case {
    const char *text;
    // No value means that the text has to be refused as a whole.
    std::optional<Shortcut> parsed;
  };
  // Modifier and key names match in either case, and a repeated modifier counts once:
  // Cmd+Cmd+Space gives the same flags as Cmd+Space. An unknown modifier, a missing key after the
  // last plus, or a key without a known code, such as F5, makes the whole text fail; no partly
  // filled Shortcut comes back.
  const Case cases[] = {
      {"cmd+shift+v", Shortcut{9, command | shift}},
      {"Command+Shift+V", Shortcut{9, command | shift}},
      {"Super+SHIFT+v", Shortcut{9, command | shift}},
      {"CmdOrCtrl+Enter", Shortcut{36, command}},
      {"Esc", Shortcut{53, 0}},
      {"Ctrl+Alt+Shift+Left", Shortcut{123, control | option | shift}},
      {"Control+Option+UpArrow", Shortcut{126, control | option}},
      {"Cmd+Cmd+Space", Shortcut{49, command}},
      {"CmdOrCtrl+[", Shortcut{33, command}},
      {"CmdOrCtrl+]", Shortcut{30, command}},
      {"CmdOrCtrl+B", Shortcut{11, command}},
      {"Ctrl+1", Shortcut{18, control}},
      {"CmdOrCtrl+Alt+Shift+P", Shortcut{35, command | option | shift}},
      {"Shift+{", Shortcut{33, shift}},
      // Shift enters the layout, so its unshifted character is not found.
      {"Shift+[", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Ctrl++", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"F5", std::nullopt},
      {"Cmd+\xC3\xA9", std::nullopt}, // one character no key of the layout types
      {"Cmd+\xFF", std::nullopt},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(parseAccelerator(entry.text), entry.parsed) << entry.text;
}

// Ties the command table to the parser: a candidate or default that cannot be parsed could be
// offered but not used as a stroke. A new text in the table has to be added to the map below, with
// its key code.
TEST(ChatGPTAccelerator, EveryCandidateAndDefaultParsesOnTheDefaultLayout) {
  const std::map<std::string_view, std::uint16_t> keys{
      {"CmdOrCtrl+Alt+Shift+P", 35},    {"CmdOrCtrl+Alt+Shift+L", 37},
      {"CmdOrCtrl+Alt+Shift+K", 40},    {"Ctrl+Alt+Shift+Left", 123},
      {"Ctrl+Alt+Shift+Right", 124},    {"Ctrl+Command+Alt+Shift+V", 9},
      {"Ctrl+Command+Alt+Shift+R", 15}, {"Ctrl+Command+Alt+Shift+M", 46},
      {"CmdOrCtrl+[", 33},              {"CmdOrCtrl+]", 30},
      {"CmdOrCtrl+B", 11}};
  std::size_t seen = 0;
  for (const auto &command : codexKeybindingCommands()) {
    // This is a copy, so adding the default below leaves the command table as it was.
    std::vector<std::string_view> texts = command.candidates;
    if (command.builtInDefault)
      texts.push_back(*command.builtInDefault);
    for (auto text : texts) {
      auto parsed = parseAccelerator(text);
      // An assertion, not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << text;
      // A text missing from the map makes at() throw, which fails the test instead of passing over
      // the newcomer.
      EXPECT_EQ(parsed->keyCode, keys.at(text)) << text;
      ++seen;
    }
  }
  // Catches the opposite drift: the map holds 11 texts, so dropping one from the table leaves the
  // count at 10.
  EXPECT_EQ(seen, keys.size());
}

TEST(ChatGPTAccelerator, ALayoutThatCannotTypeABracketLeavesTheDefaultUnusable) {
  // A layout where "[" needs Option: unshifted, key 33 types a letter.
  KeyTranslation layout = [](std::uint16_t keyCode, std::uint32_t state) -> std::optional<std::string> {
    // State 0 is the key without Shift. Other keys fall through to the US layout, so key 33 is the
    // one difference between the two.
    if (keyCode == 33)
      return std::string(state == 0 ? "\xC3\xA8" : "\xC3\xBC");
    return usANSIKeyTranslation(keyCode, state);
  };
  EXPECT_FALSE(parseAccelerator("CmdOrCtrl+[", layout));
  // Case folding reaches beyond ASCII: the text holds the UTF-8 bytes of a capital È, the layout
  // types the small è on key 33, and the key is still found.
  EXPECT_EQ(parseAccelerator("CmdOrCtrl+\xC3\x88", layout), (Shortcut{33, shortcutFlags::command}));
  // Key 30 comes from the US layout, so one bracket being out of reach does not affect the other.
  EXPECT_TRUE(parseAccelerator("CmdOrCtrl+]", layout));
  // An empty function counts as a layout that types nothing, so even a plain letter is refused
  // instead of the call throwing.
  EXPECT_FALSE(parseAccelerator("Cmd+A", KeyTranslation{}));
}

// The parser looks for the key that types the character. If Option were part of that lookup, key
// 35 would type a symbol instead of P and the candidates with Alt would find no key. Option must
// therefore appear in the resulting flags but not in the state given to the layout.
TEST(ChatGPTAccelerator, OptionNeverEntersTheLayoutSoLetterCandidatesKeepTheirKeys) {
  // As on the Mac layouts: Option with a letter types a symbol.
  std::vector<std::uint32_t> states;
  // Records each state the parser asks about, for the check at the end of the test.
  KeyTranslation layout = [&states](std::uint16_t keyCode, std::uint32_t state) -> std::optional<std::string> {
    states.push_back(state);
    // Bit 8 marks Option in the state. If it ever got through, no letter would come back and the
    // comparisons below would fail.
    if ((state & 8) != 0)
      return keyCode == 35 ? std::string("\xCF\x80") : std::string("\xE2\x88\x82");
    return usANSIKeyTranslation(keyCode, state);
  };
  EXPECT_EQ(parseAccelerator("CmdOrCtrl+Alt+Shift+P", layout),
            (Shortcut{35, shortcutFlags::command | shortcutFlags::option | shortcutFlags::shift}));
  EXPECT_EQ(parseAccelerator("Ctrl+Command+Alt+Shift+M", layout),
            (Shortcut{46, shortcutFlags::control | shortcutFlags::command | shortcutFlags::option |
                              shortcutFlags::shift}));
  EXPECT_EQ(parseAccelerator("Alt+]", layout), (Shortcut{30, shortcutFlags::option}));
  // The values allowed are 0 for no modifier and 2 for Shift, so Command and Control must stay out
  // of the lookup just as Option does.
  EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](std::uint32_t state) { return state == 0 || state == 2; }));
}

// Two spellings of one stroke have to compare equal, so the identity is built from the flags and
// the key code. Command (1048576) plus Shift (131072) gives 1179648, and V is key 9, hence
// "1179648:9" for both spellings.
TEST(ChatGPTAccelerator, IdentityIsTheStrokeWhenItParsesAndTheFoldedTextOtherwise) {
  EXPECT_EQ(acceleratorIdentity("Command+Shift+V"), "1179648:9");
  EXPECT_EQ(acceleratorIdentity("super+SHIFT+v"), "1179648:9");
  EXPECT_EQ(acceleratorIdentity("Ctrl+Alt+Shift+Left"), "917504:123");
  // With no stroke to build on, the text itself is lowered and its spaces dropped, so spellings
  // that differ only in those still compare equal.
  EXPECT_EQ(acceleratorIdentity("Hyper + K"), "hyper+k");
  EXPECT_EQ(acceleratorIdentity("F5"), "f5");
}

TEST(ChatGPTKeymap, CodexHomeIsTheEnvironmentsUnlessEmpty) {
  {
    ScopedEnvironmentVariable home("HOME", "/home/someone");
    ScopedEnvironmentVariable codex("CODEX_HOME", "");
    EXPECT_EQ(codexHomeDirectory(), "/home/someone/.codex");
  }
  // The block above has ended the lifetime of the first two overrides, so this value does not
  // overlap with them.
  ScopedEnvironmentVariable codex("CODEX_HOME", "/elsewhere/codex");
  EXPECT_EQ(codexHomeDirectory(), "/elsewhere/codex");
  EXPECT_EQ(codexKeymapPath(codexHomeDirectory()), "/elsewhere/codex/keybindings.json");
}

TEST(ChatGPTKeymap, ReadsMissingEmptyAndArrayFilesAndRefusesAnythingElse) {
  struct Case {
    const char *name;
    std::optional<std::string> bytes; // none: no file
    // No value means that the read has to fail with invalidKeymap; an empty vector is a successful
    // read without entries.
    std::optional<std::vector<ChatGPTKeybinding>> entries;
  };
  // A null key reads the same as an absent one, and a member such as "when" is accepted but does
  // not show up in the entry. One bad element refuses the whole file, so a caller does not see
  // half a keymap.
  const std::vector<Case> cases{
      {"missing", std::nullopt, std::vector<ChatGPTKeybinding>{}},
      {"zero bytes", "", std::vector<ChatGPTKeybinding>{}},
      {"empty array", " [ ]\n", std::vector<ChatGPTKeybinding>{}},
      {"entries", R"([{"command":"a","key":"Cmd+A"},{"command":"b"},{"command":"c","key":null,"when":"x"}])",
       std::vector<ChatGPTKeybinding>{{"a", "Cmd+A"}, {"b", std::nullopt}, {"c", std::nullopt}}},
      {"object", R"({"command":"a","key":"Cmd+A"})", std::nullopt},
      {"no command", R"([{"key":"Cmd+A"}])", std::nullopt},
      {"numeric key", R"([{"command":"a","key":5}])", std::nullopt},
      {"element not an object", R"(["a"])", std::nullopt},
      {"broken", R"([{"command":)", std::nullopt},
      {"only white space", "  \n", std::nullopt},
  };
  for (const auto &entry : cases) {
    TemporaryDirectory folder;
    auto path = folder / "keybindings.json";
    if (entry.bytes)
      writeKeymapBytes(path, *entry.bytes);
    auto read = readKeymap(path);
    if (entry.entries) {
      ASSERT_TRUE(read) << entry.name << ": " << read.error().message();
      EXPECT_EQ(*read, *entry.entries) << entry.name;
    } else {
      ASSERT_FALSE(read) << entry.name;
      EXPECT_EQ(read.error().kind, ChatGPTKeyboardShortcutError::invalidKeymap) << entry.name;
    }
  }
  // Apart from its length this is a valid empty array: the brackets bring it to two bytes over
  // maximumKeymapBytes, so size alone can be the reason for the refusal.
  TemporaryDirectory folder;
  auto tooLarge = folder / "keybindings.json";
  writeKeymapBytes(tooLarge, "[" + std::string(maximumKeymapBytes, ' ') + "]");
  EXPECT_FALSE(readKeymap(tooLarge));
}

// Sorting applies to the members within an entry, not to the entries: "realtimeVoice" stays ahead
// of "a/b" as given. An entry without a key is written without that member, not as null, and the
// slash is not escaped. Both missing folder levels are created.
TEST(ChatGPTKeymap, WritesPrettySortedEntriesWithOneLineFeedCreatingTheFolder) {
  TemporaryDirectory folder;
  auto path = folder / "new" / "codex" / "keybindings.json";
  ASSERT_TRUE(writeKeymap(path, {{"realtimeVoice", "Ctrl+Command+Alt+Shift+V"}, {"a/b", std::nullopt}}));
  EXPECT_EQ(readWholeFile(path), "[\n"
                                 "  {\n"
                                 "    \"command\": \"realtimeVoice\",\n"
                                 "    \"key\": \"Ctrl+Command+Alt+Shift+V\"\n"
                                 "  },\n"
                                 "  {\n"
                                 "    \"command\": \"a/b\"\n"
                                 "  }\n"
                                 "]\n");
}

TEST(ChatGPTKeymap, AppendingKeepsEveryMemberOfTheEntriesAlreadyThere) {
  TemporaryDirectory folder;
  auto path = folder / "keybindings.json";
  // Members that ChatGPTKeybinding does not carry, among them nested values, a null and an integer
  // above 32 bits. Writing the file back from the parsed entries alone would lose them.
  const std::string existing =
      R"([{"when":"composerFocused && !busy","command":"navigateBack","key":"Cmd+J",)"
      R"("args":{"nested":[1,2.5,{"deep":null}],"count":12345678901234,"ratio":-0.125},"flag":true}])";
  writeKeymapBytes(path, existing);
  auto contents = readKeymapContents(path);
  ASSERT_TRUE(contents);
  ASSERT_TRUE(appendToKeymap(path, *contents, {{"realtimeVoice", "Ctrl+Command+Alt+Shift+V"}}));

  // Parsed values are compared, so this test does not depend on spacing; the byte-for-byte test
  // further down covers that.
  auto written = vesk::json::parse(readWholeFile(path));
  ASSERT_TRUE(written);
  auto expected = vesk::json::parse(existing);
  expected->push_back(vesk::json::Value::parse(R"({"command":"realtimeVoice","key":"Ctrl+Command+Alt+Shift+V"})"));
  EXPECT_EQ(*written, *expected);
  EXPECT_EQ(readWholeFile(path).back(), '\n');
}

TEST(ChatGPTKeymap, AppendingThroughALinkWritesItsTargetAndKeepsItsMode) {
  TemporaryDirectory folder;
  std::filesystem::create_directory(folder / "dotfiles");
  auto target = folder / "dotfiles" / "codex-keys.json";
  writeKeymapBytes(target, R"([{"command":"x","key":"Cmd+X"}])");
  // Sets a definite mode, since the one given at creation depends on the process's umask.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto link = folder / "keybindings.json";
  // The link text is relative, so it has to be resolved against the folder of the link and not the
  // working directory.
  std::filesystem::create_symlink("dotfiles/codex-keys.json", link);

  auto contents = readKeymapContents(link);
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->entries.size(), 1u);
  ASSERT_TRUE(appendToKeymap(link, *contents, {{"realtimeVoice", "Ctrl+Command+Alt+Shift+R"}}));

  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the target with its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(vesk::testing::permissionBits(target), 0640u);
  // Reads the target directly, so the new entry is shown to be in that file.
  auto entries = readKeymap(target);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<ChatGPTKeybinding>{{"x", "Cmd+X"}, {"realtimeVoice", "Ctrl+Command+Alt+Shift+R"}}));
}

// The new entry is spliced into the old text. Parsing and printing everything again could round
// long numbers, reorder members and change the user's spacing.
TEST(ChatGPTKeymap, AppendingKeepsTheTextOfTheEntriesAlreadyThereByteForByte) {
  const ChatGPTKeybinding added{"realtimeVoice", "Ctrl+Command+Alt+Shift+V"};
  const std::string addedText = "  {\n"
                                "    \"command\": \"realtimeVoice\",\n"
                                "    \"key\": \"Ctrl+Command+Alt+Shift+V\"\n"
                                "  }";
  struct Case {
    const char *name;
    std::string existing;
    std::string written;
  };
  // White space between the last element and the closing bracket gives way to a comma, the new
  // entry and a line feed; an empty array gets no comma. What follows the bracket is kept, so
  // "]\\t\\n" stays, and a line feed is added where the file had none.
  const Case cases[] = {
      {"integers past 64 bits and a long fraction",
       R"([{"command":"x","key":"Cmd+X","args":{"big":123456789012345678901234567890,"neg":-99999999999999999999,)"
       R"("exact":0.1000000000000000055511151231257827}}])",
       R"([{"command":"x","key":"Cmd+X","args":{"big":123456789012345678901234567890,"neg":-99999999999999999999,)"
       R"("exact":0.1000000000000000055511151231257827}},)" "\n" + addedText + "\n]\n"},
      {"members in the user's order, with a line feed after",
       "[\n  {\"key\": \"Cmd+J\", \"command\": \"navigateBack\"}\n]\n",
       "[\n  {\"key\": \"Cmd+J\", \"command\": \"navigateBack\"},\n" + addedText + "\n]\n"},
      {"an empty array", "[ ]", "[\n" + addedText + "\n]\n"},
      {"a byte order mark and tabs", "\xEF\xBB\xBF[\t{\"command\":\"y\"}\t]\t\n",
       "\xEF\xBB\xBF[\t{\"command\":\"y\"},\n" + addedText + "\n]\t\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    auto path = folder / "keybindings.json";
    writeKeymapBytes(path, c.existing);
    auto contents = readKeymapContents(path);
    ASSERT_TRUE(contents);
    ASSERT_TRUE(appendToKeymap(path, *contents, {added}));
    EXPECT_EQ(readWholeFile(path), c.written);
    auto entries = readKeymap(path);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->back(), added);
  }
  // Text that is not a complete array has no place for an entry, so the result is empty and there
  // is nothing to write.
  EXPECT_FALSE(keymapTextWithAdded("{}", {added}));
  EXPECT_FALSE(keymapTextWithAdded("[1,", {added}));
  // The library stops reading at a NUL byte, so such a file is not written.
  EXPECT_FALSE(keymapTextWithAdded(std::string_view("[]\0[]]", 6), {added}));
}

// The target's folder exists but the file does not, so the first append has to create the target
// and leave the link's own text unchanged.
TEST(ChatGPTKeymap, ADanglingLinkGetsItsTargetWrittenAndStaysALink) {
  TemporaryDirectory folder;
  std::filesystem::create_directory(folder / "dotfiles");
  auto target = folder / "dotfiles" / "codex-keys.json";
  auto link = folder / "keybindings.json";
  std::filesystem::create_symlink("dotfiles/codex-keys.json", link);

  auto contents = readKeymapContents(link);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->entries.empty()) << "a dangling link reads as a missing file";
  ASSERT_TRUE(appendToKeymap(link, *contents, {{"realtimeVoice", "Ctrl+Command+Alt+Shift+R"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "dotfiles/codex-keys.json");
  auto entries = readKeymap(target);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<ChatGPTKeybinding>{{"realtimeVoice", "Ctrl+Command+Alt+Shift+R"}}));

  // A chain is followed to its end; a loop and a target in a missing folder
  // are refused, and nothing is replaced.
  auto chained = folder / "chained.json";
  std::filesystem::create_symlink("keybindings.json", chained);
  // Two hops: chained.json leads to keybindings.json, which leads to the target in dotfiles.
  EXPECT_EQ(*resolvedKeymapPath(chained), folder / "dotfiles/codex-keys.json");
  auto loop = folder / "loop.json";
  std::filesystem::create_symlink("loop.json", loop);
  EXPECT_FALSE(writeKeymap(loop, {{"x", "Cmd+X"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
  auto nowhere = folder / "nowhere.json";
  std::filesystem::create_symlink("missing/folder/keys.json", nowhere);
  EXPECT_FALSE(writeKeymap(nowhere, {{"x", "Cmd+X"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(nowhere));
  // A plain path gets its missing folders created, but a link's target does not.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// Temporaries lie beside the file that is really written, so the link's folder and the target's
// folder both have to be searched, each for its own file name.
TEST(ChatGPTKeymap, TheStartUpCleanUpRemovesOurTemporariesBesideTheFileAndItsLinksTarget) {
  TemporaryDirectory folder;
  std::filesystem::create_directory(folder / "codex");
  std::filesystem::create_directory(folder / "dotfiles");
  auto link = folder / "codex" / "keybindings.json";
  std::filesystem::create_symlink("../dotfiles/codex-keys.json", link);
  const std::filesystem::path stale[] = {folder / "codex" / ".keybindings.json.a1B2c3",
                                         folder / "dotfiles" / ".codex-keys.json.Zz9Yy8"};
  // Near misses that must survive: a suffix of five characters instead of six, a name without the
  // leading dot, and a temporary of another file.
  const std::filesystem::path kept[] = {folder / "codex" / ".keybindings.json.a1B2c",
                                        folder / "codex" / "keybindings.json.a1B2c3",
                                        folder / "dotfiles" / ".other.json.Zz9Yy8"};
  for (const auto &path : stale)
    writeKeymapBytes(path, "[]");
  for (const auto &path : kept)
    writeKeymapBytes(path, "[]");
  EXPECT_EQ(removeStaleKeymapTemporaries(link), 2u);
  for (const auto &path : stale)
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto &path : kept)
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(ChatGPTKeymap, BoundAcceleratorsFollowTheFileThenTheBuiltInDefault) {
  const std::vector<ChatGPTKeybinding> entries{{"realtimeVoice", "Cmd+1"},
                                             {"navigateForward", "Cmd+2"},
                                             {"realtimeVoice", std::nullopt},
                                             {"navigateForward", "Cmd+3"}};
  // The later entry without a key cancels the earlier Cmd+1, leaving the command unbound.
  EXPECT_EQ(boundAccelerators(entries, "realtimeVoice"), std::vector<std::string>{});
  // Several entries for one command add up, in file order.
  EXPECT_EQ(boundAccelerators(entries, "navigateForward"), (std::vector<std::string>{"Cmd+2", "Cmd+3"}));
  // With no entry in the file, the built-in default applies.
  EXPECT_EQ(boundAccelerators(entries, "navigateBack"), std::vector<std::string>{"CmdOrCtrl+["});
  EXPECT_EQ(boundAccelerators(entries, "toggleSidebar"), std::vector<std::string>{"CmdOrCtrl+B"});
  EXPECT_EQ(boundAccelerators(std::vector<ChatGPTKeybinding>{}, "composer.togglePlanMode"), std::vector<std::string>{});

  TemporaryDirectory folder;
  writeKeymapBytes(folder / "keybindings.json", "{}");
  // The overload taking a path passes the read error on; falling back to the default would hide a
  // broken file.
  auto bound = boundAccelerators(folder / "keybindings.json", "navigateBack");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, ChatGPTKeyboardShortcutError::invalidKeymap);
}

} // namespace
