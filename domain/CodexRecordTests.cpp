/*
 * Checks the JSON forms of the Codex actions, results and state snapshots, and the rules computed
 * from them: which service tier counts as fast, when a snapshot differs enough to be published,
 * and how a failure is worded or passed on to a client. Tables of rows drive many of the tests, so
 * a new case usually means a new row. The snapshot tests start from one filled sample, built
 * afresh by each call of sampleCodexSnapshot, and change copies of it, so they share no state and
 * need no order. Refusal tests also require the error to name the offending path or rule.
 */
#include "domain/CodexAction.h"
#include "domain/CodexActionResult.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/CodexStateSnapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::invalidKeyCount;
using vesk::domain::testing::refuses;
using vesk::domain::testing::roundTrips;
using vesk::domain::testing::uint64Max;
namespace json = vesk::json;
namespace core = vesk::core;

// The expected texts list keys alphabetically, not in field order: slotIndex is the first value of
// CodexActionActivateVisibleSlot, yet focusWindow comes first in its JSON. A case without values
// still carries an empty object. The revision 18446744073709551615 is the largest 64-bit unsigned
// number, which a signed or floating-point path would not keep.
TEST(CodexActionCoding, EveryCaseIsOneKeyNamingTheCase) {
  struct Form {
    CodexAction action;
    const char *json;
  };
  const Form forms[] = {
      {CodexActionActivateVisibleSlot{5, true},
       R"({"activateVisibleSlot":{"focusWindow":true,"slotIndex":5}})"},
      {CodexActionActivateAgentSlot{2, "thread-1", uint64Max, false},
       R"({"activateAgentSlot":{"focusWindow":false,"mappingRevision":18446744073709551615,)"
       R"("slotIndex":2,"threadID":"thread-1"}})"},
      {CodexActionOpenNewTask{}, R"({"openNewTask":{}})"},
      {CodexActionSubmitComposer{}, R"({"submitComposer":{}})"},
      {CodexActionStartDictation{}, R"({"startDictation":{}})"},
      {CodexActionStopDictation{}, R"({"stopDictation":{}})"},
      {CodexActionStartIPhoneDictation{}, R"({"startIPhoneDictation":{}})"},
      {CodexActionFinishIPhoneDictation{core::Data::fromString("hi"), "m4a"},
       R"({"finishIPhoneDictation":{"audioData":"aGk=","fileExtension":"m4a"}})"},
      {CodexActionFinishIPhoneDictation{core::Data{}, "wav"},
       R"({"finishIPhoneDictation":{"audioData":"","fileExtension":"wav"}})"},
      {CodexActionCancelDictation{}, R"({"cancelDictation":{}})"},
      {CodexActionSendPendingDictation{}, R"({"sendPendingDictation":{}})"},
      {CodexActionSelectTranscriptionInput{"BuiltInMicrophoneDevice"},
       R"({"selectTranscriptionInput":{"deviceID":"BuiltInMicrophoneDevice"}})"},
      {CodexActionSelectTranscriptionEngine{TranscriptionProviderID::appleSpeech},
       R"({"selectTranscriptionEngine":{"providerID":"appleSpeech"}})"},
      {CodexActionSelectTranscriptionModel{"base.en"},
       R"({"selectTranscriptionModel":{"modelID":"base.en"}})"},
      {CodexActionDownloadTranscriptionModel{"large-v3-turbo-q5_0"},
       R"({"downloadTranscriptionModel":{"modelID":"large-v3-turbo-q5_0"}})"},
      {CodexActionRemoveTranscriptionModel{"base.en"},
       R"({"removeTranscriptionModel":{"modelID":"base.en"}})"},
      {CodexActionUpdateThreadSettings{"gpt-5", "high"},
       R"({"updateThreadSettings":{"modelID":"gpt-5","reasoningEffort":"high"}})"},
      {CodexActionUpdatePermissions{"full-access"},
       R"({"updatePermissions":{"permissionID":"full-access"}})"},
      {CodexActionUpdateFastMode{true}, R"({"updateFastMode":{"enabled":true}})"},
      {CodexActionRespondToApproval{CodexApprovalDecision::decline},
       R"({"respondToApproval":{"decision":"decline"}})"},
      {CodexActionRequestThreadPreview{"thread-1"},
       R"({"requestThreadPreview":{"threadID":"thread-1"}})"},
      {CodexActionNavigateComposer{-2}, R"({"navigateComposer":{"delta":-2}})"},
      {CodexActionActivateComposerControl{}, R"({"activateComposerControl":{}})"},
      {CodexActionCancelComposerControl{}, R"({"cancelComposerControl":{}})"},
      {CodexActionInvokeDesktopCommand{"client.focus"},
       R"({"invokeDesktopCommand":{"commandID":"client.focus"}})"},
  };
  // The variant indexes go into a set because a case may have several rows: the two
  // finishIPhoneDictation rows, one with the bytes of "hi" and one with no audio, add a single
  // index.
  std::set<std::size_t> cases;
  for (const Form &form : forms) {
    EXPECT_TRUE(codesAs(form.action, form.json));
    cases.insert(form.action.index());
  }
  // Ties the table to the variant: an alternative added to CodexAction without a row here leaves
  // the set one short and fails the test.
  EXPECT_EQ(cases.size(), std::variant_size_v<CodexAction>);
}

