#include "dictation/UnavailableDictationService.h"

#include "core/EnumNames.h"

namespace vesk::dictation {

void UnavailableDictationService::enqueue(const domain::DictationAction &action, const core::Uuid &requestID) {
  auto failure = domain::DictationActionFailure::unavailable;
  std::string detail = std::string(domain::actionName(action)) + ": " + std::string(core::enumName(failure));
  std::weak_ptr<UnavailableDictationService> weak = weak_from_this();
  executor_.post([weak, requestID, failure, detail = std::move(detail)] {
    auto self = weak.lock();
    if (self && self->onResult)
      self->onResult({requestID, false, detail, failure});
  });
}

} // namespace vesk::dictation
