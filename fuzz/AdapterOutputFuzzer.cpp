#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "adapters/AdapterLineReader.h"
#include "adapters/AdapterOutput.h"
#include "core/Uuid.h"

using namespace vesk;

// Each line of the input as the adapter process reads a line of an
// adapter's output: what it asks of the host, and a response's result as
// each record a request expects. A fault's text quotes the adapter's words
// cut short, whatever the line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const domain::ClientID client("com.example.tool");
  static const core::Uuid requestID = core::Uuid::random();
  adapters::AdapterLineReader reader;
  auto line = [](std::string_view text) {
    adapters::AdapterOutputLine read = adapters::readAdapterOutputLine(text, client);
    if (auto *fault = std::get_if<adapters::AdapterOutputFault>(&read.what)) {
      if (fault->error.kind != adapters::AdapterProcessFailure::malformedMessage || fault->error.detail.size() > 1024 ||
          fault->error.where.size() > 1024)
        __builtin_trap();
      return true;
    }
    if (auto *state = std::get_if<adapters::AdapterOutputState>(&read.what)) {
      if (state->snapshot.clientID != client || read.afterEarlierState)
        __builtin_trap();
      return true;
    }
    if (auto *response = std::get_if<adapters::AdapterOutputResponse>(&read.what); response && response->answer) {
      (void)adapters::readAdapterRefreshResult(*response->answer, client);
      (void)adapters::readAdapterActionResult(*response->answer, client, requestID);
      (void)adapters::readAdapterAssetResult(*response->answer, client, "icon");
    }
    return true;
  };
  (void)reader.consume(std::string_view(reinterpret_cast<const char *>(data), size), line);
  return 0;
}
