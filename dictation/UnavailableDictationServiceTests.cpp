#include <gtest/gtest.h>

#include "dictation/UnavailableDictationService.h"

namespace vesk::dictation {
namespace {

TEST(UnavailableDictation, EveryActionIsAnsweredLaterAsUnavailableUnderItsOwnName) {
  struct Case {
    domain::DictationAction action;
    const char *detail;
  };
  const Case cases[] = {
      {domain::DictationActionStart{domain::ClientID("codex")}, "start: unavailable"},
      {domain::DictationActionStop{}, "stop: unavailable"},
      {domain::DictationActionCancel{}, "cancel: unavailable"},
      {domain::DictationActionStartFromController{domain::ClientID("mac")}, "start (controller mic): unavailable"},
      {domain::DictationActionFinishFromController{core::Data(), "m4a"}, "finish (controller mic): unavailable"},
      {domain::DictationActionSendPending{}, "send: unavailable"},
      {domain::DictationActionSelectInput{"system-default"}, "select microphone: unavailable"},
      {domain::DictationActionSelectEngine{domain::TranscriptionProviderID::localWhisper},
       "select engine: unavailable"},
      {domain::DictationActionSelectModel{"small"}, "select model: unavailable"},
      {domain::DictationActionDownloadModel{"small"}, "download model: unavailable"},
      {domain::DictationActionRemoveModel{"small"}, "remove model: unavailable"},
  };
  core::ManualExecutor executor;
  auto service = std::make_shared<UnavailableDictationService>(executor);
  std::vector<domain::DictationActionResult> results;
  service->onResult = [&](const domain::DictationActionResult &result) { results.push_back(result); };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.detail);
    results.clear();
    auto requestID = core::Uuid::random();
    service->enqueue(c.action, requestID);
    EXPECT_TRUE(results.empty()); // never before enqueue returns
    executor.runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (domain::DictationActionResult{requestID, false, std::string(c.detail),
                                                         domain::DictationActionFailure::unavailable}));
  }
  EXPECT_EQ(service->transcriptionState(), domain::TranscriptionStateSnapshot::initial());
}

TEST(UnavailableDictation, AnAnswerDueAfterTheServiceIsGoneIsDropped) {
  core::ManualExecutor executor;
  auto service = std::make_shared<UnavailableDictationService>(executor);
  int answered = 0;
  service->onResult = [&](const domain::DictationActionResult &) { ++answered; };
  service->enqueue(domain::DictationActionStop{}, core::Uuid::random());
  service.reset();
  executor.runUntilIdle();
  EXPECT_EQ(answered, 0);
}

} // namespace
} // namespace vesk::dictation
