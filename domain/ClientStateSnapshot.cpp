#include "domain/ClientStateSnapshot.h"

#include <cmath>
#include <mutex>

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ClientResource, id, title, subtitle, updatedAt, phase, source, iconToken, metadata)

struct ClientResourceList::Shared {
  explicit Shared(std::vector<ClientResource> made) : items(std::move(made)) {}
  std::vector<ClientResource> items;
  // Written once, at the first call of wireText; the list is not changed
  // in place after it.
  mutable std::once_flag written;
  mutable std::optional<core::Expected<std::string, json::CodingError>> wire;
};

namespace {

const std::vector<ClientResource> &noResources() {
  static const std::vector<ClientResource> none;
  return none;
}

} // namespace

ClientResourceList::ClientResourceList(std::vector<ClientResource> items) {
  if (!items.empty())
    shared_ = std::make_shared<Shared>(std::move(items));
}

const std::vector<ClientResource> &ClientResourceList::items() const {
  return shared_ ? shared_->items : noResources();
}

std::vector<ClientResource> &ClientResourceList::edit() {
  // The one owner of a list not yet written changes it in place; anyone
  // else changes a copy, so that what the others share (and its wire text)
  // stays as it was.
  if (!shared_ || shared_.use_count() != 1 || shared_->wire)
    shared_ = std::make_shared<Shared>(items());
  return shared_->items;
}

core::Expected<std::string_view, json::CodingError> ClientResourceList::wireText() const {
  if (!shared_)
    return std::string_view("[]");
  std::call_once(shared_->written, [this] { shared_->wire = json::encode(shared_->items, json::Style::wire); });
  if (!*shared_->wire)
    return core::Unexpected(shared_->wire->error());
  return std::string_view(**shared_->wire);
}

void encodeJson(json::Value &out, const ClientResourceList &value) { json::write(out, value.items()); }

void decodeJson(const json::Value &in, ClientResourceList &value) {
  std::vector<ClientResource> items;
  json::read(in, items);
  value = ClientResourceList(std::move(items));
}

void encodeJson(json::Value &out, const ClosedRange &value) {
  // NaN compares false both ways; writeDouble refuses it below.
  if (value.lowerBound > value.upperBound)
    json::fail(json::CodingFailure::invalidValue,
               "A range's lower bound cannot exceed its upper bound");
  out = json::Value::array();
  json::writeDouble(out.emplace_back(), value.lowerBound);
  json::writeDouble(out.emplace_back(), value.upperBound);
}

void decodeJson(const json::Value &in, ClosedRange &value) {
  if (!in.is_array())
    json::failTypeMismatch("an array", in);
  if (in.size() != 2)
    json::fail(json::CodingFailure::dataCorrupted,
               "A range must be an array of exactly two bounds");
  double lower = 0;
  double upper = 0;
  json::atKey("[0]", [&] { lower = json::readDouble(in[0]); });
  json::atKey("[1]", [&] { upper = json::readDouble(in[1]); });
  if (lower > upper)
    json::fail(json::CodingFailure::dataCorrupted,
               "Cannot make a range whose lower bound exceeds its upper bound");
  value = ClosedRange{lower, upper};
}

VESK_JSON_FIELDS(ClientBehaviorState, behaviorID, isAvailable, isActive, value, displayValue,
                 options, selectedOptionID, range)

VESK_JSON_FIELDS(ClientStateSnapshot, clientID, servicePhase, detail, runtimeVersion, resources,
                 selectedResourceID, mappingRevision, behaviorStates, sequence)

} // namespace vesk::domain
