/*
 * Pins the JSON form of dictation requests and of their results, along with the display name and
 * the lease use that belong to a request. The tests are mostly tables: codesAs pairs a value with
 * its JSON text, and refuses pairs a bad text with a fragment of the expected error. Texts that
 * decode but carry surplus keys are decoded directly and compared as values. The tests share no
 * mutable state, so their order does not matter.
 */
#include "domain/DictationAction.h"

#include <gtest/gtest.h>

#include <set>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::invalidKeyCount;
using vesk::domain::testing::refuses;
namespace json = vesk::json;
namespace core = vesk::core;

TEST(DictationActionCoding, EveryCaseHasItsFormNameAndLeaseUse) {
  using L = DictationLeaseUse;
  struct Form {
    DictationAction action;
    const char *json;
    const char *name;
    L lease;
  };
  // The two finishFromController rows differ in their audio: the four bytes of "RIFF" become eight
  // Base64 characters, the last two being padding, while empty audio is still written as "" and
  // not left out.
  const Form forms[] = {
      {DictationActionStart{ClientID("codex")}, R"({"start":{"for":"codex"}})", "start", L::takes},
      {DictationActionStop{}, R"({"stop":{}})", "stop", L::freeOrSenders},
      {DictationActionCancel{}, R"({"cancel":{}})", "cancel", L::freeOrSenders},
      {DictationActionStartFromController{ClientID("com.example.notes")},
       R"({"startFromController":{"for":"com.example.notes"}})", "start (controller mic)",
       L::takes},
      {DictationActionFinishFromController{core::Data::fromString("RIFF"), "wav"},
       R"({"finishFromController":{"audioData":"UklGRg==","fileExtension":"wav"}})",
       "finish (controller mic)", L::freeOrSenders},
      {DictationActionFinishFromController{core::Data{}, "m4a"},
       R"({"finishFromController":{"audioData":"","fileExtension":"m4a"}})",
       "finish (controller mic)", L::freeOrSenders},
      {DictationActionSendPending{}, R"({"sendPending":{}})", "send", L::freeOrSenders},
      {DictationActionSelectInput{"system-default"},
       R"({"selectInput":{"deviceID":"system-default"}})", "select microphone", L::none},
      {DictationActionSelectEngine{TranscriptionProviderID::appleSpeech},
       R"({"selectEngine":{"providerID":"appleSpeech"}})", "select engine", L::none},
      {DictationActionSelectModel{"base.en"}, R"({"selectModel":{"modelID":"base.en"}})",
       "select model", L::none},
      {DictationActionDownloadModel{"base.en"}, R"({"downloadModel":{"modelID":"base.en"}})",
       "download model", L::none},
      {DictationActionRemoveModel{"base.en"}, R"({"removeModel":{"modelID":"base.en"}})",
       "remove model", L::none},
  };
  // Collects the variant index of each row to show that no alternative lacks one. The twelve rows
  // hold finishFromController twice, which leaves eleven distinct indices; an alternative added to
  // DictationAction without a row here makes the two sizes differ.
  std::set<std::size_t> cases;
  for (const Form &form : forms) {
    EXPECT_TRUE(codesAs(form.action, form.json));
    EXPECT_EQ(actionName(form.action), form.name) << form.json;
    EXPECT_EQ(dictationLeaseUse(form.action), form.lease) << form.json;
    cases.insert(form.action.index());
  }
  EXPECT_EQ(cases.size(), std::variant_size_v<DictationAction>);
}

TEST(DictationActionCoding, MalformedFormsAreRefused) {
  struct Malformed {
    const char *why;
    const char *json;
    const char *errorFragment;
  };
  // For a bad value the fragment is the path to it, the case key and then the value's key, as in
  // "start.for". Two known case keys and none at all share one error, since both break the rule of
  // exactly one. The Base64 row is "RIFF" without its two padding characters, so padding is
  // required.
  const Malformed cases[] = {
      {"a case without values given null", R"({"cancel":null})", "cancel"},
      {"a start without its client", R"({"start":{}})", "start.for"},
      {"a client that is not text", R"({"startFromController":{"for":5}})",
       "startFromController.for"},
      {"two case keys", R"({"start":{"for":"codex"},"stop":{}})", invalidKeyCount.data()},
      {"no case key", R"({"begin":{"for":"codex"}})", invalidKeyCount.data()},
      {"an unknown engine", R"({"selectEngine":{"providerID":"whisper"}})",
       "selectEngine.providerID"},
      {"audio that is not Base64",
       R"({"finishFromController":{"audioData":"UklGRg","fileExtension":"wav"}})",
       "finishFromController.audioData"},
      {"audio without its extension", R"({"finishFromController":{"audioData":""}})",
       "finishFromController.fileExtension"},
  };
  for (const Malformed &c : cases)
    EXPECT_TRUE(refuses<DictationAction>(c.json, c.errorFragment)) << c.why;
}

// Surplus keys are tolerated in three places: inside a case that has no values, beside the case
// key, and beside a case's own value. The key count behind the refusal of two cases therefore
// covers known case names only, or "note" next to "stop" would be refused.
TEST(DictationActionCoding, KeysThatNameNothingAreIgnored) {
  struct Case {
    const char *json;
    DictationAction expected;
  };
  const Case cases[] = {
      {R"({"cancel":{"reason":"user"}})", DictationActionCancel{}},
      {R"({"stop":{},"note":"x"})", DictationActionStop{}},
      {R"({"start":{"for":"claude","client":"codex"}})", DictationActionStart{ClientID("claude")}},
  };
  for (const Case &c : cases) {
    auto decoded = json::decode<DictationAction>(c.json);
    // Stops the test before the dereference below, which needs a decoded value; the error text
    // tells which row failed and why.
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

TEST(DictationActionResult, WritesDetailAndFailureOnlyWhenPresent) {
  const auto id = *core::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_TRUE(codesAs(DictationActionResult{id, true, "Dictation cancelled", std::nullopt},
                      R"({"detail":"Dictation cancelled",)"
                      R"("requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":true})"));
  EXPECT_TRUE(codesAs(DictationActionResult{id, false, "Ana's iPhone is using dictation",
                                            DictationActionFailure::controllerBusy},
                      R"({"detail":"Ana's iPhone is using dictation","failure":"controllerBusy",)"
                      R"("requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false})"));
  // The id is given in lower case here and must equal the one parsed from upper case, so the case
  // of its hex digits carries no meaning. The first literal ends inside the failure's opening
  // quote, which the appended name and "\"}" complete.
  for (const char *failure : {"focusedFieldUnavailable", "secureField"}) {
    auto decoded = json::decode<DictationActionResult>(
        std::string(
            R"({"requestID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","success":false,"failure":")") +
        failure + "\"}");
    ASSERT_TRUE(decoded) << failure;
    EXPECT_FALSE(decoded->detail);
    EXPECT_EQ(decoded->requestID, id);
  }
  // An optional failure may be absent, but a name that is not known refuses the whole result
  // instead of reading as no failure.
  EXPECT_TRUE(refuses<DictationActionResult>(
      R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false,"failure":"busy"})",
      "failure"));
  EXPECT_TRUE(
      refuses<DictationActionResult>(R"({"requestID":"1234","success":true})", "requestID"));
}

} // namespace
