// The adapter author's guide (docs/adapters.md) against the code: every
// protocol method, manifest key, technique, manifest failure code and file
// name the code knows is named in it, in backticks. The lists come from the
// code's own tables and from what the manifest coder writes, so a method or
// key added to the code without a word in the guide fails here; a
// behaviour state's keys come with whether the decoder requires them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "adapters/AdapterBundleManifest.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/AdapterLaunch.h"
#include "adapters/AdapterProcess.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterTechniqueReplies.h"
#include "adapters/ExternalAdapterManager.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "core/JsonCoding.h"
#include "domain/ClientStateSnapshot.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"

namespace vesk::adapters {
namespace {

std::string guide() { return vesk::testing::readWholeFile(vesk::testing::buildPath("VESK_ADAPTER_GUIDE")); }

// A manifest with every optional part present and every list filled, so
// that its JSON holds every key the coder knows.
AdapterBundleManifest everyPartManifest() {
  AdapterBundleManifest manifest = testing::sampleAdapterManifest();
  domain::ClientManifest &client = manifest.client;
  client.capabilities = {domain::ControllerCapability::taskSelection};
  client.techniques = {domain::ClientTechnique::cli};
  client.versionPolicy.exactVersions = {"1.0"};
  client.behaviors[0].liveStatePresentation = domain::ControlLiveStatePresentation::clientSlot;
  client.behaviors[0].keycap = "O";
  client.defaultAssignments.at(domain::ControlID::acrylic0).symbolOverride = "star";
  auto &setting = client.settings[0];
  setting.detail = "How it runs";
  setting.defaultValue = domain::ClientValue::string("fast");
  setting.options[0].detail = "Quickly";
  client.presentationMetadata = {{"resourceLayout", domain::ClientValue::string("rankedApplications")}};
  client.adapterVersion = "1.0";
  client.testedConfiguration = domain::ClientTestedConfiguration{"2.0", "20", "1.0", "10", "2026-01-01"};
  return manifest;
}

// Every key of every object in `value`, except the keys of objects that are
// maps of data (control ids, metadata names), whose values are still
// walked.
void collectKeys(const json::Value &value, std::set<std::string> &keys, bool isMap = false) {
  if (value.is_array()) {
    for (const auto &element : value)
      collectKeys(element, keys);
  } else if (value.is_object()) {
    for (const auto &[key, member] : value.items()) {
      if (!isMap)
        keys.insert(key);
      collectKeys(member, keys, !isMap && (key == "defaultAssignments" || key == "presentationMetadata"));
    }
  }
}

TEST(AdapterGuide, NamesEveryManifestKeyTheCoderWrites) {
  const std::string text = guide();
  ASSERT_FALSE(text.empty());
  auto encoded = json::toValue(everyPartManifest());
  ASSERT_TRUE(encoded);
  std::set<std::string> keys;
  collectKeys(*encoded, keys);
  // The walk saw the nested records too, not just the top.
  ASSERT_TRUE(keys.contains("compatibleControlTypes") && keys.contains("symbolOverride") &&
              keys.contains("desktopBuild"));
  for (const auto &key : keys)
    EXPECT_NE(text.find("`" + key + "`"), std::string::npos) << "the guide does not name the manifest key " << key;
}

TEST(AdapterGuide, NamesEveryMethodTechniqueFailureCodeAndFile) {
  const std::string text = guide();
  ASSERT_FALSE(text.empty());
  std::set<std::string> names;
  for (const auto &method : enumNames(AdapterRPCMethod{}))
    names.insert(std::string(method.name));
  for (const auto &technique : enumNames(domain::ClientTechnique{}))
    names.insert(std::string(technique.name));
  for (const auto &failure : enumNames(AdapterManifestFailure{}))
    names.insert(std::string(failure.name));
  names.insert(adapterDataDirectoryVariable);
  names.insert(techniqueFailedCode);
  names.insert(ExternalAdapterManager::enabledKey);
  names.insert(std::string(AdapterBundleStore::manifestName));
  names.insert(std::string(AdapterBundleStore::approvalsName));
  names.insert("." + std::string(AdapterBundleStore::bundleExtension));
  for (const auto &name : names) {
    const bool named = text.find("`" + name + "`") != std::string::npos ||
                       text.find("`*" + name + "`") != std::string::npos;
    EXPECT_TRUE(named) << "the guide does not name " << name;
  }
}

TEST(AdapterGuide, NamesEveryBehaviourStateKeyRequiredOrOptionalAsTheDecoderReadsIt) {
  const std::string text = guide();
  ASSERT_FALSE(text.empty());
  // A behaviour state with every key, read and written again by the coder:
  // the keys are the ones it writes.
  auto read = json::decode<domain::ClientBehaviorState>(
      R"({"behaviorID":"b","isAvailable":true,"isActive":false,"value":1,"displayValue":"one",)"
      R"("options":[{"id":"o","title":"O","isAvailable":true}],"selectedOptionID":"o","range":[0,1]})");
  ASSERT_TRUE(read) << read.error().message();
  auto written = json::toValue(*read);
  ASSERT_TRUE(written && written->is_object());
  std::set<std::string> keys;
  for (const auto &[key, value] : written->items())
    keys.insert(key);
  ASSERT_TRUE(keys.contains("options") && keys.contains("range")) << "every optional key was written";
  for (const auto &key : keys) {
    // Required when the decoder refuses the state without it.
    json::Value without = *written;
    without.erase(key);
    const bool required = !json::fromValue<domain::ClientBehaviorState>(without);
    const std::string row = "| `" + key + "` | " + (required ? "required" : "optional") + " |";
    EXPECT_NE(text.find(row), std::string::npos) << "the guide's behaviour state table lacks " << row;
  }
}

// A reference to the README (README, "<section>") names a section that is
// there, so that a reader sent on finds it.
TEST(AdapterGuide, EveryReadmeSectionItNamesExists) {
  const std::string text = guide();
  const std::string readme = vesk::testing::readWholeFile(vesk::testing::buildPath("VESK_README"));
  ASSERT_FALSE(readme.empty());
  const std::string marker = "(README, \"";
  std::size_t references = 0;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto end = text.find('"', start);
    ASSERT_NE(end, std::string::npos);
    // A name may be broken over two lines of the guide.
    std::string section = text.substr(start, end - start);
    for (auto &c : section)
      if (c == '\n')
        c = ' ';
    std::string collapsed;
    for (char c : section)
      if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' '))
        collapsed += c;
    ++references;
    EXPECT_NE(readme.find("\n## " + collapsed + "\n"), std::string::npos) << "no README section " << collapsed;
  }
  EXPECT_GE(references, 1u);
}

} // namespace
} // namespace vesk::adapters
