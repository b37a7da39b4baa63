/*
 * Builds the JSON forms of a client's live state and the shared storage behind its resource list.
 * Copies of a list point at one block holding the items and a serial; edit() detaches or renames
 * that block, and identity() reports its serial. The hand-written coders pass lists through as
 * plain arrays and check the order of a range's bounds.
 */
#include "domain/ClientStateSnapshot.h"

#include <atomic>
#include <cmath>

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ClientResource, id, title, subtitle, updatedAt, phase, source, iconToken, metadata)

namespace {

// The first serial is 1, as fetch_add returns the old 0, which leaves 0 for the empty list.
// Uniqueness needs only the atomic add, so relaxed order is enough.
std::uint64_t nextListSerial() {
  static std::atomic<std::uint64_t> serials{0};
  return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One lasting empty vector lets items() return a reference even when a list has no block.
const std::vector<ClientResource> &noResources() {
  static const std::vector<ClientResource> none;
  return none;
}

} // namespace

struct ClientResourceList::Shared {
  explicit Shared(std::vector<ClientResource> made) : items(std::move(made)) {}
  std::vector<ClientResource> items;
  std::uint64_t serial = nextListSerial();
};

ClientResourceList::ClientResourceList(std::vector<ClientResource> items) {
  if (!items.empty())
    shared_ = std::make_shared<Shared>(std::move(items));
}

const std::vector<ClientResource> &ClientResourceList::items() const {
  return shared_ ? shared_->items : noResources();
}

// Weak holders don't add to use_count, so an outstanding Identity forces no copy. After a change
// in place its `held` is still alive, and only the serial tells old from new.
std::vector<ClientResource> &ClientResourceList::edit() {
  // The one owner changes its list in place under a new name; anyone else
  // changes a copy, so that what the others share stays as it was.
  if (!shared_ || shared_.use_count() != 1)
    shared_ = std::make_shared<Shared>(items());
  else
    shared_->serial = nextListSerial();
  return shared_->items;
}

ClientResourceList::Identity ClientResourceList::identity() const {
  // A list emptied by an edit is the empty list.
  if (!shared_ || shared_->items.empty())
    return {};
  return {shared_->serial, shared_};
}

void encodeJson(json::Value &out, const ClientResourceList &value) { json::write(out, value.items()); }

// Reads into a local first, so `value` is replaced only by a complete list, in a new block with a
// new serial.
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
  // Each new element is filled before the next emplace_back, which may move the array's storage.
  // Bounds 0 and 1 give a two-element array, and equal bounds pass too.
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