// One refused input. The fragment has to occur in the error text, normally as the dotted path of
// the bad key, so an input refused for some other reason does not pass; `why` only labels a
// failing row.
struct Malformed {
  const char *why;
  const char *json;
  const char *errorFragment;
};

// Each row breaks one rule and leaves the rest of its object valid, so the reported path can only
// come from that rule. The revision 18446744073709551616 is one more than the largest accepted
// value, and "aGk" is the accepted "aGk=" without its padding.
TEST(CodexActionCoding, MalformedFormsAreRefused) {
  // The rows hold plain C strings, so the text behind invalidKeyCount.data() has to end in a null
  // character. Both no known case key and two of them give that same message.
  const Malformed cases[] = {
      {"a case without values given null", R"({"openNewTask":null})", "openNewTask"},
      {"a case without values given true", R"({"cancelDictation":true})", "cancelDictation"},
      {"two valid case keys", R"({"openNewTask":{},"submitComposer":{}})", invalidKeyCount.data()},
      {"no case key", R"({"openTask":{}})", invalidKeyCount.data()},
      {"a missing mapping revision",
       R"({"activateAgentSlot":{"slotIndex":0,"threadID":"t","focusWindow":true}})",
       "activateAgentSlot.mappingRevision"},
      {"a mapping revision of 2^64",
       R"({"activateAgentSlot":{"slotIndex":0,"threadID":"t","focusWindow":true,)"
       R"("mappingRevision":18446744073709551616}})",
       "activateAgentSlot.mappingRevision"},
      {"a negative mapping revision",
       R"({"activateAgentSlot":{"slotIndex":0,"threadID":"t","focusWindow":true,)"
       R"("mappingRevision":-1}})",
       "activateAgentSlot.mappingRevision"},
      {"a decision in another case", R"({"respondToApproval":{"decision":"Approve"}})",
       "respondToApproval.decision"},
      {"an unknown engine", R"({"selectTranscriptionEngine":{"providerID":"whisper"}})",
       "selectTranscriptionEngine.providerID"},
      {"audio that is not Base64",
       R"({"finishIPhoneDictation":{"audioData":"aGk","fileExtension":"m4a"}})",
       "finishIPhoneDictation.audioData"},
      {"a fractional delta", R"({"navigateComposer":{"delta":1.5}})", "navigateComposer.delta"},
      {"fast mode as text", R"({"updateFastMode":{"enabled":"true"}})", "updateFastMode.enabled"},
  };
  for (const Malformed &c : cases)
    EXPECT_TRUE(refuses<CodexAction>(c.json, c.errorFragment)) << c.why;
}

// Only keys that name a case count towards the one-key rule: "note" beside "openNewTask" still
// leaves exactly one, whereas {"openTask":{}} in the test above leaves none and is refused. Inside
// a case, an extra key such as "tier" is skipped in the same way.
TEST(CodexActionCoding, KeysThatNameNothingAreIgnored) {
  auto outer = json::decode<CodexAction>(R"({"openNewTask":{},"note":1})");
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, CodexAction{CodexActionOpenNewTask{}});
  auto inner = json::decode<CodexAction>(R"({"updateFastMode":{"enabled":true,"tier":"fast"}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, CodexAction{CodexActionUpdateFastMode{true}});
}

