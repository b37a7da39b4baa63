/*
 * Publishes services through a real avahi-daemon and looks at them with avahi-browse. The test
 * runs twice: the outer run starts the same test again in a private network with a variable set,
 * and the inner run, seeing the variable, does the work. There the network and the bus come first,
 * then a publication that must fail, then the responder, two services of one name, and their
 * withdrawal. Results arrive through a callback, which a waiter turns into a bounded wait.
 */
#include "platform/discovery/AvahiServiceAdvertiser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <sys/wait.h>

#include "platform/testing/PrivateAvahiNetwork.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;

namespace {

// This test needs a DNS-SD responder and a browser, and must not touch the
// machine's network: it runs again in a private network of its own.
constexpr const char *insideVariable = "VESK_DNSSD_NAMESPACE";

using vesk::platform::testing::runShell;

// What a registration reported, waited for with a bound so that a broken
// responder fails the test instead of hanging it.
class RegistrationWaiter {
public:
  // The handler holds a pointer to the waiter, which therefore has to outlive the publication.
  // Only the first report is kept, since setting a promise twice throws.
  platform::ServiceAdvertiser::RegistrationHandler handler() {
    return [this](const platform::ServiceRegistration &registration) {
      std::lock_guard lock(mutex_);
      if (!done_) {
        done_ = true;
        promise_.set_value(registration);
      }
    };
  }
  // Good for one call per waiter, since a promise gives out its future once. No report within 20
  // seconds gives nothing.
  std::optional<platform::ServiceRegistration> wait() {
    auto future = promise_.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return std::nullopt;
    return future.get();
  }

private:
  std::mutex mutex_;
  bool done_ = false;
  std::promise<platform::ServiceRegistration> promise_;
};

// Builds the TXT record's wire form, a length byte before each entry: "major=34" becomes 8 and
// then its 8 characters. An entry has to stay within 255 bytes to fit its length.
std::vector<std::uint8_t> txt(std::initializer_list<std::string> entries) {
  std::vector<std::uint8_t> bytes;
  for (const auto &entry : entries) {
    bytes.push_back(static_cast<std::uint8_t>(entry.size()));
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

TEST(AvahiServiceAdvertiser, ABrowserOnAPrivateNetworkSeesTheNamePortAndTxtRecord) {
  if (!std::getenv(insideVariable)) {
    if (auto refused = vesk::platform::testing::privateNetworkRefused(
            {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"}))
      GTEST_SKIP() << "SKIPPED: " << *refused;
    auto inside = vesk::platform::testing::runAgainInPrivateNetwork(
        insideVariable, "AvahiServiceAdvertiser.ABrowserOnAPrivateNetworkSeesTheNamePortAndTxtRecord");
    EXPECT_EQ(inside.status, 0) << inside.output;
    // A status of 0 alone would also come from an inner run that skipped the test or matched none,
    // so its summary has to say that one passed.
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
    return;
  }

  vesk::testing::TemporaryDirectory folder;
  vesk::platform::testing::PrivateAvahiNetwork responder(folder.path());
  auto network = responder.prepareNetwork();
  ASSERT_EQ(network.status, 0) << network.output;
  auto bus = responder.startBus();
  ASSERT_EQ(bus.status, 0) << bus.output;

  platform::AvahiServiceAdvertiser advertiser;
  platform::ServiceDescription service{"Test Desk", "_vesknimbo._tcp", txt({"id=HOST-1", "major=34", "pairing=1"})};
  {
    // Without a responder the host is told it is not advertised.
    RegistrationWaiter waiter;
    // This publication ends with the block, before the responder starts, so it cannot compete for
    // the name below.
    auto publication = advertiser.publish(service, 4242, waiter.handler());
    auto registration = waiter.wait();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->kind, platform::ServiceRegistration::Kind::notPublished);
    EXPECT_EQ(registration->error, "avahi-daemon is not running");
  }

  auto daemon = responder.startResponder();
  ASSERT_EQ(daemon.status, 0) << daemon.output;
  RegistrationWaiter first;
  // The object has to be kept: the service stays announced until it is reset further down.
  auto publication = advertiser.publish(service, 4242, first.handler());
  auto registered = first.wait();
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->kind, platform::ServiceRegistration::Kind::published) << registered->error;
  EXPECT_EQ(registered->name, "Test Desk");

  // A second service under the same name takes the responder's alternative.
  RegistrationWaiter second;
  auto rival = advertiser.publish(service, 4343, second.handler());
  auto renamed = second.wait();
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->kind, platform::ServiceRegistration::Kind::published) << renamed->error;
  EXPECT_EQ(renamed->name, "Test Desk #2");

  auto browse = runShell("avahi-browse -rpt _vesknimbo._tcp");
  ASSERT_EQ(browse.status, 0) << browse.output;
  bool seen = false;
  bool seenRival = false;
  std::istringstream lines(browse.output);
  for (std::string line; std::getline(lines, line);) {
    // Only resolved services, marked "=", carry the port and the TXT record.
    if (!line.starts_with("=;"))
      continue;
    // =;interface;protocol;name;type;domain;host;address;port;txt
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');)
      fields.push_back(field);
    ASSERT_GE(fields.size(), 10u) << line;
    // "\032" is the space, as a decimal byte value.
    if (fields[3] == "Test\\032Desk" && fields[8] == "4242") {
      seen = true;
      EXPECT_NE(fields[9].find("\"id=HOST-1\""), std::string::npos) << line;
      EXPECT_NE(fields[9].find("\"major=34\""), std::string::npos) << line;
      EXPECT_NE(fields[9].find("\"pairing=1\""), std::string::npos) << line;
    }
    // The browser escapes the space and "#" as decimal byte values.
    seenRival |= fields[3] == "Test\\032Desk\\032\\0352" && fields[8] == "4343";
  }
  EXPECT_TRUE(seen) << browse.output;
  EXPECT_TRUE(seenRival) << browse.output;

  // Withdrawing removes both from the network: whatever a cache still
  // announced, the last word on each is its removal, and none resolves.
  publication.reset();
  rival.reset();
  auto after = runShell("avahi-browse -rpt _vesknimbo._tcp");
  std::map<std::string, char> lastEvent;
  std::istringstream remaining(after.output);
  for (std::string line; std::getline(remaining, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');)
      fields.push_back(field);
    if (fields.size() >= 4)
      lastEvent[fields[1] + " " + fields[3]] = line[0];
  }
  for (const auto &[name, event] : lastEvent)
    EXPECT_EQ(event, '-') << name << "\n" << after.output;
}

} // namespace
