/*
 * Drives whole update checks against a scripted HTTPS server on the loopback address and compares
 * the exact sequence of statuses each one publishes. The fixture builds a bundle, makes a manager
 * that trusts the server's certificate, and runs the event loop until the check's task ends.
 * Manifests are assembled as text so that one field at a time can be broken. Further tests cover
 * redirects, unusable addresses, repeated checks and a manager destroyed in the middle of a
 * transfer.
 */
#include "VESK_Nimbo_Helper/window/HostUpdateManager.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <thread>

#include "core/EventLoop.h"
#include "test_support/LoopbackHttpsServer.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::window {
namespace {

using namespace std::chrono_literals;
using vesk::testing::reply;
using vesk::testing::ScriptedResponse;

// 64 lower-case hexadecimal digits, the form the accepted manifests carry; the failing cases
// shorten it by one or change its case.
constexpr std::string_view digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The fields of a release manifest, valid by default except for `url`, which the fixture fills in
// once the server's port is known.
struct Manifest {
  std::string version = "1.3";
  std::string url;
  std::string sha256{digest};
  // Text, not a number: it is put into the JSON without quotes, so a test can write "0" or "-5"
  // directly.
  std::string size = "1048576";
  std::optional<std::string> minimumSystemVersion = "14.0";

  std::string text() const {
    std::string body = "{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha256 +
                       "\",\"size\":" + size;
    // When unset the key is left out altogether, which is how the missing-field case is made.
    if (minimumSystemVersion)
      body += ",\"minimumSystemVersion\":\"" + *minimumSystemVersion + "\"";
    return body + "}";
  }
};

// A plain HTTP server on 127.0.0.1 that answers one request with a body and
// remembers whether anybody came.
class PlainHttpServer {
public:
  explicit PlainHttpServer(std::string body) : body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which is read back below. Listening starts before
    // the thread does, so a client can connect as soon as the constructor returns.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      asio::error_code error;
      acceptor_.accept(socket, error);
      // The destructor's own connection also ends `accept`. Checking the flag here keeps that
      // wake-up from being counted as a visitor.
      if (error || stopping_)
        return;
      reached_ = true;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", error);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      asio::write(socket, asio::buffer(answer), error);
    });
  }
  ~PlainHttpServer() {
    // The flag must be set before connecting, or the woken thread would take the connection for a
    // real request. If a request was already served, the connection attempt has no effect on the
    // thread and `join` simply waits for it to finish.
    stopping_ = true;
    asio::io_context wake;
    asio::ip::tcp::socket socket(wake);
    asio::error_code ignored;
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool reached() const { return reached_; }

private:
  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reached_{false};
  std::thread thread_;
};

// Members are built in order: the server is given the directory's path, so the directory comes
// first and is removed last. `seen` collects the statuses of the latest check.
struct UpdateChecks : ::testing::Test {
  vesk::testing::TemporaryDirectory directory;
  vesk::testing::LoopbackHttpsServer server{directory.path()};
  core::EventLoop loop;
  std::vector<HostUpdateStatus> seen;

  std::string manifestURL() const { return server.origin() + "/releases/manifest.json"; }
  std::string downloadURL(std::string_view version = "1.3") const {
    return server.origin() + "/downloads/mac/v" + std::string(version) + "/VESK%20Nimbo%20Host.zip";
  }
  Manifest manifest() const {
    Manifest made;
    made.url = downloadURL();
    return made;
  }

  // An absent argument leaves its key out of the bundle, which is different from setting an empty
  // text.
  platform::BundleInfo bundle(std::optional<std::string> setting, std::optional<std::string> version = "1.2") {
    platform::BundleInfo info;
    if (setting)
      info.setValue(platform::releaseManifestURLKey, platform::InfoValue{platform::InfoValue::Kind::string, *setting});
    if (version)
      info.setValue(platform::bundleShortVersionKey, platform::InfoValue{platform::InfoValue::Kind::string, *version});
    return info;
  }
  std::unique_ptr<HostUpdateManager> make(const platform::BundleInfo &info,
                                          core::Nanoseconds timeLimit = std::chrono::seconds(15)) {
    HostUpdateManager::Options options;
    options.timeLimit = timeLimit;
    options.trustedCertificates = server.certificateFile();
    auto manager = std::make_unique<HostUpdateManager>(info, options);
    // The callback holds a plain pointer because the `unique_ptr` is moved to the caller; the
    // manager itself stays at the same address. The callback is set after construction, so the
    // initial idle status is not recorded.
    auto *raw = manager.get();
    manager->setOnChange([this, raw] { seen.push_back(raw->status()); });
    return manager;
  }
  // Runs one check to its end on the loop, as the window's button does.
  void check(HostUpdateManager &manager) {
    seen.clear();
    // The completion callback is what makes `loop.run()` return, so a check that never ended would
    // hang the test instead of passing it.
    core::start(loop, manager.check(), [this](core::TaskResult<void>) { loop.stop(); });
    loop.run();
  }
  // Checks against the server answering `response`; the statuses seen.
  std::vector<HostUpdateStatus> checkAgainst(ScriptedResponse response, std::optional<std::string> version = "1.2") {
    server.respond(std::move(response));
    auto manager = make(bundle(manifestURL(), std::move(version)));
    check(*manager);
    // Returns a copy, as the next check clears `seen`. The manager is destroyed on return, so each
    // call starts from a new one.
    return seen;
  }
};

