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

#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;

namespace {

// This test needs a DNS-SD responder and a browser, and must not touch the
// machine's network. It re-runs itself in a private network and mount
// namespace: a veth pair carries the multicast, /run/dbus and
// /run/avahi-daemon are private, and the daemons it starts die with it.
constexpr const char *insideVariable = "VESK_DNSSD_NAMESPACE";

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::string &command) {
  Outcome outcome;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    outcome.output += buffer;
  int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

bool installed(const char *program) { return run(std::string("command -v ") + program).status == 0; }

// What a registration reported, waited for with a bound so that a broken
// responder fails the test instead of hanging it.
class RegistrationWaiter {
public:
  platform::ServiceAdvertiser::RegistrationHandler handler() {
    return [this](const platform::ServiceRegistration &registration) {
      std::lock_guard lock(mutex_);
      if (!done_) {
        done_ = true;
        promise_.set_value(registration);
      }
    };
  }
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

std::vector<std::uint8_t> txt(std::initializer_list<std::string> entries) {
  std::vector<std::uint8_t> bytes;
  for (const auto &entry : entries) {
    bytes.push_back(static_cast<std::uint8_t>(entry.size()));
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

// The daemons of the private network, stopped whatever the test's outcome.
class PrivateResponder {
public:
  explicit PrivateResponder(const std::filesystem::path &folder) : folder_(folder) {
    std::ofstream(folder_ / "avahi-daemon.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                    "allow-interfaces=vesk0,vesk1\nenable-dbus=yes\n"
                                                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  }
  ~PrivateResponder() {
    run("avahi-daemon -k");
    std::ifstream pidFile(folder_ / "dbus.pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0)
      run("kill " + std::to_string(pid));
  }
  Outcome prepareNetwork() {
    return run("set -e; mkdir -p /run/dbus /run/avahi-daemon;"
               " mount -t tmpfs tmpfs /run/dbus; mount -t tmpfs tmpfs /run/avahi-daemon;"
               " ip link set lo up; ip link add vesk0 type veth peer name vesk1;"
               " ip addr add 192.0.2.1/24 dev vesk0; ip addr add 192.0.2.2/24 dev vesk1;"
               " ip link set vesk0 up; ip link set vesk1 up");
  }
  Outcome startBus() {
    return run("dbus-daemon --system --fork --nopidfile --print-pid > '" + (folder_ / "dbus.pid").string() + "'");
  }
  // The daemon returns once it has taken its name on the bus.
  Outcome startResponder() {
    return run("avahi-daemon -f '" + (folder_ / "avahi-daemon.conf").string() +
               "' --no-drop-root --no-chroot --no-rlimits -D");
  }

private:
  std::filesystem::path folder_;
};

TEST(AvahiServiceAdvertiser, ABrowserOnAPrivateNetworkSeesTheNamePortAndTxtRecord) {
  if (!std::getenv(insideVariable)) {
    for (const char *program : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"})
      if (!installed(program))
        GTEST_SKIP() << "SKIPPED: " << program << " is not installed";
    if (auto probe = run("unshare --net --mount true"); probe.status != 0)
      GTEST_SKIP() << "SKIPPED: this machine refuses a private network namespace: " << probe.output;
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error);
    auto inside = run(std::string("unshare --net --mount env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ") + insideVariable + "=1 '" + self.string() +
                      "' --gtest_filter=AvahiServiceAdvertiser.ABrowserOnAPrivateNetworkSeesTheNamePortAndTxtRecord");
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
    return;
  }

  vesk::testing::TemporaryDirectory folder;
  PrivateResponder responder(folder.path());
  auto network = responder.prepareNetwork();
  ASSERT_EQ(network.status, 0) << network.output;
  auto bus = responder.startBus();
  ASSERT_EQ(bus.status, 0) << bus.output;

  platform::AvahiServiceAdvertiser advertiser;
  platform::ServiceDescription service{"Test Desk", "_vesknimbo._tcp", txt({"id=HOST-1", "major=34", "pairing=1"})};
  {
    // Without a responder the host is told it is not advertised.
    RegistrationWaiter waiter;
    auto publication = advertiser.publish(service, 4242, waiter.handler());
    auto registration = waiter.wait();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->kind, platform::ServiceRegistration::Kind::notPublished);
    EXPECT_EQ(registration->error, "avahi-daemon is not running");
  }

  auto daemon = responder.startResponder();
  ASSERT_EQ(daemon.status, 0) << daemon.output;
  RegistrationWaiter first;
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

  auto browse = run("avahi-browse -rpt _vesknimbo._tcp");
  ASSERT_EQ(browse.status, 0) << browse.output;
  bool seen = false;
  bool seenRival = false;
  std::istringstream lines(browse.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("=;"))
      continue;
    // =;interface;protocol;name;type;domain;host;address;port;txt
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');)
      fields.push_back(field);
    ASSERT_GE(fields.size(), 10u) << line;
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
  auto after = run("avahi-browse -rpt _vesknimbo._tcp");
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
