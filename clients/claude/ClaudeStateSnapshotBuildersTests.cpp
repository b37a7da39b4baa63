/*
 * Pins what the builders return for literal titles, records and version names, so a change to any
 * rule shows up as a changed string, order or phase. The slug, effort and name tests come first
 * because the model catalogue tests expect ids and titles shaped by the same rules. The catalogue
 * tests pass session records, a composer state or both, and index into a list only after its size
 * is asserted. The last test alone touches the disk: it builds a bundle and a home folder in a
 * temporary directory and carries the installation it reads on into the service status.
 */
#include "clients/claude/ClaudeStateSnapshotBuilders.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::ClaudeDesktopComposerState;
using clients::ClaudeDesktopInstallation;
using clients::ClaudeDesktopSessionRecord;
using Builders = clients::ClaudeStateSnapshotBuilders;

// Records made here share one session id and folder, so a catalogue can differ only through the
// three arguments.
ClaudeDesktopSessionRecord modelRecord(std::optional<std::string> model, std::optional<std::string> effort = std::nullopt,
                                  std::optional<std::string> permission = std::nullopt) {
  ClaudeDesktopSessionRecord made;
  made.sessionId = "local_1";
  made.cwd = "/work";
  made.model = std::move(model);
  made.effort = std::move(effort);
  made.permissionMode = std::move(permission);
  return made;
}

TEST(ClaudeStateSnapshotBuilders, ModelSlugsEffortIDsAndDisplayNames) {
  // The bytes C2 B7 are the UTF-8 middle dot and C3 A9 is é. In the é case the space and the first
  // é form one run and so one hyphen, and the hyphen of the last é is trimmed. Full stops don't
  // join a run: "4..5" keeps two hyphens.
  const std::vector<std::pair<std::string, std::optional<std::string>>> slugs{
      {"Alpha 2.5 \xC2\xB7 Our smartest", "claude-alpha-2-5"},
      {"ALPHA 2.5 \xC2\xB7 x", "claude-alpha-2-5"},
      {"Claude Alpha", "claude-alpha"},
      {"  ?!. ", std::nullopt},
      {" ?! - ", std::nullopt},
      {"Model 4..5", "claude-model-4--5"},
      {"Sonnet \xC3\xA9t\xC3\xA9", "claude-sonnet-t"},
      {"", std::nullopt},
  };
  for (const auto &[title, slug] : slugs)
    EXPECT_EQ(Builders::modelSlug(title), slug) << title;

  // The listed order decides, not the place in the title or the strength: "low or high" gives
  // "low". An empty title gives an empty id, not none.
  const std::vector<std::pair<std::string, std::string>> efforts{
      {"Effort MAX", "max"}, {"low or high", "low"}, {"  Turbo  ", "turbo"}, {"High", "high"}, {"", ""}};
  for (const auto &[title, id] : efforts)
    EXPECT_EQ(Builders::reasoningEffortID(title), id) << title;

  // Number groups after the name are joined by full stops, a trailing date among them. An id that
  // is nothing but the prefix comes back unchanged rather than as an empty name.
  const std::vector<std::pair<std::string, std::string>> names{
      {"claude-alpha-2-5", "Alpha 2.5"},
      {"claude-alpha-2-5-20250101", "Alpha 2.5.20250101"},
      {"claude-", "claude-"},
      {"OPUS", "Opus"}};
  for (const auto &[id, name] : names)
    EXPECT_EQ(Builders::modelDisplayName(id), name) << id;
}

TEST(ClaudeStateSnapshotBuilders, TheModelCatalogFromRecordsAndFromTheComposer) {
  // Records only: two models, the most recent one the default.
  auto catalog = Builders::modelCatalog(
      {modelRecord("claude-beta-1", "low"), modelRecord("claude-alpha-2", "high"), modelRecord("claude-beta-1")}, std::nullopt);
  ASSERT_EQ(catalog.size(), 2u);
  // Entries are sorted by id, so the default isn't always the first: here it is the second.
  EXPECT_EQ(catalog[0].id, "claude-alpha-2");
  EXPECT_EQ(catalog[0].displayName, "Alpha 2");
  EXPECT_FALSE(catalog[0].isDefault);
  EXPECT_TRUE(catalog[1].isDefault);
  EXPECT_EQ(catalog[0].description, "Claude Desktop model");
  EXPECT_EQ(catalog[0].defaultReasoningEffort, "high");
  // Efforts are pooled over the records: alpha-2 offers "low" although only a beta-1 record names
  // it.
  ASSERT_EQ(catalog[0].supportedReasoningEfforts.size(), 2u);
  EXPECT_EQ(catalog[0].supportedReasoningEfforts[0].id, "high");
  EXPECT_EQ(catalog[0].supportedReasoningEfforts[1].description, "Low");
  EXPECT_FALSE(catalog[0].defaultServiceTierID);
  EXPECT_TRUE(catalog[0].serviceTiers.empty());

  // Without "high" the first sorted effort is the default.
  catalog = Builders::modelCatalog({modelRecord("m", "medium"), modelRecord("m", "extra-fast")}, std::nullopt);
  EXPECT_EQ(catalog[0].defaultReasoningEffort, "extra-fast");
  EXPECT_EQ(catalog[0].supportedReasoningEfforts[0].description, "Extra Fast");

  // Composer titles win over the records' models.
  ClaudeDesktopComposerState composer;
  composer.modelTitles = {"Alpha 2.5 \xC2\xB7 smart", "Beta"};
  composer.effortTitles = {"Effort: Max"};
  // The record's gamma is absent from the result. The id comes from the slug, while the display
  // name keeps the composer's whole title.
  catalog = Builders::modelCatalog({modelRecord("claude-gamma")}, composer);
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0].id, "claude-alpha-2-5");
  EXPECT_EQ(catalog[0].displayName, "Alpha 2.5 \xC2\xB7 smart");
  EXPECT_EQ(catalog[1].id, "claude-beta");

  // No titles, but a current one: the records' models and that one.
  composer = {};
  composer.modelTitle = "Delta";
  catalog = Builders::modelCatalog({modelRecord("claude-gamma")}, composer);
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0].id, "claude-delta");
  EXPECT_EQ(catalog[1].id, "claude-gamma");

  // An effort alone makes no entry; a model is needed.
  EXPECT_TRUE(Builders::modelCatalog({modelRecord(std::nullopt, "high")}, std::nullopt).empty());
}