// Either the id or the name is enough, compared without regard to case or surrounding white space:
// "  PRIORITY\t" matches by id, and "default" named "Fast" matches by name. The whole text must
// match, so "fastest", "Fast lane" and "f ast" do not.
TEST(CodexServiceTier, AFastTierIsNamedExactlyFastOrPriority) {
  struct Case {
    const char *id;
    const char *name;
    bool isFast;
  };
  const Case cases[] = {
      {"fast", "Standard", true},
      {"default", "Fast", true},
      {"flex", "Priority\n", true},
      {"  PRIORITY\t", "Standard", true},
      {"\u00A0fast\u00A0", "Standard", true}, // no-break spaces around
      {"fastest", "Fast lane", false},
      {"priority-high", "Not priority", false},
      {"default", "", false},
      {"f ast", "prio rity", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ((CodexServiceTierDescriptor{c.id, c.name, std::nullopt}.isFast()), c.isFast)
        << "id \"" << c.id << "\", name \"" << c.name << "\"";
}

// Builds a model with just the fields the tier rules need. The id doubles as the display name, and
// fields not set here keep the defaults of AgentModelDescriptor, so a test that needs reasoning
// efforts adds them afterwards, as sampleCodexSnapshot does.
AgentModelDescriptor modelWithTiers(std::string id, bool isDefault,
                                    std::vector<CodexServiceTierDescriptor> tiers) {
  AgentModelDescriptor model;
  model.id = id;
  model.displayName = id;
  model.isDefault = isDefault;
  model.serviceTiers = std::move(tiers);
  return model;
}

// Stored order decides when several tiers qualify: "standard" wins through its name "Fast"
// although "priority" behind it matches by id as well.
TEST(AgentModelDescriptor, TheFastTierIsTheFirstMatchAsStored) {
  AgentModelDescriptor model = modelWithTiers(
      "gpt-5", true, {{"standard", "Fast", std::nullopt}, {"priority", "Priority", std::nullopt}});
  ASSERT_TRUE(model.fastServiceTier());
  EXPECT_EQ(model.fastServiceTier()->id, "standard");

  // Trimming and case folding serve the comparison only. The tier handed back keeps " Priority "
  // with its spaces, which matters because isFastModeEnabled compares that id exactly with the
  // selected one.
  model.serviceTiers = {{"flex", "Flex", std::nullopt}, {" Priority ", "Speedy", "quick"}};
  ASSERT_TRUE(model.fastServiceTier());
  EXPECT_EQ(*model.fastServiceTier(),
            (CodexServiceTierDescriptor{" Priority ", "Speedy", "quick"}));

  // A list without a match and an empty list both give no tier, not a fallback to the first one.
  model.serviceTiers = {{"flex", "Flex", std::nullopt}};
  EXPECT_FALSE(model.fastServiceTier());
  model.serviceTiers.clear();
  EXPECT_FALSE(model.fastServiceTier());
}

// Covers the two choices made in turn by isFastModeEnabled: first the model, then that model's
// fast tier. With "gone" selected, the catalogue's default model is used, its fast tier is
// "fast-b", and so the selected tier "fast-b" counts as fast.
TEST(CodexStateSnapshot, FastModeIsOnOnlyForTheChosenModelsFastTier) {
  const CodexServiceTierDescriptor fastA{"fast-a", "Fast", std::nullopt};
  const CodexServiceTierDescriptor fastB{"fast-b", "Priority", std::nullopt};
  const CodexServiceTierDescriptor fastC{"fast-c", "fast", std::nullopt};
  const CodexServiceTierDescriptor spaced{" Priority ", "Speedy", std::nullopt};
  const CodexServiceTierDescriptor flex{"flex", "Flex", std::nullopt};
  // The default model stands second on purpose of the fallback rows: if the first model were taken
  // instead, its fast tier "fast-a" would not equal "fast-b" and those rows would fail. "flex"
  // precedes fastA, so the fast tier need not be the first in its list.
  const std::vector<AgentModelDescriptor> catalog = {
      modelWithTiers("first", false, {flex, fastA}),
      modelWithTiers("default", true, {fastB}),
      modelWithTiers("spaced", false, {spaced}),
      modelWithTiers("slow", false, {flex}),
  };
  // With no default marked, an unknown selection falls to "first", whose fast tier is "fast-c".
  // "fast-b" belongs to the second model and must therefore give false.
  const std::vector<AgentModelDescriptor> noDefault = {
      modelWithTiers("first", false, {fastC}),
      modelWithTiers("second", false, {fastB}),
  };
  struct Case {
    const char *story;
    std::vector<AgentModelDescriptor> catalog;
    std::optional<std::string> model;
    std::optional<std::string> tier;
    bool enabled;
  };
  // The last row selects a tier the model really offers, but "flex" is not fast, so the model has
  // no fast tier to compare with and the answer is false.
  const Case cases[] = {
      {"no tier selected", catalog, "first", std::nullopt, false},
      {"an empty catalogue", {}, "first", "fast-a", false},
      {"the selected model's fast tier", catalog, "first", "fast-a", true},
      {"another model's fast tier", catalog, "first", "fast-b", false},
      {"a model not in the catalogue falls back to the default", catalog, "gone", "fast-b", true},
      {"no selected model uses the default", catalog, std::nullopt, "fast-b", true},
      {"without a default the first model counts", noDefault, "gone", "fast-c", true},
      {"without a default a later model does not", noDefault, "gone", "fast-b", false},
      {"tier ids compare exactly", catalog, "spaced", "priority", false},
      {"the stored id with its spaces", catalog, "spaced", " Priority ", true},
      {"a model without a fast tier", catalog, "slow", "flex", false},
  };
  for (const Case &c : cases) {
    CodexStateSnapshot snapshot;
    snapshot.modelCatalog = c.catalog;
    snapshot.selectedModelID = c.model;
    snapshot.selectedServiceTierID = c.tier;
    EXPECT_EQ(snapshot.isFastModeEnabled(), c.enabled) << c.story;
  }
}

// Fills both counters with different values above the signed 64-bit range, so a round trip shows a
// lost bit as well as swapped fields. The tests below rely on two slots, the first active with a
// latest turn and the second without one, and on optional fields that are set, since erasing an
// unset one would prove nothing.
CodexStateSnapshot sampleCodexSnapshot() {
  CodexStateSnapshot snapshot;
  snapshot.service = {CodexServicePhase::ready, "/opt/codex/bin/codex", "0.40.0",
                      "user@example.com", "Codex ready"};
  snapshot.agentSlots = {
      {"t1", "Fix the build", "/src/app", core::dateFromMillisecondsSince1970(1'700'000'000'000),
       CodexThreadPhase::active, "turn-9", true},
      {"t2", "Write docs", "/src/docs", core::dateFromMillisecondsSince1970(1'700'000'500'000),
       CodexThreadPhase::notLoaded, std::nullopt, false},
  };
  snapshot.selectedThreadID = "t1";
  snapshot.mappingRevision = uint64Max;
  snapshot.sequence = uint64Max - 1;
  snapshot.transcription = TranscriptionStateSnapshot::initial();
  snapshot.composerNavigation =
      AgentComposerNavigationSnapshot{"model", "Model", true, 3, {"GPT-5", "GPT-5 mini"}, 1};
  snapshot.modelCatalog = {modelWithTiers("gpt-5", true, {{"priority", "Priority", "fast"}})};
  snapshot.modelCatalog[0].supportedReasoningEfforts = {{"low", std::nullopt}, {"high", "deep"}};
  snapshot.modelCatalog[0].defaultReasoningEffort = "low";
  snapshot.selectedModelID = "gpt-5";
  snapshot.selectedReasoningEffort = "high";
  snapshot.selectedServiceTierID = "priority";
  snapshot.permissionCatalog = {{"read-only", "Read only", std::nullopt},
                                {"full", "Full access", "everything"}};
  snapshot.selectedPermissionID = "full";
  return snapshot;
}

// Each row makes one change to a copy and states whether the publication key must change with it.
// Moving a slot's date to 1970 must not, while moving its phase from active to idle must.
TEST(CodexStateSnapshot, PublicationIgnoresTheSequenceAndSlotDatesOnly) {
  const CodexStateSnapshot published = sampleCodexSnapshot();
  struct Case {
    const char *story;
    // A plain function pointer suffices because the lambdas capture nothing; they act only on the
    // snapshot passed in.
    void (*change)(CodexStateSnapshot &);
    bool publishes;
  };
  const Case cases[] = {
      {"only the sequence", [](CodexStateSnapshot &s) { s.sequence = 0; }, false},
      {"only a slot's recency",
       [](CodexStateSnapshot &s) { s.agentSlots[1].updatedAt = core::Date{}; }, false},
      {"a slot's phase",
       [](CodexStateSnapshot &s) { s.agentSlots[0].phase = CodexThreadPhase::idle; }, true},
      {"the mapping revision", [](CodexStateSnapshot &s) { s.mappingRevision = 0; }, true},
      {"the dictation state",
       [](CodexStateSnapshot &s) { s.transcription.phase = TranscriptionPhase::recording; }, true},
      {"the service detail", [](CodexStateSnapshot &s) { s.service.detail = "Codex busy"; }, true},
  };
  for (const Case &c : cases) {
    CodexStateSnapshot candidate = published;
    c.change(candidate);
    // Proves that the change took effect. Without this check, a row expecting no publication would
    // also pass if its lambda set a field to the value it already had.
    EXPECT_NE(candidate, published) << c.story << ": the record's equality sees every field";
    EXPECT_EQ(candidate.publicationKey() != published.publicationKey(), c.publishes) << c.story;
  }
  // The mapping revision has to survive in the key, because clients send it back with
  // activateAgentSlot.
  EXPECT_EQ(published.publicationKey().mappingRevision, published.mappingRevision);
}

// The sample's counters are 2^64-1 and 2^64-2, both beyond 2^63-1, so reading or writing them as
// signed numbers would break the equality.
TEST(CodexStateSnapshot, RoundTripsWithCountersAboveTheSignedRange) {
  EXPECT_TRUE(roundTrips(sampleCodexSnapshot()));
}

TEST(CodexStateSnapshot, OptionalFieldsMayBeMissingButTheOthersAreRequired) {
  auto full = json::toValue(sampleCodexSnapshot());
  ASSERT_TRUE(full);

  // Works on a copy, because the complete value is needed again for the removals below.
  json::Value sparse = *full;
  for (const char *key :
       {"composerNavigation", "selectedThreadID", "selectedModelID", "selectedReasoningEffort",
        "selectedServiceTierID", "selectedPermissionID"})
    sparse.erase(key);
  sparse["agentSlots"][0].erase("latestTurnID");
  auto decoded = json::fromValue<CodexStateSnapshot>(sparse);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->composerNavigation);
  EXPECT_FALSE(decoded->selectedModelID);
  EXPECT_FALSE(decoded->agentSlots[0].latestTurnID);

  struct Removal {
    const char *path;
    void (*remove)(json::Value &);
  };
  // The path is the text the error must contain, including the index for an array element. The
  // last three rows keep the key but give it a bad value: a negative counter, a fraction, and a
  // phase whose capital letter matches no enum name.
  const Removal removals[] = {
      {"agentSlots", [](json::Value &v) { v.erase("agentSlots"); }},
      {"service.detail", [](json::Value &v) { v["service"].erase("detail"); }},
      {"transcription", [](json::Value &v) { v.erase("transcription"); }},
      {"agentSlots[0].isPinned", [](json::Value &v) { v["agentSlots"][0].erase("isPinned"); }},
      {"mappingRevision", [](json::Value &v) { v["mappingRevision"] = -1; }},
      {"sequence", [](json::Value &v) { v["sequence"] = 1.5; }},
      {"service.phase", [](json::Value &v) { v["service"]["phase"] = "Ready"; }},
  };
  for (const Removal &removal : removals) {
    // Starts each row from the complete value again, so that an earlier removal cannot be the
    // cause of the refusal.
    json::Value broken = *full;
    removal.remove(broken);
    auto refused = json::fromValue<CodexStateSnapshot>(broken);
    ASSERT_FALSE(refused) << removal.path;
    EXPECT_NE(refused.error().message().find(removal.path), std::string::npos)
        << refused.error().message();
  }
}

// A missing selectedOptionIndex reads as no selection. An empty optionTitles array is accepted,
// but leaving the key out is refused: no titles must be said explicitly.
TEST(CodexComposerNavigation, TheSelectedOptionIsOptionalTheTitlesAreNot) {
  auto decoded = json::decode<AgentComposerNavigationSnapshot>(
      R"({"targetID":"model","title":"Model","isMenuOpen":false,"targetCount":2,"optionTitles":[]})");
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->selectedOptionIndex);
  EXPECT_TRUE(refuses<AgentComposerNavigationSnapshot>(
      R"({"targetID":"model","title":"Model","isMenuOpen":false,"targetCount":2})",
      "optionTitles"));
}