const HostUpdateStatus failedCheck = HostUpdateStatusFailed{std::string(HostUpdateManager::checkFailedText)};
const HostUpdateStatus notConfigured = HostUpdateStatusFailed{std::string(HostUpdateManager::notConfiguredText)};

TEST_F(UpdateChecks, aNewerPublishedVersionIsOfferedAndAnotherIsCurrent) {
  struct Case {
    std::string name;
    std::string published;
    std::optional<std::string> running;
    bool offered;
  };
  // "1.10" over "1.9" tells a numeric comparison from a textual one. Without a running version the
  // manager uses "0", and "0.1" wins on its second piece, 1 against a missing 0.
  const Case cases[] = {
      {"newer", "1.3", "1.2", true},
      {"newer by a tenth piece", "1.10", "1.9", true},
      {"equal", "1.2", "1.2", false},
      {"equal with a zero piece", "1.2.0", "1.2", false},
      {"older", "1.2", "1.2.1", false},
      {"no running version", "0.1", std::nullopt, true},
  };
  for (const auto &test : cases) {
    auto published = manifest();
    published.version = test.published;
    // The download path contains the version, so it is rebuilt for each case along with the
    // version field.
    published.url = downloadURL(test.published);
    auto statuses = checkAgainst(reply(200, published.text()), test.running);
    HostUpdateStatus end = HostUpdateStatusCurrent{};
    if (test.offered)
      end = HostUpdateStatusAvailable{test.published, downloadURL(test.published)};
    EXPECT_EQ(statuses, (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, end})) << test.name;
  }
  // The server's list grows over all the cases, so equal sizes mean one request per check.
  EXPECT_EQ(server.requestedPaths().size(), std::size(cases));
  EXPECT_EQ(server.requestedPaths().front(), "/releases/manifest.json");
}

TEST_F(UpdateChecks, aResponseThatBreaksARuleFailsTheCheck) {
  struct Case {
    std::string name;
    ScriptedResponse response;
  };
  // Returns a valid manifest's text after one change, so that a failure can only come from the
  // rule the case names.
  auto with = [this](auto change) {
    auto made = manifest();
    change(made);
    return made.text();
  };
  auto body = manifest().text();
  // Spaces after the JSON bring it to 1048577 bytes, one over the bound. The content stays valid,
  // so only its length can be the reason for refusal.
  auto padded = body + std::string(HostUpdateManager::maximumManifestBytes - body.size() + 1, ' ');
  auto silent = reply(200, body);
  silent.silent = true;
  const Case cases[] = {
      {"an http download", reply(200, with([&](Manifest &m) {
         m.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/downloads/mac/v1.3/a.zip";
       }))},
      {"another host", reply(200, with([&](Manifest &m) {
         m.url = "https://localhost:" + std::to_string(server.port()) + "/downloads/mac/v1.3/a.zip";
       }))},
      {"another port", reply(200, with([&](Manifest &m) {
         // Same scheme and host as the manifest's address, with only the port one higher. The next
         // case leaves the port out, which means 443 for HTTPS.
         m.url = "https://127.0.0.1:" + std::to_string(server.port() + 1) + "/downloads/mac/v1.3/a.zip";
       }))},
      {"the default port", reply(200, with([&](Manifest &m) { m.url = "https://127.0.0.1/downloads/mac/v1.3/a.zip"; }))},
      {"another case of the prefix", reply(200, with([&](Manifest &m) {
         m.url = server.origin() + "/Downloads/mac/v1.3/a.zip";
       }))},
      {"63 digits", reply(200, with([](Manifest &m) { m.sha256.pop_back(); }))},
      {"upper-case digits", reply(200, with([](Manifest &m) {
         m.sha256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
       }))},
      {"size 0", reply(200, with([](Manifest &m) { m.size = "0"; }))},
      {"a negative size", reply(200, with([](Manifest &m) { m.size = "-5"; }))},
      {"no minimum system version", reply(200, with([](Manifest &m) { m.minimumSystemVersion.reset(); }))},
      {"status 404", reply(404, body)},
      {"status 500", reply(500, body)},
      {"a body over the bound with its length", reply(200, padded)},
      {"a body over the bound without a length", reply(200, padded, false)},
      {"a reset mid-body", reply(200, body, true, 10)},
      {"no answer within the limit", silent},
  };
  for (const auto &test : cases) {
    server.respond(test.response);
    // Only the unanswered case gets the short limit, since it has to wait the limit out; the
    // others keep 15 seconds so that a slow machine does not fail them for the wrong reason.
    auto manager = make(bundle(manifestURL()), test.response.silent ? 200ms : 15s);
    check(*manager);
    // "Checking" comes first in each case: the address is good, so the failure comes after the
    // transfer has begun.
    EXPECT_EQ(seen, (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, failedCheck})) << test.name;
    if (test.response.silent)
      server.release();
  }
}

