#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/JsonCoding.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/WireDocument.h"

namespace {

// Every scalar, array, object and object member of a tree.
std::size_t valueCount(const vesk::json::Value &value) {
  std::size_t count = 1;
  if (value.is_structured())
    for (const auto &item : value)
      count += valueCount(item) + (value.is_object() ? 1 : 0);
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char *>(data), size);

  // The link's own reader must agree with the library's own parser below
  // its bounds (the value bound is beyond inputs of this size).
  auto lifted = vesk::wire::parseWireDocument(document);
  std::optional<vesk::json::Value> expected;
  try {
    expected = vesk::json::Value::parse(document);
  } catch (const nlohmann::json::exception &) {
  }
  // Past the kit's nesting limit or the link's number length, only the
  // library accepts.
  bool tooDeep = !lifted && (lifted.error().detail == vesk::wire::tooDeepDetail ||
                             lifted.error().detail == vesk::wire::tooLongNumberDetail);
  if (!tooDeep &&
      (lifted.has_value() != expected.has_value() || (expected && *lifted != *expected)))
    __builtin_trap();

  // With a small bound: what it accepts is the library's tree, and a tree
  // past the bound is refused for its values. (Values replaced by a repeated
  // key count too, so a smaller tree may also be refused.)
  vesk::wire::WireDocumentOptions bounded;
  bounded.maximumValues = 16;
  auto small = vesk::wire::parseWireDocument(document, bounded);
  if (small && (!expected || *small != *expected))
    __builtin_trap();
  bool refusedForValues = !small && small.error().detail == vesk::wire::tooManyValuesDetail;
  if (!small && !refusedForValues && !tooDeep && expected)
    __builtin_trap();
  if (expected && !tooDeep && valueCount(*expected) > bounded.maximumValues && !refusedForValues)
    __builtin_trap();

  // The envelope reader reads the document's bytes straight into the
  // records, never building the members it does not read; it must decode
  // exactly what decoding the library's whole tree gives.
  auto envelope = vesk::wire::decodeEnvelope(document);
  if (!expected && envelope)
    __builtin_trap(); // what the library refuses is no envelope
  if (expected && !tooDeep) {
    auto reference = vesk::json::fromValue<vesk::wire::ControllerWireEnvelope>(*expected);
    if (envelope.has_value() != reference.has_value() || (envelope && *envelope != *reference))
      __builtin_trap();
    // The same with the members it never reads skipped from the tree.
    vesk::wire::WireDocumentOptions skipping;
    skipping.rootMembers = &vesk::wire::envelopeMemberFilter();
    auto skimmed = vesk::wire::parseWireDocument(document, skipping);
    if (!skimmed)
      __builtin_trap(); // skipping refuses nothing the library accepts
    auto decoded = vesk::json::fromValue<vesk::wire::ControllerWireEnvelope>(*skimmed);
    if (decoded.has_value() != reference.has_value() || (decoded && *decoded != *reference))
      __builtin_trap();
  }
  if (!envelope)
    return 0;
  // A decoded envelope written again must read back.
  auto text = vesk::json::encode(*envelope, vesk::json::Style::wire);
  if (text && !vesk::wire::decodeEnvelope(*text))
    __builtin_trap();
  return 0;
}
