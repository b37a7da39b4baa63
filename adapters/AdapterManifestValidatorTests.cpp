/*
 * Starts from a valid sample manifest, applies one edit per case and checks which failure
 * validateAdapterManifest reports, or that it reports none. Where an edit breaks several rules at
 * once, the expected failure fixes the order in which the rules run, so reordering the checks
 * shows up here. Limits are mostly tested as pairs, the longest value that passes and the first
 * that does not. The last test covers the manifest's JSON form and the spelling of the failures.
 */
#include "adapters/AdapterBundleManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "adapters/testing/AdapterTestSupport.h"
#include "core/JsonCoding.h"

namespace {

using namespace vesk;
using adapters::AdapterBundleManifest;
using adapters::AdapterManifestFailure;
using adapters::testing::sampleAdapterManifest;
using domain::ControlID;
using domain::ControlType;
using MF = AdapterManifestFailure;

// Repeats a whole piece, not a byte, so a two-byte letter repeated 128 times gives 128 characters
// in 256 bytes. The id case built this way shows that the limit counts characters.
std::string repeated(const std::string &piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// The edit gets a fresh copy of the sample, so cases cannot affect each other, and whatever it
// leaves alone stays valid.
struct ValidationCase {
  const char *name;
  std::function<void(AdapterBundleManifest &)> edit;
  std::optional<AdapterManifestFailure> expected; // none: passes
};

// GoogleTest takes only letters, digits and underscores here, so other characters become
// underscores: "a space" at index 8 is named a_space_8. The index keeps names apart that become
// equal this way. The cast matters because isalnum is undefined for a negative char.
std::string validationCaseName(const ::testing::TestParamInfo<ValidationCase> &param) {
  std::string name;
  for (char c : std::string(param.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(param.index);
}

class ManifestRules : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ManifestRules, ReportTheFirstRuleBroken) {
  const auto &c = GetParam();
  AdapterBundleManifest manifest = sampleAdapterManifest();
  c.edit(manifest);
  auto result = adapters::validateAdapterManifest(manifest);
  if (!c.expected) {
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a result that holds a success.
    EXPECT_TRUE(result) << c.name << ": " << core::enumName(result.error());
    return;
  }
  // ASSERT rather than EXPECT: the next line reads error(), which a passing result does not have.
  ASSERT_FALSE(result) << c.name;
  EXPECT_EQ(result.error(), *c.expected) << c.name << ": " << core::enumName(result.error());
}

void setID(AdapterBundleManifest &manifest, std::string id) { manifest.client.id = domain::ClientID(std::move(id)); }

// Valid by itself, so a case that adds it under an id already in use fails for the duplicate and
// nothing else. A case that wants a second fault spoils a field afterwards.
domain::ControlBehaviorDescriptor behavior(std::string id) {
  domain::ControlBehaviorDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.title = "Title";
  descriptor.symbol = "star";
  descriptor.compatibleControlTypes = {ControlType::dial};
  return descriptor;
}

// Leaves the options empty, which is accepted for a toggle but not for a choice; the table has a
// case for each.
domain::ClientSettingDescriptor toggle(std::string id) {
  domain::ClientSettingDescriptor setting;
  setting.id = std::move(id);
  setting.title = "Toggle";
  setting.kind = domain::ClientSettingKind::toggle;
  return setting;
}

const std::string accented = "caf\xC3\xA9"; // café, composed

// Ids are judged by form before the reserved names: "cursor" has one piece and is reported as
// invalidClientID, while the reserved prefix in capitals is well formed and gets as far as
// reservedClientID. Lengths are taken before trimming: 63 digits and two spaces make 65 characters
// and fail, though the trimmed text would fit in 64.
INSTANTIATE_TEST_SUITE_P(
    Validator, ManifestRules,
    ::testing::Values(
        ValidationCase{"the sample", [](auto &) {}, std::nullopt},
        ValidationCase{"Cursor with a capital is not the built-in id", [](auto &m) { setID(m, "Cursor.tool"); },
                       std::nullopt},
        ValidationCase{"the reserved prefix in capitals", [](auto &m) { setID(m, "COM.TARNEL.x"); },
                       MF::reservedClientID},
        ValidationCase{"a built-in id has one piece: the id rule runs first", [](auto &m) { setID(m, "cursor"); },
                       MF::invalidClientID},
        ValidationCase{"a piece of 128 characters", [](auto &m) { setID(m, "com." + repeated("a", 128)); },
                       std::nullopt},
        ValidationCase{"a piece of 129 characters", [](auto &m) { setID(m, "com." + repeated("a", 129)); },
                       MF::invalidClientID},
        ValidationCase{"a piece of 128 accented letters, 256 bytes",
                       [](auto &m) { setID(m, "com." + repeated("\xC3\xA9", 128)); }, std::nullopt},
        ValidationCase{"an accented letter", [](auto &m) { setID(m, "com." + accented); }, std::nullopt},
        ValidationCase{"a space", [](auto &m) { setID(m, "com.my tool"); }, MF::invalidClientID},
        ValidationCase{"a plus sign", [](auto &m) { setID(m, "com.my+tool"); }, MF::invalidClientID},
        ValidationCase{"a slash", [](auto &m) { setID(m, "com/x.y"); }, MF::invalidClientID},
        ValidationCase{"two dots in a row", [](auto &m) { setID(m, "com..tool"); }, MF::invalidClientID},
        ValidationCase{"a leading dot", [](auto &m) { setID(m, ".com.tool"); }, MF::invalidClientID},
        ValidationCase{"a trailing dot", [](auto &m) { setID(m, "com.tool."); }, MF::invalidClientID},
        ValidationCase{"a version of 64 characters", [](auto &m) { m.adapterVersion = repeated("9", 64); },
                       std::nullopt},
        ValidationCase{"a version of 65 characters, trimmable",
                       [](auto &m) { m.adapterVersion = repeated("9", 63) + "  "; }, MF::invalidVersion},
        ValidationCase{"a version of spaces", [](auto &m) { m.adapterVersion = "   "; }, MF::invalidVersion},
        ValidationCase{"an absolute executable", [](auto &m) { m.executable = "/bin/sh"; }, MF::invalidExecutable},
        ValidationCase{"a doubled slash", [](auto &m) { m.executable = "bin//adapter"; }, MF::invalidExecutable},
        ValidationCase{"a trailing slash", [](auto &m) { m.executable = "bin/"; }, MF::invalidExecutable},
        ValidationCase{"a parent piece", [](auto &m) { m.executable = "bin/../adapter"; }, MF::invalidExecutable},
        ValidationCase{"a dot piece", [](auto &m) { m.executable = "./adapter"; }, MF::invalidExecutable},
        ValidationCase{"a backslash", [](auto &m) { m.executable = "bin\\adapter"; }, MF::invalidExecutable},
        ValidationCase{"a blank display name", [](auto &m) { m.client.displayName = " \n"; },
                       MF::invalidPresentation},
        ValidationCase{"a symbol of 129 characters", [](auto &m) { m.client.symbol = repeated("s", 129); },
                       MF::invalidPresentation},
        ValidationCase{"a subtitle of 256 characters", [](auto &m) { m.client.subtitle = repeated("s", 256); },
                       std::nullopt},
        ValidationCase{"a subtitle of 257 characters", [](auto &m) { m.client.subtitle = repeated("s", 257); },
                       MF::invalidPresentation},
        ValidationCase{"an empty subtitle", [](auto &m) { m.client.subtitle = ""; }, std::nullopt},
        ValidationCase{"the agent style",
                       [](auto &m) { m.client.surfaceStyle = domain::ControllerSurfaceStyle::agent; }, std::nullopt},
        ValidationCase{"the local style",
                       [](auto &m) { m.client.surfaceStyle = domain::ControllerSurfaceStyle::local; },
                       MF::invalidPresentation},
        ValidationCase{"a behaviour with an empty description",
                       [](auto &m) { m.client.behaviors[0].description = ""; }, std::nullopt},
        ValidationCase{"a behaviour with no compatible types",
                       [](auto &m) { m.client.behaviors[0].compatibleControlTypes.clear(); }, MF::invalidBehavior},
        ValidationCase{"duplicate behaviours, one invalid: the element check runs first",
                       [](auto &m) {
                         // Breaks two rules, a repeated id and an empty title. That
                         // invalidBehavior is reported shows that each behaviour is checked before
                         // their ids are compared.
                         auto bad = behavior("tool.open");
                         bad.title = "";
                         m.client.behaviors.push_back(bad);
                       },
                       MF::invalidBehavior},
        ValidationCase{"duplicate valid behaviours", [](auto &m) { m.client.behaviors.push_back(behavior("tool.open")); },
                       MF::duplicateBehavior},
        ValidationCase{"the switcher on touch0, undeclared",
                       [](auto &m) {
                         // The switcher is accepted here although the manifest does not declare it
                         // among its behaviours, unlike "nope" further down, which is refused.
                         m.client.defaultAssignments[ControlID::touch0] =
                             domain::ControlBehaviorAssignment("client.switcher");
                       },
                       std::nullopt},
        ValidationCase{"the switcher on dial0",
                       [](auto &m) {
                         // The same assignment that passes on touch0: being exempt from
                         // declaration does not let the switcher go on any control.
                         m.client.defaultAssignments[ControlID::dial0] =
                             domain::ControlBehaviorAssignment("client.switcher");
                       },
                       MF::invalidDefaultAssignment},
        ValidationCase{"a behaviour on a control of a type it does not fit",
                       [](auto &m) {
                         // "tool.open" is declared in the sample, so it is the control's type that
                         // fails here and not the lookup of the id.
                         m.client.defaultAssignments[ControlID::wide0] = domain::ControlBehaviorAssignment("tool.open");
                       },
                       MF::invalidDefaultAssignment},
        ValidationCase{"an undeclared behaviour",
                       [](auto &m) {
                         m.client.defaultAssignments[ControlID::command0] = domain::ControlBehaviorAssignment("nope");
                       },
                       MF::invalidDefaultAssignment},
        ValidationCase{"a choice without options", [](auto &m) { m.client.settings[0].options.clear(); },
                       MF::invalidSetting},
        ValidationCase{"a toggle without options", [](auto &m) { m.client.settings.push_back(toggle("tool.on")); },
                       std::nullopt},
        ValidationCase{"duplicate settings, one invalid: uniqueness runs first",
                       [](auto &m) {
                         // Also breaks two rules, but settings run the other way round from
                         // behaviours: the repeated id is found before the blank title is looked
                         // at.
                         auto bad = toggle("tool.mode");
                         bad.title = " ";
                         m.client.settings.push_back(bad);
                       },
                       MF::duplicateSetting},
        ValidationCase{"an option with a detail of 1,025 characters",
                       [](auto &m) { m.client.settings[0].options[0].detail = repeated("d", 1025); },
                       MF::invalidSetting},
        ValidationCase{"duplicate options", [](auto &m) {
                         // A repeated option is reported as a fault of its setting, whereas
                         // repeated settings have a failure of their own. Passing push_back an
                         // element of the same vector is allowed, even when the vector has to
                         // grow.
                         m.client.settings[0].options.push_back(m.client.settings[0].options[0]);
                       },
                       MF::invalidSetting},
        ValidationCase{"bundle schema 2 with everything else wrong",
                       [](auto &m) {
                         // The schema version has to be judged first, since the other rules
                         // describe the schema this host knows. Here the protocol, id, version,
                         // executable and style are wrong as well, and none of them may be
                         // reported instead.
                         m.bundleSchemaVersion = 2;
                         m.adapterProtocolVersion = 3;
                         setID(m, "x");
                         m.adapterVersion = "";
                         m.executable = "/";
                         m.client.surfaceStyle = domain::ControllerSurfaceStyle::local;
                       },
                       MF::unsupportedBundleSchema},
        ValidationCase{"protocol 2", [](auto &m) { m.adapterProtocolVersion = 2; }, MF::unsupportedAdapterProtocol}),
    validationCaseName);

// Reads the sample back from its text, then removes one key at a time and expects decoding to fail
// with a message that names the key. It ends with the failures' coded names.
TEST(AdapterManifest, EveryKeyIsRequiredAndFailuresCodeAsTheirNames) {
  auto text = adapters::testing::manifestText(sampleAdapterManifest());
  auto back = json::decode<AdapterBundleManifest>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sampleAdapterManifest());
  for (const char *key : {"bundleSchemaVersion", "adapterProtocolVersion", "adapterVersion", "executable", "client"}) {
    // Parsed again for each key, so that exactly one is missing and the error can only be about
    // that one.
    auto document = json::parse(text).value();
    document.erase(key);
    auto decoded = json::fromValue<AdapterBundleManifest>(document);
    ASSERT_FALSE(decoded) << key;
    EXPECT_NE(decoded.error().message().find(key), std::string::npos) << decoded.error().message();
  }
  EXPECT_EQ(*json::encode(MF::reservedClientID, json::Style::wire), R"("reservedClientID")");
  EXPECT_EQ(*json::decode<AdapterManifestFailure>(R"("duplicateSetting")"), MF::duplicateSetting);
  // Names are matched with their case: a capital first letter is enough to make the value unknown.
  EXPECT_FALSE(json::decode<AdapterManifestFailure>(R"("DuplicateSetting")"));
}

} // namespace
