#pragma once

#include <memory>

#include "core/Executor.h"
#include "dictation/HostDictationService.h"

namespace vesk::dictation {

// Until a dictation service exists: every action is answered, later on the
// main executor, as unavailable in the form the service's own failures
// take ("start: unavailable"), and the state is the initial one.
class UnavailableDictationService final : public HostDictationService,
                                          public std::enable_shared_from_this<UnavailableDictationService> {
public:
  explicit UnavailableDictationService(core::Executor &mainExecutor) : executor_(mainExecutor) {}
  void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) override;
  domain::TranscriptionStateSnapshot transcriptionState() const override {
    return domain::TranscriptionStateSnapshot::initial();
  }
  void consumeComposerSubmission(const domain::ClientID &, const std::optional<std::string> &) override {}

private:
  core::Executor &executor_;
};

} // namespace vesk::dictation