// Unset optionals leave their keys out instead of writing null, so a plain success has only
// message, requestID and success. On reading, message is required, and failure must match its enum
// name in exact case.
TEST(CodexActionResult, AFailureCodeIsWrittenOnlyWhenThereIsOne) {
  const auto id = *core::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_TRUE(
      codesAs(CodexActionResult{id, true, std::nullopt, "Opened", std::nullopt, std::nullopt},
              R"({"message":"Opened","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("success":true})"));
  EXPECT_TRUE(codesAs(CodexActionResult{id, false, CodexActionFailure::chatGPTMissing,
                                        "ChatGPT is missing", std::nullopt, std::nullopt},
                      R"({"failure":"chatGPTMissing","message":"ChatGPT is missing",)"
                      R"("requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false})"));
  EXPECT_TRUE(roundTrips(CodexActionResult{
      id, true, std::nullopt, "Preview ready", sampleCodexSnapshot(),
      AgentTaskPreview{"t1", "Fix the build", "Done.",
                       core::dateFromMillisecondsSince1970(1'700'000'000'000), std::nullopt}}));
  EXPECT_TRUE(refuses<CodexActionResult>(
      R"({"failure":"ChatGPTMissing","message":"","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false})",
      "failure"));
  EXPECT_TRUE(refuses<CodexActionResult>(
      R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false})", "message"));
}

