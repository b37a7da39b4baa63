#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/discovery/ServiceAdvertiser.h"

namespace vesk::platform {

// The simulated advertiser: in memory, with collisions against its own
// publications and a switch that makes the responder unreachable.
class SimulatedServiceAdvertiser final : public ServiceAdvertiser {
public:
  struct Published {
    ServiceDescription service; // with the name in use
    std::uint16_t port = 0;
  };

  SimulatedServiceAdvertiser();
  ~SimulatedServiceAdvertiser() override;

  std::unique_ptr<ServicePublication> publish(ServiceDescription service, std::uint16_t port,
                                              RegistrationHandler handler) override;

  void setReachable(bool reachable);
  std::vector<Published> published() const;
  std::size_t publishCount() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace vesk::platform
