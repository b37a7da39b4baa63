#pragma once

// The method names of the adapter protocol. Methods that begin with
// "adapter." are the host's requests and its one notification, and the
// adapter's two notifications; those that begin with "technique." are the
// adapter's requests, and the host passes on every such name, not only the
// ones listed here.

#include <array>
#include <optional>
#include <string_view>

#include "core/EnumNames.h"

namespace vesk::adapters {

enum class AdapterRPCMethod {
  initialize,
  start,
  refresh,
  execute,
  realtime,
  asset,
  captureDictationTarget,
  prepareTranscript,
  deliverTranscript,
  stop,
  publishState,
  techniqueInput,
  techniqueAccessibility,
  techniqueOS,
  techniqueCLI,
  techniqueURL,
  techniqueEndpoint,
  techniqueStorage,
  techniqueHooks,
  log,
};

constexpr auto enumNames(AdapterRPCMethod) {
  using M = AdapterRPCMethod;
  using N = core::EnumName<M>;
  return std::array{N{M::initialize, "adapter.initialize"},
                    N{M::start, "adapter.start"},
                    N{M::refresh, "adapter.refresh"},
                    N{M::execute, "adapter.execute"},
                    N{M::realtime, "adapter.realtime"},
                    N{M::asset, "adapter.asset"},
                    N{M::captureDictationTarget, "adapter.dictation.capture"},
                    N{M::prepareTranscript, "adapter.dictation.prepare"},
                    N{M::deliverTranscript, "adapter.dictation.deliver"},
                    N{M::stop, "adapter.stop"},
                    N{M::publishState, "adapter.state"},
                    N{M::techniqueInput, "technique.input"},
                    N{M::techniqueAccessibility, "technique.accessibility"},
                    N{M::techniqueOS, "technique.os"},
                    N{M::techniqueCLI, "technique.cli"},
                    N{M::techniqueURL, "technique.url"},
                    N{M::techniqueEndpoint, "technique.endpoint"},
                    N{M::techniqueStorage, "technique.storage"},
                    N{M::techniqueHooks, "technique.hooks"},
                    N{M::log, "adapter.log"}};
}

// The wire text.
constexpr std::string_view rawValue(AdapterRPCMethod method) { return core::enumName(method); }
// Exact and case-sensitive: any other text is no method.
constexpr std::optional<AdapterRPCMethod> adapterRPCMethod(std::string_view raw) {
  return core::enumFromName<AdapterRPCMethod>(raw);
}

// The prefix of the adapter's requests, which the host serves whatever
// follows it.
inline constexpr std::string_view techniqueMethodPrefix = "technique.";

} // namespace vesk::adapters
