#pragma once

// DNS-SD advertisement through the Avahi daemon (over D-Bus). The client
// runs on Avahi's own thread; a publication is one entry group. When the
// daemon cannot be reached the publication reports why and advertises
// nothing; the next publish tries the daemon again.

#include <memory>
#include <string>

#include "platform/discovery/ServiceAdvertiser.h"

namespace vesk::platform {

class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
  AvahiServiceAdvertiser();
  ~AvahiServiceAdvertiser() override;
  AvahiServiceAdvertiser(const AvahiServiceAdvertiser &) = delete;
  AvahiServiceAdvertiser &operator=(const AvahiServiceAdvertiser &) = delete;

  std::unique_ptr<ServicePublication> publish(ServiceDescription service, std::uint16_t port,
                                              RegistrationHandler handler) override;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// Avahi's sentence for an error code, except where it names nothing a user
// can act on: without the daemon, Avahi says "Daemon not running", and this
// says which daemon.
std::string avahiErrorText(int error);

} // namespace vesk::platform
