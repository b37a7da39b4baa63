/*
 * Keeps publications in a mutex-guarded table. Publishing settles on a free name, stores an entry
 * under a new token, tells the handler the outcome and returns an object whose destruction erases
 * that entry. The object holds the table only through a weak pointer, so it may outlive the
 * advertiser.
 */
#include "platform/simulated/SimulatedServiceAdvertiser.h"

#include <map>
#include <mutex>

namespace vesk::platform {

struct SimulatedServiceAdvertiser::State {
  std::mutex mutex;
  bool reachable = true;
  std::size_t publishCount = 0;
  std::uint64_t nextToken = 0;
  std::map<std::uint64_t, Published> published;
};

namespace {

class SimulatedPublication final : public ServicePublication {
public:
  explicit SimulatedPublication(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
  ~SimulatedPublication() override {
    if (withdraw_)
      withdraw_();
  }

private:
  std::function<void()> withdraw_;
};

} // namespace

SimulatedServiceAdvertiser::SimulatedServiceAdvertiser() : state_(std::make_shared<State>()) {}
SimulatedServiceAdvertiser::~SimulatedServiceAdvertiser() = default;

std::unique_ptr<ServicePublication> SimulatedServiceAdvertiser::publish(ServiceDescription service,
                                                                        std::uint16_t port,
                                                                        RegistrationHandler handler) {
  ServiceRegistration registration;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->publishCount;
    if (!state_->reachable) {
      registration = {ServiceRegistration::Kind::notPublished, {}, "The DNS-SD responder is not reachable"};
    } else {
      auto taken = [&](const std::string &name) {
        for (const auto &[_, entry] : state_->published)
          if (entry.service.name == name && entry.service.type == service.type)
            return true;
        return false;
      };
      // Renames until no entry of the same type has the name; the same name under another type is
      // no collision.
      while (taken(service.name))
        service.name = alternativeServiceName(service.name);
      // The first token is 1, which leaves 0 to mean that nothing was stored.
      token = ++state_->nextToken;
      // Copies the settled name before the next line moves the service away.
      registration = {ServiceRegistration::Kind::published, service.name, {}};
      state_->published[token] = {std::move(service), port};
    }
  }
  // Runs after the lock is released, because a handler that calls published() or setReachable()
  // would otherwise deadlock. It also runs before the caller holds the publication.
  if (handler)
    handler(registration);
  // An unreachable responder still gives an object, not null; it has nothing to withdraw.
  if (token == 0)
    return std::make_unique<SimulatedPublication>(nullptr);
  std::weak_ptr<State> weak = state_;
  return std::make_unique<SimulatedPublication>([weak, token] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->published.erase(token);
    }
  });
}

void SimulatedServiceAdvertiser::setReachable(bool reachable) {
  std::lock_guard lock(state_->mutex);
  state_->reachable = reachable;
}

std::vector<SimulatedServiceAdvertiser::Published> SimulatedServiceAdvertiser::published() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Published> result;
  for (const auto &[_, entry] : state_->published)
    result.push_back(entry);
  return result;
}

std::size_t SimulatedServiceAdvertiser::publishCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->publishCount;
}

} // namespace vesk::platform