TEST_F(UpdateChecks, aManifestAtTheBoundWithAHigherSystemRequirementIsOffered) {
  auto offered = manifest();
  // A requirement far above the usual does not hold the offer back: the manifest is still accepted
  // and the version offered.
  offered.minimumSystemVersion = "99.0";
  auto body = offered.text();
  // Newlines fill the body to exactly 1048576 bytes, the largest size accepted. Together with the
  // case one byte longer, this fixes the bound as inclusive.
  body += std::string(HostUpdateManager::maximumManifestBytes - body.size(), '\n');
  EXPECT_EQ(checkAgainst(reply(200, body, false)),
            (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, HostUpdateStatusAvailable{"1.3", downloadURL()}}));
}

TEST_F(UpdateChecks, redirectsAreFollowedOnlyToHttps) {
  auto published = manifest().text();
  // Serves a manifest that would be accepted, so following the redirect would end in an offer and
  // not in a failure.
  PlainHttpServer plain(published);
  ScriptedResponse toPlain = reply(302, "");
  toPlain.headers = {"Location: " + plain.origin() + "/releases/manifest.json"};
  EXPECT_EQ(checkAgainst(toPlain), (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, failedCheck}));
  // The failed status alone could also come from a request that was made and then rejected; this
  // checks that the plain server was not contacted.
  EXPECT_FALSE(plain.reached());
}

TEST_F(UpdateChecks, aMissingOrUnusableAddressFailsWithoutChecking) {
  struct Case {
    std::string name;
    platform::BundleInfo info;
  };
  auto notText = bundle(std::nullopt);
  // The key is present but holds a boolean, so reading it as a string gives nothing and the
  // manager has no address.
  notText.setValue(platform::releaseManifestURLKey, platform::InfoValue::boolean(true));
  const Case cases[] = {
      {"missing", bundle(std::nullopt)},
      {"not a string", notText},
      {"blank", bundle(" \n\t ")},
      {"not a URL", bundle("releases manifest")},
      {"http", bundle("http://127.0.0.1:" + std::to_string(server.port()) + "/releases/manifest.json")},
  };
  for (const auto &test : cases) {
    auto manager = make(test.info);
    EXPECT_FALSE(manager->manifestURL()) << test.name;
    EXPECT_EQ(manager->status(), HostUpdateStatus{HostUpdateStatusIdle{}});
    check(*manager);
    // A single status without "checking" before it: the check returns before it makes a queue or a
    // request.
    EXPECT_EQ(seen, std::vector<HostUpdateStatus>{notConfigured}) << test.name;
    // Pressed again, it fails the same way.
    check(*manager);
    EXPECT_EQ(seen, std::vector<HostUpdateStatus>{notConfigured}) << test.name;
  }
  // The "http" case names this server's real port, so an attempted connection would have a
  // listener to reach.
  EXPECT_TRUE(server.requestedPaths().empty());
}

TEST_F(UpdateChecks, aTrimmedAddressIsUsedAndEveryCheckStartsOver) {
  server.respond(reply(200, manifest().text()));
  // Whitespace around the address is trimmed before use, and the missing version makes the manager
  // report "0".
  auto manager = make(bundle(" \n " + manifestURL() + "\t\r\n", std::nullopt));
  EXPECT_EQ(manager->currentVersion(), "0");
  check(*manager);
  EXPECT_EQ(seen, (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, HostUpdateStatusAvailable{"1.3", downloadURL()}}));

  // The same manager checks again: its earlier offer is replaced by "checking" and then by the
  // failure, so no old result is kept when a later check fails.
  server.respond(reply(500, ""));
  check(*manager);
  EXPECT_EQ(seen, (std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}, failedCheck}));
  EXPECT_EQ(server.requestedPaths(), (std::vector<std::string>{"/releases/manifest.json", "/releases/manifest.json"}));
}

TEST_F(UpdateChecks, aCheckOutlivingItsManagerEndsQuietly) {
  auto silent = reply(200, manifest().text());
  silent.silent = true;
  server.respond(silent);
  auto manager = make(bundle(manifestURL()));
  bool ended = false;
  core::start(loop, manager->check(), [&](core::TaskResult<void>) {
    ended = true;
    loop.stop();
  });
  // Once the request is waiting at the server, the window goes.
  std::thread closer([&] {
    server.waitUntilHeld();
    loop.post([&] { manager.reset(); });
  });
  loop.run();
  closer.join();
  // The task still reaches its end, because the coroutine owns the state and not the manager.
  EXPECT_TRUE(ended);
  // No failure is recorded: the destructor cleared the handler, whose plain pointer to the manager
  // would otherwise be dangling by now.
  EXPECT_EQ(seen, std::vector<HostUpdateStatus>{HostUpdateStatusChecking{}});
  server.release();
}

} // namespace
} // namespace vesk::window
