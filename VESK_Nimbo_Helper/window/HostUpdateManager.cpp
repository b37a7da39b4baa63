/*
 * Runs an update check as a coroutine over a shared `State`: it fetches the manifest on a serial
 * queue, has the response judged, compares versions and publishes each status through `onChange`.
 * The manager is a thin owner of that state, and a running check holds its own reference, so it
 * can finish after the manager is gone. The destructor only silences the handler and raises the
 * stop flag. A check without an address or a queue fails before it publishes "checking".
 */
#include "VESK_Nimbo_Helper/window/HostUpdateManager.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "VESK_Nimbo_Helper/window/HttpsBodyFetch.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"

namespace vesk::window {

// What a check needs, shared with the checks that run: a check outlives
// its manager safely, changing only this.
struct HostUpdateManager::State {
  Status status = HostUpdateStatusIdle{};
  std::optional<HostReleaseURL> manifestURL;
  std::string currentVersion;
  Options options;
  std::function<void()> onChange;
  // Atomic because the destructor sets it while a transfer may be reading it on the queue's
  // thread.
  std::atomic<bool> stopped{false};
  // The transfers, one at a time, off the main executor; made by the first
  // check, and asked for again by the next while the system refuses its
  // thread.
  std::unique_ptr<core::SerialQueue> transfers;

  void publish(Status next) {
    // Stored before the handler runs, since a handler that reads `status()` must find the new
    // value. After the manager's end the handler is empty and only the stored value changes.
    status = std::move(next);
    if (onChange)
      onChange();
  }
};

namespace {

using FetchResult = core::Expected<HttpsFetchResponse, HttpsFetchError>;

// A version piece: an optional sign, then decimal digits only, within the
// signed 64-bit range; anything else reads as 0.
std::int64_t versionPiece(std::string_view piece) {
  // "+5" gives 5, "-5" gives -5, and "1b" or a lone "-" gives 0. An empty piece returns before
  // `piece.front()` is read below.
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  if (digits.empty())
    return 0;
  for (char c : digits)
    if (c < '0' || c > '9')
      return 0;
  // from_chars reads a leading "-" but not "+".
  std::string_view number = piece.front() == '+' ? digits : piece;
  std::int64_t value = 0;
  // A number out of range, such as 9223372036854775808, sets an error and so counts as 0 instead
  // of wrapping.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size())
    return 0;
  return value;
}

std::vector<std::int64_t> versionPieces(std::string_view text) {
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  // "1..2" gives 1 and 2, because the empty piece has `end == start`. After the last piece `start`
  // is one past the size, which ends the loop; an empty text gives no pieces.
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      pieces.push_back(versionPiece(text.substr(start, end - start)));
    start = end + 1;
  }
  return pieces;
}

} // namespace

HostUpdateManager::HostUpdateManager(const platform::BundleInfo &bundle, Options options)
    : state_(std::make_shared<State>()) {
  // A missing value, or one that is not text, gives no URL.
  if (auto setting = bundle.string(platform::releaseManifestURLKey))
    state_->manifestURL = manifestURLFromSetting(*setting);
  state_->currentVersion = bundle.string(platform::bundleShortVersionKey).value_or("0");
  state_->options = std::move(options);
}

HostUpdateManager::~HostUpdateManager() {
  // The handler is dropped first, so whatever a running check still publishes reaches nobody. The
  // flag then tells the transfer to give up early.
  state_->onChange = nullptr;
  state_->stopped = true;
}

const HostUpdateManager::Status &HostUpdateManager::status() const { return state_->status; }
const std::optional<HostReleaseURL> &HostUpdateManager::manifestURL() const { return state_->manifestURL; }
const std::string &HostUpdateManager::currentVersion() const { return state_->currentVersion; }
void HostUpdateManager::setOnChange(std::function<void()> handler) { state_->onChange = std::move(handler); }

// Passes a copy of the shared pointer, which the coroutine's frame keeps until the check ends.
core::Task<void> HostUpdateManager::check() { return run(state_); }

int HostUpdateManager::compareVersions(std::string_view a, std::string_view b) {
  auto left = versionPieces(a);
  auto right = versionPieces(b);
  // Runs to the longer list and reads missing pieces as 0: "1.10" against "1.9" is decided by 10 >
  // 9, and "1.2.0" equals "1.2".
  for (std::size_t index = 0; index < std::max(left.size(), right.size()); ++index) {
    std::int64_t x = index < left.size() ? left[index] : 0;
    std::int64_t y = index < right.size() ? right[index] : 0;
    if (x != y)
      return x > y ? 1 : -1;
  }
  return 0;
}

core::Task<void> HostUpdateManager::run(std::shared_ptr<State> state) {
  if (!state->manifestURL) {
    state->publish(HostUpdateStatusFailed{std::string(HostUpdateManager::notConfiguredText)});
    co_return;
  }
  if (!state->transfers) {
    auto made = state->options.makeQueue("com.tarnel.vesknimbo.window.updates");
    if (!made) {
      state->publish(HostUpdateStatusFailed{"The update check could not start: " + made.error().message()});
      co_return;
    }
    state->transfers = std::move(*made);
  }
  state->publish(HostUpdateStatusChecking{});
  HttpsFetchRequest request;
  request.url = state->manifestURL->text;
  request.timeLimit = state->options.timeLimit;
  request.maximumBodyBytes = HostUpdateManager::maximumManifestBytes;
  request.trustedCertificates = state->options.trustedCertificates;
  // The raw pointer stays valid because the suspended coroutine holds `state` until `done` has
  // been called. The request is copied into the job, so the queue's thread shares none of the
  // coroutine's locals.
  core::AwaitCallback<FetchResult>::Begin begin = [raw = state.get(), request](std::function<void(FetchResult)> done) {
    raw->transfers->post([raw, request, done = std::move(done)] { done(fetchHttpsBody(request, raw->stopped)); });
  };
  auto fetched = co_await core::awaitCallback<FetchResult>(std::move(begin));
  // Timeouts, refused connections and a stopped transfer all end in the same text; the particular
  // error is not shown.
  if (!fetched) {
    state->publish(HostUpdateStatusFailed{std::string(HostUpdateManager::checkFailedText)});
    co_return;
  }
  auto offer = acceptReleaseResponse(*state->manifestURL, fetched->status, fetched->body);
  if (!offer) {
    state->publish(HostUpdateStatusFailed{std::string(HostUpdateManager::checkFailedText)});
    co_return;
  }
  // Only a strictly newer version is offered; an equal or older one counts as current. The
  // comparison comes before the moves, which empty the offer.
  if (HostUpdateManager::compareVersions(offer->version, state->currentVersion) == 1)
    state->publish(HostUpdateStatusAvailable{std::move(offer->version), std::move(offer->url)});
  else
    state->publish(HostUpdateStatusCurrent{});
}

} // namespace vesk::window
