/*
 * Runs one blocking libcurl GET and turns its outcome into a response or one of three failures.
 * libcurl calls back into receiveBody, which gathers the body, and checkStopped, which watches the
 * stop flag; both share one BodySink on the caller's stack. Either can end the transfer early, and
 * what they left in the sink and the flag then decides which failure is reported.
 */
#include "VESK_Nimbo_Helper/window/HttpsBodyFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace vesk::window {

std::string_view describe(HttpsFetchFailure failure) {
  switch (failure) {
  case HttpsFetchFailure::transferFailed:
    return "The HTTPS transfer failed";
  case HttpsFetchFailure::bodyTooLarge:
    return "The HTTPS response body is too large";
  case HttpsFetchFailure::stopped:
    return "The HTTPS transfer was stopped";
  }
  // Reached only by a value outside the enumeration.
  return "The HTTPS transfer failed";
}

namespace {

struct BodySink {
  const HttpsFetchRequest *request;
  const std::atomic<bool> *stop;
  std::string body;
  bool tooLarge = false;
};

std::size_t receiveBody(char *bytes, std::size_t, std::size_t count, void *data) {
  auto &sink = *static_cast<BodySink *>(data);
  // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
  if (*sink.stop)
    return 0;
  // The body never outgrows the bound, so the subtraction cannot wrap. With a bound of 10 and 8
  // bytes held, 2 more fit and 3 are refused whole.
  if (count > sink.request->maximumBodyBytes - sink.body.size()) {
    sink.tooLarge = true;
    return 0;
  }
  sink.body.append(bytes, count);
  return count;
}

// libcurl calls this even while no data arrives, so a stalled transfer can be stopped too; a
// nonzero result aborts it.
int checkStopped(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto &sink = *static_cast<BodySink *>(data);
  return *sink.stop ? 1 : 0;
}

} // namespace

core::Expected<HttpsFetchResponse, HttpsFetchError> fetchHttpsBody(const HttpsFetchRequest &request,
                                                                   const std::atomic<bool> &stop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return core::fail(HttpsFetchFailure::transferFailed, "libcurl could not start a transfer");
  BodySink sink{&request, &stop, {}, false};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL *handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.trustedCertificates)
    curl_easy_setopt(handle, CURLOPT_CAINFO, request.trustedCertificates->c_str());
  // Rounds down to whole milliseconds. libcurl takes 0 as no limit, so half a millisecond becomes
  // 1.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeLimit).count();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(limit)>(limit, 1)));
  // A length announced past the bound fails before any byte is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumBodyBytes));
  // Keeps libcurl from using signals, which belong to the whole process, on this thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkStopped);

  CURLcode code = curl_easy_perform(handle);
  // Asked first, because a stopped transfer also ends with an error code. A stop set just as the
  // transfer completes discards its body.
  if (stop)
    return core::fail(HttpsFetchFailure::stopped);
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    return core::fail(HttpsFetchFailure::bodyTooLarge);
  if (code != CURLE_OK)
    return core::fail(HttpsFetchFailure::transferFailed,
                      errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code)));
  HttpsFetchResponse response;
  // An HTTP error such as 404 is still a response here; the caller must check the status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

} // namespace vesk::window
