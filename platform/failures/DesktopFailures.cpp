/*
 * Carries late failures, successes and returns to the main executor and decides there which of
 * them are new. failed, succeeded and back only post; the posted work alone touches the recorded
 * causes, so they need no lock. failed records a standing cause and a told departure, succeeded
 * clears causes, and back clears the departure.
 */
#include "platform/failures/DesktopFailures.h"

namespace vesk::platform {

const char *desktopServiceName(DesktopService service) {
  switch (service) {
  case DesktopService::sound:
    return "sound";
  case DesktopService::volume:
    return "volume";
  case DesktopService::mute:
    return "mute";
  case DesktopService::keepAwake:
    return "keepAwake";
  case DesktopService::lockScreen:
    return "lockScreen";
  case DesktopService::brightness:
    return "brightness";
  case DesktopService::mediaKeys:
    return "mediaKeys";
  case DesktopService::applications:
    return "applications";
  case DesktopService::input:
    return "input";
  case DesktopService::frontWindow:
    return "frontWindow";
  }
  return "desktop";
}

// Posted work holds the route through weak_from_this, which needs a shared owner; the private
// constructor leaves this as the way to get one.
std::shared_ptr<DesktopFailures> DesktopFailures::make(core::Executor &mainExecutor) {
  return std::shared_ptr<DesktopFailures>(new DesktopFailures(mainExecutor));
}

void DesktopFailures::setObserver(Observer observer) { observer_ = std::move(observer); }

void DesktopFailures::setBackObserver(BackObserver observer) { backObserver_ = std::move(observer); }

void DesktopFailures::back(std::string line, std::optional<DesktopService> service) {
  main_.post([weak = weak_from_this(), line = std::move(line), service] {
    auto self = weak.lock();
    if (!self)
      return;
    // The erase is also the test: after one told departure the first return passes, and a second
    // finds nothing and is dropped.
    if (service && self->goneTold_.erase(*service) == 0)
      return;
    if (auto observer = self->backObserver_)
      observer(line);
  });
}

void DesktopFailures::failed(DesktopFailure failure) {
  main_.post([weak = weak_from_this(), failure = std::move(failure)] {
    auto self = weak.lock();
    if (!self)
      return;
    auto [standing, added] = self->standing_.try_emplace({failure.service, failure.request}, failure.sentence);
    // Compared before the sentence is overwritten: "busy", "busy", "denied" for one request give
    // new, repeated, new.
    const bool repeated = !added && standing->second == failure.sentence;
    standing->second = failure.sentence;
    if (!repeated && failure.request.empty())
      self->goneTold_.insert(failure.service);
    // A copy: the observer may replace itself.
    if (auto observer = self->observer_)
      observer(failure, repeated);
  });
}

void DesktopFailures::succeeded(DesktopService service, std::string request) {
  main_.post([weak = weak_from_this(), service, request = std::move(request)] {
    auto self = weak.lock();
    if (!self)
      return;
    if (!request.empty()) {
      self->standing_.erase({service, request});
      return;
    }
    // Leaves goneTold_ alone, so a return posted after this success still finds the departure it
    // answers.
    std::erase_if(self->standing_, [service](const auto &entry) { return entry.first.first == service; });
  });
}

} // namespace vesk::platform
