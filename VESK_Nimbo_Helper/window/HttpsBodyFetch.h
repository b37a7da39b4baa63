#pragma once

// One HTTPS GET whose body is read into memory, up to a bound: the release
// manifest's transfer. It blocks its caller for the whole transfer (at most
// its time limit), so it runs on a thread of its own, never on the main
// executor.
//
// Only HTTPS: the address and every redirect must be "https", the
// certificate and the host name are verified, and nothing is cached or
// added to the request. A body past the bound ends the transfer at once.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/Time.h"

namespace vesk::window {

enum class HttpsFetchFailure {
  transferFailed, // no answer: refused, timed out, a bad certificate, a redirect elsewhere than https
  bodyTooLarge,   // the body passed its bound
  stopped,        // the caller stopped it
};
std::string_view describe(HttpsFetchFailure failure);
using HttpsFetchError = core::Error<HttpsFetchFailure>;

struct HttpsFetchRequest {
  // An absolute "https" address.
  std::string url;
  // For the whole transfer, redirects included.
  core::Nanoseconds timeLimit = std::chrono::seconds(15);
  std::size_t maximumBodyBytes = 1024 * 1024;
  // Certificates to trust instead of the system's (tests).
  std::optional<std::filesystem::path> trustedCertificates;
};

struct HttpsFetchResponse {
  // The HTTP status of the last response (after redirects).
  long status = 0;
  std::string body;
};

// Runs the transfer on the calling thread. `stop`, when set by another
// thread, ends it at libcurl's next callback (within about a second).
core::Expected<HttpsFetchResponse, HttpsFetchError> fetchHttpsBody(const HttpsFetchRequest &request,
                                                                   const std::atomic<bool> &stop);

} // namespace vesk::window
