#include "platform/secrets/CredentialDocument.h"

#include <cstdint>
#include <vector>

#include "core/Base64.h"
#include "core/JsonCoding.h"

namespace vesk::platform {

namespace {

constexpr int documentVersion = 1;

// One item as stored: keys sorted, the secret in Base64.
struct CredentialItem {
  std::string account;
  core::Data secret;
  std::string service;
};
VESK_JSON_CODABLE(CredentialItem);
VESK_JSON_FIELDS(CredentialItem, account, secret, service)

// The document as stored. "removals" is taken as it stands and read on its
// own, entry by entry: a removal another store still owes is the key
// alone, {"account", "service"}, and the list is left out when empty.
struct StoredDocument {
  std::vector<CredentialItem> items;
  std::optional<json::Value> removals;
  std::int64_t version = documentVersion;
};
VESK_JSON_CODABLE(StoredDocument);
VESK_JSON_FIELDS(StoredDocument, items, removals, version)

// "1,000": what a person reads.
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

std::string counted(std::size_t number, std::string_view one, std::string_view many) {
  return grouped(number) + " " + std::string(number == 1 ? one : many);
}

const std::string *stringAt(const json::Value &object, const char *key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string *>() : nullptr;
}

} // namespace

core::Expected<CredentialDocumentRead, std::string> readCredentialDocument(std::string_view text,
                                                                           std::optional<std::string_view> removalsService) {
  auto stored = json::decode<StoredDocument>(text);
  if (!stored)
    return core::Unexpected(stored.error().message());
  CredentialDocumentRead read;
  for (auto &item : stored->items)
    read.document.items[{std::move(item.service), std::move(item.account)}] = std::move(item.secret.bytes);

  // Past here nothing fails the document: its keys are read already.
  const auto &removals = stored->removals;
  if (!removals)
    return read;
  if (!removals->is_array()) {
    read.removalsIgnored = "\"removals\" is not a list";
    return read;
  }
  std::size_t malformed = 0, otherService = 0, pastBound = 0;
  for (const auto &entry : *removals) {
    const std::string *account = entry.is_object() ? stringAt(entry, "account") : nullptr;
    const std::string *service = entry.is_object() ? stringAt(entry, "service") : nullptr;
    if (!account || !service)
      ++malformed;
    else if (removalsService && *service != *removalsService)
      ++otherService;
    else if (read.document.removals.size() >= maximumCredentialRemovals &&
             !read.document.removals.contains({*service, *account}))
      ++pastBound;
    else
      read.document.removals.insert({*service, *account});
  }
  std::vector<std::string> parts;
  if (malformed > 0)
    parts.push_back(counted(malformed, "entry", "entries") + " without a string account and service");
  if (otherService > 0)
    parts.push_back(counted(otherService, "removal", "removals") + " for another service");
  if (pastBound > 0)
    parts.push_back(counted(pastBound, "removal", "removals") + " past the first " + grouped(maximumCredentialRemovals));
  for (const auto &part : parts)
    read.removalsIgnored += (read.removalsIgnored.empty() ? "" : "; ") + part;
  return read;
}

std::string writeCredentialDocument(const CredentialDocument &document) {
  StoredDocument stored;
  for (const auto &[key, secret] : document.items)
    stored.items.push_back({key.second, core::Data(secret), key.first});
  if (!document.removals.empty()) {
    stored.removals = json::Value::array();
    for (const auto &[service, account] : document.removals)
      stored.removals->push_back(json::Value{{"account", account}, {"service", service}});
  }
  // Strings from our own map are valid UTF-8 only if the callers' were; a
  // refusal here surfaces as a failed write rather than a broken document.
  auto text = json::encode(stored, json::Style::plain);
  return text ? *text : std::string();
}

} // namespace vesk::platform
