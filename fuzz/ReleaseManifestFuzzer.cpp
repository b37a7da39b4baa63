#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VESK_Nimbo_Helper/window/HostReleaseManifest.h"

// A response body as the release server might send it, checked against a
// fixed manifest address: whatever is accepted must be an https download
// on the manifest's host and port, below the downloads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::window;
  static const auto manifestURL = HostReleaseURL::read("https://releases.example.com/releases/manifest.json");
  if (!manifestURL)
    __builtin_trap();
  std::string_view body(reinterpret_cast<const char *>(data), size);
  auto offer = acceptReleaseResponse(*manifestURL, 200, body);
  if (!offer)
    return 0;
  auto download = HostReleaseURL::read(offer->url);
  if (!download || download->scheme != "https" || download->host != manifestURL->host ||
      download->port != manifestURL->port || !download->path.starts_with("/downloads/mac/v"))
    __builtin_trap();
  return 0;
}
