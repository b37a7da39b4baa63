/*
 * Value types that make up a client's manifest: what it looks like, what it can do, which
 * behaviours and settings it offers and which versions it accepts. The manifest owns everything by
 * value, so copying it copies the whole tree, and equality compares that tree member by member.
 * Each enum has an enumNames overload beside it with the texts of its values.
 */
#pragma once

// How the host describes one client to the controller, and the small values
// that only a manifest carries.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ClientID.h"
#include "domain/ClientOption.h"
#include "domain/ClientValue.h"
#include "domain/ControlBehaviorDescriptor.h"

namespace vesk::domain {

enum class ClientIntegrationKind { native, pinnedPrivate };

// A new enumerator needs an entry here as well; the array is not derived from the enum.
constexpr auto enumNames(ClientIntegrationKind) {
  using N = core::EnumName<ClientIntegrationKind>;
  return std::array{N{ClientIntegrationKind::native, "native"},
                    N{ClientIntegrationKind::pinnedPrivate, "pinnedPrivate"}};
}

// The set holds each version once and sorts them as text, so "3.10" comes before "3.2". That does
// no harm to accepts, which only asks for membership.
struct ClientVersionPolicy {
  std::set<std::string> exactVersions; // empty accepts any version

  // With no versions listed anything is accepted, even no version at all;
  // otherwise only an exact match.
  bool accepts(const std::optional<std::string> &version) const;

  friend bool operator==(const ClientVersionPolicy &, const ClientVersionPolicy &) = default;
};
VESK_JSON_CODABLE(ClientVersionPolicy);

// The desktop version and the test date are plain strings that are always there; the other three
// may be absent independently of each other.
struct ClientTestedConfiguration {
  std::string desktopVersion;
  std::optional<std::string> desktopBuild;
  std::optional<std::string> hostVersion;
  std::optional<std::string> hostBuild;
  // Held as text, so the type itself does not enforce the format.
  std::string testedAt; // "yyyy-MM-dd"

  friend bool operator==(const ClientTestedConfiguration &,
                         const ClientTestedConfiguration &) = default;
};
VESK_JSON_CODABLE(ClientTestedConfiguration);

enum class ClientTechnique {
  inputInjection,
  accessibilityAutomation,
  osAPIs,
  cli,
  URLs,
  localServers,
  storageInspection,
  customHooks,
};

// The names keep the capitals of the enumerators and are matched exactly: "URLs" is read while
// "urls" is refused.
constexpr auto enumNames(ClientTechnique) {
  using T = ClientTechnique;
  using N = core::EnumName<T>;
  return std::array{N{T::inputInjection, "inputInjection"},
                    N{T::accessibilityAutomation, "accessibilityAutomation"},
                    N{T::osAPIs, "osAPIs"},
                    N{T::cli, "cli"},
                    N{T::URLs, "URLs"},
                    N{T::localServers, "localServers"},
                    N{T::storageInspection, "storageInspection"},
                    N{T::customHooks, "customHooks"}};
}

// Repeats the enumerators in their order of declaration. The size is written out, so a new
// technique needs both an entry and a larger size, and the compiler does not notice when it is
// left out altogether.
constexpr std::array<ClientTechnique, 8> allClientTechniques = {
    ClientTechnique::inputInjection, ClientTechnique::accessibilityAutomation,
    ClientTechnique::osAPIs,         ClientTechnique::cli,
    ClientTechnique::URLs,           ClientTechnique::localServers,
    ClientTechnique::storageInspection, ClientTechnique::customHooks};

enum class ClientSettingKind { toggle, choice, text, secureText };

constexpr auto enumNames(ClientSettingKind) {
  using N = core::EnumName<ClientSettingKind>;
  return std::array{N{ClientSettingKind::toggle, "toggle"}, N{ClientSettingKind::choice, "choice"},
                    N{ClientSettingKind::text, "text"},
                    N{ClientSettingKind::secureText, "secureText"}};
}

// The options key is required when read, whatever the kind, so a setting without choices carries
// an empty list. Nothing here ties defaultValue to the kind or to the listed options.
struct ClientSettingDescriptor {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  ClientSettingKind kind = ClientSettingKind::toggle;
  std::optional<ClientValue> defaultValue;
  std::vector<ClientOption> options;

  friend bool operator==(const ClientSettingDescriptor &,
                         const ClientSettingDescriptor &) = default;
};
VESK_JSON_CODABLE(ClientSettingDescriptor);

enum class ControllerSurfaceStyle { agent, application, local };

constexpr auto enumNames(ControllerSurfaceStyle) {
  using N = core::EnumName<ControllerSurfaceStyle>;
  return std::array{N{ControllerSurfaceStyle::agent, "agent"},
                    N{ControllerSurfaceStyle::application, "application"},
                    N{ControllerSurfaceStyle::local, "local"}};
}

// The manifest keeps these in a std::set, which sorts by enumerator value, so the order of
// declaration decides the order of iteration.
enum class ControllerCapability {
  taskSelection,
  taskPreview,
  applicationSelection,
  approvals,
  composerSubmission,
  dictation,
  volume,
  mute,
  demo,
};

constexpr auto enumNames(ControllerCapability) {
  using C = ControllerCapability;
  using N = core::EnumName<C>;
  return std::array{N{C::taskSelection, "taskSelection"},
                    N{C::taskPreview, "taskPreview"},
                    N{C::applicationSelection, "applicationSelection"},
                    N{C::approvals, "approvals"},
                    N{C::composerSubmission, "composerSubmission"},
                    N{C::dictation, "dictation"},
                    N{C::volume, "volume"},
                    N{C::mute, "mute"},
                    N{C::demo, "demo"}};
}

// The reader checks the form only: that assigned behaviours exist and fit
// their controls is the producer's business.
struct ClientManifest {
  ClientID id;
  std::string displayName;
  std::string subtitle;
  std::string symbol;
  ControllerSurfaceStyle surfaceStyle = ControllerSurfaceStyle::agent;
  // Repeats in the input collapse: "volume", "demo", "volume" reads as the set of demo and volume.
  std::set<ControllerCapability> capabilities;
  // Keeps its order and may hold duplicate ids, in which case behavior returns the first.
  std::vector<ControlBehaviorDescriptor> behaviors;
  ClientIntegrationKind integrationKind = ClientIntegrationKind::native;
  ClientVersionPolicy versionPolicy;
  // Keys have to be known control ids; a single unknown one makes reading the manifest fail.
  ControlAssignmentMap defaultAssignments;
  std::vector<ClientSettingDescriptor> settings;
  std::set<ClientTechnique> techniques;
  ClientValueMap presentationMetadata; // missing or null reads as empty
  // Left out of the JSON when absent, unlike the collections above, which are written even when
  // empty.
  std::optional<std::string> adapterVersion;
  std::optional<ClientTestedConfiguration> testedConfiguration;

  // The descriptor with this behaviour id, if the manifest offers it.
  const ControlBehaviorDescriptor *behavior(std::string_view behaviorID) const;

  // The order of behaviors and settings counts here, while sets compare equal whatever order they
  // were filled in.
  friend bool operator==(const ClientManifest &, const ClientManifest &) = default;
};
VESK_JSON_CODABLE(ClientManifest);

} // namespace vesk::domain