// Walks the enum's name table, so a failure added there is checked without a change to the loop.
// The set keeps views, so the message texts must outlive each pass.
TEST(CodexActionFailureMessages, EachFailureHasItsOwnScreenTextApartFromItsSentence) {
  std::set<std::string_view> seen;
  for (const auto &entry : enumNames(CodexActionFailure{})) {
    SCOPED_TRACE(std::string(entry.name));
    auto text = defaultMessage(entry.value);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, describe(entry.value));
    EXPECT_NE(text.back(), '.');
    EXPECT_TRUE(seen.insert(text).second) << "shared with another failure: " << text;
  }
  // Since duplicates fail above, this size equals the number of entries in the name table; adding
  // or removing a failure means changing the number here.
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(defaultMessage(CodexActionFailure::staleAgentMapping), "Acrylic slot order changed; try again");
  EXPECT_EQ(defaultMessage(CodexActionFailure::threadUnavailable), "The selected task is unavailable");
  EXPECT_EQ(defaultMessage(CodexActionFailure::shortcutVerificationFailed),
            "Return to the task where dictation started and try Send again");
  EXPECT_EQ(defaultMessage(CodexActionFailure::internalFailure), "Codex action failed");
}

} // namespace

namespace {

// Threads that are gone and stale mappings both reach the client as targetNotFound, so the mapping
// cannot be reversed.
TEST(CodexActionFailureMapping, OnlyTheFailuresAControllerCanActOnKeepACodeOfTheirOwn) {
  using F = CodexActionFailure;
  using C = ClientActionFailure;
  const std::pair<F, C> mapped[] = {{F::authenticationRequired, C::authenticationRequired},
                                    {F::threadUnavailable, C::targetNotFound},
                                    {F::staleAgentMapping, C::targetNotFound},
                                    {F::accessibilityDenied, C::permissionDenied},
                                    {F::incompatibleVersion, C::incompatibleVersion},
                                    {F::timeout, C::timeout}};
  for (const auto &entry : enumNames(F{})) {
    // Failures without a row are expected as internalFailure, so a new one must either map there
    // or get its own row in the table.
    C expected = C::internalFailure;
    for (const auto &[failure, client] : mapped)
      if (failure == entry.value)
        expected = client;
    EXPECT_EQ(clientActionFailure(entry.value), expected) << entry.name;
  }
}

} // namespace