TEST(ClaudeStateSnapshotBuilders, ThePermissionCatalogKeepsModesWithATitle) {
  ClaudeDesktopComposerState composer;
  // Composer titles are mapped to mode ids, and the catalogue shows its own title for the id: "Ask
  // permissions" becomes "default", shown as "Manual".
  composer.permissionTitles = {"Plan mode", "Ask permissions"};
  composer.permissionTitle = "Accept edits";
  const auto catalog =
      Builders::permissionCatalog({modelRecord(std::nullopt, std::nullopt, "AcceptEdits"), modelRecord(std::nullopt, std::nullopt, "yolo")},
                                  composer);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto &entry : catalog) {
    entries.emplace_back(entry.id, entry.title);
    EXPECT_EQ(entry.description, "Claude Desktop permission mode");
  }
  // Code-point order: upper case first.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"AcceptEdits", "Accept edits"}, {"acceptEdits", "Accept edits"}, {"default", "Manual"},
                         {"plan", "Plan"}}));
  EXPECT_TRUE(Builders::permissionCatalog({}, std::nullopt).empty());
}

TEST(ClaudeStateSnapshotBuilders, NumericOrderPutsTwoZeroTenAfterTwoZeroNine) {
  EXPECT_TRUE(Builders::numericOrderBefore("2.0.9", "2.0.10"));
  EXPECT_FALSE(Builders::numericOrderBefore("2.0.10", "2.0.9"));
  // 9 against 10 decides before the trailing letter is reached.
  EXPECT_TRUE(Builders::numericOrderBefore("1.9", "1.10a"));
  EXPECT_TRUE(Builders::numericOrderBefore("B", "a"));
  EXPECT_TRUE(Builders::numericOrderBefore("2.0", "2.0.1"));
  // Equal names give false, as a strict ordering for sorting must.
  EXPECT_FALSE(Builders::numericOrderBefore("2.0", "2.0"));
}

TEST(ClaudeStateSnapshotBuilders, TheStatusReadsTheBundleAndTheRuntimeFolder) {
  vesk::testing::TemporaryDirectory folder;
  const auto bundle = folder.path() / "Claude.app";
  const auto home = folder.path() / "home";
  const auto runtimes = home / "Library/Application Support/Claude/claude-code";
  std::filesystem::create_directories(runtimes / "2.0.9");
  std::filesystem::create_directories(runtimes / ".3.0.0");
  // A plain file counts as an entry too. Plain text order would put "2.0.9" last, so the expected
  // "2.0.10" shows that the numeric order is used.
  std::ofstream(runtimes / "2.0.10") << "";

  for (auto format : {vesk::testing::PropertyListFormat::xml, vesk::testing::PropertyListFormat::binary}) {
    // Each round rewrites the same bundle with another version, so a value left from the XML round
    // would fail the binary one.
    vesk::testing::writeApplicationBundle(
        bundle, {{"CFBundleIdentifier", std::string("com.anthropic.claudefordesktop")},
                 {"CFBundleShortVersionString", std::string(format == vesk::testing::PropertyListFormat::xml ? "1.2" : "1.3")}},
        format);
    const ClaudeDesktopInstallation installation = Builders::readInstallation(bundle, home);
    EXPECT_EQ(installation.desktopVersion, format == vesk::testing::PropertyListFormat::xml ? "1.2" : "1.3");
    EXPECT_EQ(installation.runtimeVersion, "2.0.10");
    const auto status = Builders::serviceStatus(installation, true, 0);
    EXPECT_EQ(status.phase, domain::ClaudeServicePhase::ready);
    EXPECT_EQ(status.detail, "0 Claude Desktop tasks");
  }
  // A version that is a boolean, not a string, reads as none.
  vesk::testing::writeApplicationBundle(bundle, {{"CFBundleShortVersionString", true}});
  EXPECT_EQ(Builders::readInstallation(bundle, home).desktopVersion, std::nullopt);
  EXPECT_EQ(Builders::readInstallation(bundle, folder.path() / "nobody").runtimeVersion, std::nullopt);

  const ClaudeDesktopInstallation installed{true, "1.2", "2.0.10"};
  EXPECT_EQ(Builders::serviceStatus(installed, false, 1).phase, domain::ClaudeServicePhase::accessibilityRequired);
  EXPECT_EQ(Builders::serviceStatus(installed, false, 1).detail, "1 Claude Desktop task");
  EXPECT_EQ(Builders::serviceStatus(installed, true, 7).detail, "7 Claude Desktop tasks");
  for (bool trusted : {true, false}) {
    // Without a bundle the runtime version is none even though this home has a runtime folder, and
    // neither the trust nor the count of 3 alters the status.
    const auto missing = Builders::serviceStatus(Builders::readInstallation(std::nullopt, home), trusted, 3);
    EXPECT_EQ(missing, (domain::ClaudeServiceStatus{domain::ClaudeServicePhase::unavailable, std::nullopt,
                                                    std::nullopt, "Claude Desktop is not installed"}));
  }
}

} // namespace
