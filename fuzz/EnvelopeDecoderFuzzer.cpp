#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/JsonCoding.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/WireDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char *>(data), size);

  // The wire's reader, with every string literal lifted out of the JSON
  // library's lexer, must agree with the library's own parser.
  auto lifted = vesk::wire::parseWireDocument(document, 0);
  std::optional<vesk::json::Value> expected;
  try {
    expected = vesk::json::Value::parse(document);
  } catch (const nlohmann::json::exception &) {
  }
  bool tooDeep = !lifted && lifted.error().detail == "The document is nested too deeply";
  if (!tooDeep &&
      (lifted.has_value() != expected.has_value() || (expected && *lifted != *expected)))
    __builtin_trap();

  auto envelope = vesk::wire::decodeEnvelope(document);
  if (!envelope)
    return 0;
  // A decoded envelope written again must read back.
  auto text = vesk::json::encode(*envelope, vesk::json::Style::wire);
  if (text && !vesk::wire::decodeEnvelope(*text))
    __builtin_trap();
  return 0;
}
