#pragma once

// The params of an adapter's "technique." requests: one record per method,
// one field per key, read in the order of the fields and stopping at the
// first key that fails.
//
// Reading is strict, so that an adapter's mistake is refused before any
// side effect instead of being guessed at: keys match exactly (a key that
// differs only in letter case is unknown, and unknown keys are ignored); an
// optional key may be missing or null, a required one must be present and
// not null; nothing is coerced (a number given as a string fails, also
// inside lists, maps and strokes); an integer must be whole and within its
// field's type. Numbers reach the host as doubles, so whole numbers are
// exact only up to 2^53.
//
// What an absent key means, and the checks that depend on the operation,
// belong to the broker: a record only says what was sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/AutomationError.h"
#include "automation/InputInjector.h"
#include "core/JsonFwd.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

// "technique.input"; every key is optional.
struct InputTechniqueRequest {
  std::optional<std::string> operation;
  std::optional<std::int32_t> processIdentifier;
  // Each stroke needs all five of its keys.
  std::optional<std::vector<automation::InjectedKeyStroke>> strokes;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::int32_t> horizontal;
  std::optional<std::int32_t> vertical;
  std::optional<std::uint32_t> button;
  std::optional<std::int32_t> mediaKey;

  friend bool operator==(const InputTechniqueRequest &, const InputTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(InputTechniqueRequest);

// "technique.accessibility".
struct AccessibilityTechniqueRequest {
  std::string operation;
  std::optional<std::int32_t> processIdentifier;
  std::optional<std::int64_t> maximumDepth;
  std::optional<std::int64_t> maximumVisited;
  std::optional<std::vector<std::string>> attributes;
  std::optional<std::string> handle;
  std::optional<std::string> name;
  // Any value; null is absent.
  std::optional<domain::ClientValue> value;

  friend bool operator==(const AccessibilityTechniqueRequest &, const AccessibilityTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(AccessibilityTechniqueRequest);

// "technique.cli"; "arguments" and "environment" are required and may be
// empty.
struct CLITechniqueRequest {
  std::string executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::optional<std::string> inputBase64;
  std::optional<double> timeout;

  friend bool operator==(const CLITechniqueRequest &, const CLITechniqueRequest &) = default;
};
VESK_JSON_CODABLE(CLITechniqueRequest);

// "technique.url".
struct URLTechniqueRequest {
  std::string url;
  std::optional<std::vector<std::string>> allowedSchemes;
  std::optional<std::string> targetBundleIdentifier;

  friend bool operator==(const URLTechniqueRequest &, const URLTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(URLTechniqueRequest);

// "technique.os".
struct OSTechniqueRequest {
  std::string operation;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> text;
  std::optional<std::string> transactionID;
  std::optional<std::int64_t> expectedChangeCount;
  std::optional<double> number;
  std::optional<bool> flag;
  std::optional<std::int64_t> seconds;

  friend bool operator==(const OSTechniqueRequest &, const OSTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(OSTechniqueRequest);

// "technique.storage".
struct StorageTechniqueRequest {
  std::string operation;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::int64_t> maximumBytes;
  std::optional<std::string> sql;
  // A null element is a null binding.
  std::optional<std::vector<domain::ClientValue>> bindings;
  std::optional<std::int64_t> maximumRows;

  friend bool operator==(const StorageTechniqueRequest &, const StorageTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(StorageTechniqueRequest);

// "technique.endpoint".
struct EndpointTechniqueRequest {
  std::string operation;
  std::string path;
  std::optional<std::string> payloadBase64;
  std::optional<std::int64_t> maximumBytes;
  std::optional<double> timeout;

  friend bool operator==(const EndpointTechniqueRequest &, const EndpointTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(EndpointTechniqueRequest);

// "technique.hooks".
struct HookTechniqueRequest {
  std::string operation;
  std::optional<std::string> inboxID;
  std::optional<std::int64_t> maximumEvents;
  std::optional<std::int64_t> maximumBytes;

  friend bool operator==(const HookTechniqueRequest &, const HookTechniqueRequest &) = default;
};
VESK_JSON_CODABLE(HookTechniqueRequest);

// Reads a request's params (the empty object when the request had none)
// as one of the records above. A failure is `invalidRequest` with the JSON
// kit's message, which names the key path that failed; it reaches the
// adapter as the error reply's message.
template <class Record> automation::AutomationResult<Record> readTechniqueRequest(const domain::ClientValue &params);

} // namespace vesk::adapters
