#pragma once

// DNS-SD advertisement of a service on the local network. A publication
// lasts as long as its handle; the advertiser reports the name actually in
// use (another may be chosen on a collision) or why nothing is advertised.
// Advertising is best effort: a host that cannot advertise still serves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::platform {

struct ServiceDescription {
  std::string name;
  std::string type; // "_service._tcp"
  std::vector<std::uint8_t> txtRecord; // length-prefixed "key=value" strings
};

struct ServiceRegistration {
  enum class Kind { published, notPublished };
  Kind kind = Kind::notPublished;
  std::string name;  // the name in use, when published
  std::string error; // why not, when not published
};

class ServicePublication {
public:
  virtual ~ServicePublication() = default; // withdraws the service
};

class ServiceAdvertiser {
public:
  using RegistrationHandler = std::function<void(const ServiceRegistration &)>;
  virtual ~ServiceAdvertiser() = default;
  // The handler may run on any thread, also before publish returns, and
  // never after the publication is gone. Publications must not outlive the
  // advertiser.
  virtual std::unique_ptr<ServicePublication> publish(ServiceDescription service, std::uint16_t port,
                                                      RegistrationHandler handler) = 0;
};

// Picks the next name as DNS-SD responders do: "Name" becomes "Name #2",
// "Name #2" becomes "Name #3".
std::string alternativeServiceName(const std::string &name);

} // namespace vesk::platform
