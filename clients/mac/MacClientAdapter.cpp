#include "clients/mac/MacClientAdapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/Time.h"
#include "domain/ClientID.h"
#include "platform/files/Files.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::clients {

namespace {

using domain::ClientActionFailure;
using domain::ClientActionResult;
using domain::ClientInteractionType;
using domain::ControllerActionFailure;
using domain::MacKeepAwakeDuration;
using domain::MacSystemCommand;

constexpr std::int32_t previousTrackKey = 18;
constexpr std::int32_t playPauseKey = 16;
constexpr std::int32_t nextTrackKey = 17;

const std::map<std::string, MacSystemCommand, std::less<>> &systemCommands() {
  static const std::map<std::string, MacSystemCommand, std::less<>> commands = {
      {"mac.lockScreen", MacSystemCommand::lockScreen},
      {"mac.sleepDisplay", MacSystemCommand::sleepDisplay},
      {"mac.screenshot", MacSystemCommand::screenshot},
      {"mac.showDesktop", MacSystemCommand::showDesktop},
      {"mac.missionControl", MacSystemCommand::missionControl},
      {"mac.spotlight", MacSystemCommand::spotlight},
      {"mac.escape", MacSystemCommand::escape},
  };
  return commands;
}

std::string_view systemCommandText(MacSystemCommand command) {
  switch (command) {
  case MacSystemCommand::lockScreen:
    return "Mac locked";
  case MacSystemCommand::sleepDisplay:
    return "Display sleeping";
  case MacSystemCommand::screenshot:
    return "Screenshot captured";
  case MacSystemCommand::showDesktop:
    return "Desktop shown";
  case MacSystemCommand::missionControl:
    return "Mission Control";
  case MacSystemCommand::spotlight:
    return "Spotlight";
  case MacSystemCommand::escape:
    return "Escape";
  }
  return {};
}

struct MediaKey {
  std::int32_t key;
  std::string_view text;
};

const std::map<std::string, MediaKey, std::less<>> &mediaKeys() {
  static const std::map<std::string, MediaKey, std::less<>> keys = {
      {"mac.media.previous", {previousTrackKey, "Previous media"}},
      {"mac.media.playPause", {playPauseKey, "Play/Pause"}},
      {"mac.media.next", {nextTrackKey, "Next media"}},
  };
  return keys;
}

struct JoystickAction {
  domain::MacJoystickAction action;
  std::string_view text;
};

const std::map<std::string, JoystickAction, std::less<>> &joystickActions() {
  using domain::MacWindowAction;
  using Window = domain::MacJoystickActionWindow;
  static const std::map<std::string, JoystickAction, std::less<>> actions = {
      {"tileLeft", {Window{MacWindowAction::tileLeft}, "Window tiled left"}},
      {"tileRight", {Window{MacWindowAction::tileRight}, "Window tiled right"}},
      {"maximize", {Window{MacWindowAction::maximize}, "Window maximized"}},
      {"restore", {Window{MacWindowAction::restore}, "Window restored"}},
      {"minimize", {Window{MacWindowAction::minimize}, "Window minimized"}},
      {"pointerClick", {domain::MacJoystickActionPointerClick{}, "Clicked"}},
      {"arrowReturn", {domain::MacJoystickActionArrowReturn{}, "Return sent"}},
  };
  return actions;
}

constexpr ClientJoystickRoute macJoystickRoute{"mac.joystick.pointer", "mac.joystick.scroll"};

bool isJoystickID(std::string_view behaviorID) {
  return behaviorID == "mac.joystick" || behaviorID == "mac.joystick.pointer" ||
         behaviorID == "mac.joystick.scroll" || behaviorID == "mac.joystick.arrows";
}

std::map<std::string, std::string> positions(const std::vector<std::string> &identifiers) {
  std::map<std::string, std::string> out;
  // A repeated identifier keeps its first position.
  for (std::size_t index = 0; index < identifiers.size(); ++index)
    out.try_emplace(identifiers[index], std::to_string(index));
  return out;
}

// The desktop's services each behaviour needs, by the names the desktop
// gives them, in the order they are told: input posted as the user's needs
// the input service and the windows' (whose trust it is). The behaviours
// come in the order of the behaviour handler's table, which is the order
// the window lists those that cannot act.
using ServiceList = std::vector<std::string_view>;
struct BehaviorServices {
  std::string_view behavior;
  ServiceList services;
};
const std::vector<BehaviorServices> &behaviorServices() {
  static const ServiceList input = {"Input", "Windows"};
  static const ServiceList mediaKeys = {"Media keys", "Input", "Windows"};
  static const std::vector<BehaviorServices> services = {
      {"mac.return", input},
      {"mac.siri", {"Siri", "Input", "Windows"}},
      {"mac.media.previous", mediaKeys},
      {"mac.media.playPause", mediaKeys},
      {"mac.media.next", mediaKeys},
      {"mac.lockScreen", {"Lock screen", "Input", "Windows"}},
      {"mac.sleepDisplay", {"Display sleep"}},
      {"mac.screenshot", input},
      {"mac.showDesktop", {"Show desktop", "Input", "Windows"}},
      {"mac.missionControl", {"Mission Control"}},
      {"mac.spotlight", {"Spotlight", "Input", "Windows"}},
      {"mac.escape", input},
      {"mac.systemMute", {"Volume"}},
      {"mac.systemVolume", {"Volume"}},
      {"mac.displayBrightness", {"Brightness", "Input", "Windows"}},
      {"mac.keepAwake", {platform::keepAwakeService}},
      {"mac.joystick", input},
      {"mac.joystick.pointer", input},
      {"mac.joystick.scroll", input},
      {"mac.joystick.arrows", input},
  };
  return services;
}

// Whether `detail` is a control failure's generic sentence (or none).
bool isGenericFailureText(const std::optional<std::string> &detail) {
  if (!detail)
    return true;
  for (const auto &entry : enumNames(ControllerActionFailure{}))
    if (*detail == domain::describe(entry.value))
      return true;
  return false;
}

} // namespace

std::string_view macBehaviorSubject(std::string_view behaviorID, std::string_view service) {
  // The mute is the sound server's, as the volume is, and is named so.
  if (behaviorID == "mac.systemMute" && service == "Volume")
    return "Mute";
  return service;
}

std::vector<std::string_view> macBehaviorServices(std::string_view behaviorID) {
  for (const auto &entry : behaviorServices())
    if (entry.behavior == behaviorID)
      return entry.services;
  return {};
}

std::string macUnavailableCause(std::string_view subject) {
  // "Display sleep" gives "displaySleep": each word after the first begins
  // in upper case, the first in lower case.
  std::string identifier;
  bool wordStart = false;
  for (char c : subject) {
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    if (identifier.empty())
      identifier += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    else
      identifier += static_cast<char>(wordStart && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    wordStart = false;
  }
  return std::string(macUnavailableCausePrefix) + identifier;
}

std::optional<std::string> macUnavailableSubject(std::string_view cause) {
  for (const auto &entry : behaviorServices())
    for (auto service : entry.services) {
      const auto subject = macBehaviorSubject(entry.behavior, service);
      if (macUnavailableCause(subject) == cause)
        return std::string(subject);
    }
  return std::nullopt;
}

std::string unavailableServiceSentence(std::string_view service, const std::string &reason) {
  return core::notAvailableSentence(service, reason);
}

std::optional<MacKeepAwakeDuration> keepAwakeDurationFromOptionID(std::string_view optionID) {
  std::string_view digits = optionID;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  // Accumulated as a negative number, so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const int digit = c - '0';
    if (value < (lowest + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == lowest)
      return std::nullopt;
    value = -value;
  }
  return domain::macKeepAwakeDurationFromSeconds(value);
}

std::optional<std::string> volumePercentText(double volume) {
  const double percent = std::floor(volume * 100);
  if (!std::isfinite(percent) || std::fabs(percent) >= 1e18)
    return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(percent)) + "%";
}

MacClientAdapter::MacClientAdapter(domain::ClientManifest manifest, MacClientControls controls,
                                   core::Executor &mainExecutor)
    : manifest_(std::move(manifest)), controls_(std::move(controls)),
      kit_(manifest_, controls_.joystick, macJoystickRoute), main_(mainExecutor) {
  relay_->main = &main_;
  sources_ = readSources();
}

MacClientAdapter::~MacClientAdapter() {
  std::lock_guard guard(relay_->lock);
  relay_->main = nullptr;
}

MacActionResult<> MacClientAdapter::changeAudio(const AudioChange &change,
                                                std::function<void(MacClientAdapter &self, bool made)> then) {
  // Where the answer comes during the call (a desktop that presses its
  // sound keys then), it is taken as the call returns, as the change was;
  // one that comes later, from the output's thread, is posted to the main
  // executor unless the adapter has gone by then.
  struct Answer {
    std::mutex lock;
    bool calling = true;
    std::optional<bool> made;
  };
  auto answer = std::make_shared<Answer>();
  auto changed = change([answer, relay = relay_, weak = weak_from_this(), then](bool made) {
    {
      std::lock_guard guard(answer->lock);
      if (answer->calling) {
        answer->made = made;
        return;
      }
    }
    std::lock_guard guard(relay->lock);
    if (relay->main)
      relay->main->post([weak, then, made] {
        if (auto self = weak.lock())
          then(*self, made);
      });
  });
  std::optional<bool> madeInCall;
  {
    std::lock_guard guard(answer->lock);
    answer->calling = false;
    madeInCall = answer->made;
  }
  if (changed && madeInCall)
    then(*this, *madeInCall);
  return changed;
}

void MacClientAdapter::finishAudioChange(const AudioChange &change, const core::Uuid &requestID, std::string success,
                                         ActionResultCallback completion) {
  auto waiting = std::make_shared<ActionResultCallback>(std::move(completion));
  auto changed = changeAudio(change, [requestID, success, waiting](MacClientAdapter &self, bool made) {
    MacActionResult<> outcome;
    if (!made)
      outcome = macFailure(ControllerActionFailure::unsupportedOutput);
    self.finish(outcome, requestID, success, *waiting, DockRead::kept);
  });
  if (!changed)
    finish(changed, requestID, std::move(success), *waiting, DockRead::kept);
}

void MacClientAdapter::start() {
  refreshMacState(true);
  std::weak_ptr<MacClientAdapter> weak = weak_from_this();
  pollTimer_.armRepeating(pollInterval, [weak] {
    if (auto self = weak.lock())
      self->refreshMacState(false);
  });
}

void MacClientAdapter::stop() {
  pollTimer_.cancel();
  controls_.applications.stop();
}

void MacClientAdapter::publishState() {
  if (onState_)
    onState_(macClientSnapshot());
}

domain::MacApplicationSourcesSnapshot MacClientAdapter::readSources(DockRead dock) const {
  domain::MacApplicationSourcesSnapshot sources;
  // An unreadable or missing Dock file is an empty Dock, reported to nobody.
  sources.dockBundleIdentifiers = dock == DockRead::read
                                      ? controls_.applications.dockIdentifiers("persistent-apps")
                                      : sources_.dockBundleIdentifiers;
  sources.recentBundleIdentifiers = controls_.applications.recentBundleIdentifiers();
  return sources;
}

std::optional<std::string> MacClientAdapter::frontmostBundleIdentifier() const {
  auto frontmost = controls_.workspace.frontmostApplication();
  if (!frontmost)
    return std::nullopt;
  return frontmost->bundleIdentifier;
}

std::vector<MacClientAdapter::UnavailableControl> MacClientAdapter::readUnavailable() const {
  std::vector<UnavailableControl> unavailable;
  if (!controls_.unavailableServices)
    return unavailable;
  const auto services = controls_.unavailableServices();
  if (services.empty())
    return unavailable;
  for (const auto &[behavior, needed] : behaviorServices())
    for (auto service : needed)
      if (auto found = services.find(std::string(service)); found != services.end()) {
        const auto subject = macBehaviorSubject(behavior, service);
        unavailable.push_back(
            {std::string(behavior), std::string(subject), unavailableServiceSentence(subject, found->second)});
        break;
      }
  return unavailable;
}

const MacClientAdapter::UnavailableControl *MacClientAdapter::unavailableControl(std::string_view behaviorID) const {
  for (const auto &control : unavailable_)
    if (control.behavior == behaviorID)
      return &control;
  return nullptr;
}

std::vector<UnavailableBehavior> MacClientAdapter::unavailableBehaviors() const {
  std::vector<UnavailableBehavior> behaviors;
  for (const auto &control : unavailable_)
    if (kit_.supports(control.behavior))
      behaviors.push_back({control.behavior, control.sentence});
  return behaviors;
}

void MacClientAdapter::refreshMacState(bool force, DockRead dock) {
  if (controls_.refreshPermissions)
    controls_.refreshPermissions();
  // A service that went or came back is published with what now holds.
  if (auto unavailable = readUnavailable(); unavailable != unavailable_) {
    unavailable_ = std::move(unavailable);
    force = true;
  }
  // A new catalogue is a new state.
  if (controls_.applications.catalogReading() != publishedCatalogReading_)
    force = true;
  auto sources = readSources(dock);
  const bool sourcesChanged = sources != sources_;
  if (force || sourcesChanged)
    sources_ = std::move(sources);
  auto candidate = controls_.volume.snapshot(frontmostBundleIdentifier(), stateSequence_ + 1);
  if (!force && !sourcesChanged) {
    // NaN never equals itself: a volume that cannot be compared is a change.
    const bool same = candidate.activeBundleIdentifier == currentState_.activeBundleIdentifier &&
                      candidate.volume == currentState_.volume && candidate.isMuted == currentState_.isMuted &&
                      candidate.volumeSupported == currentState_.volumeSupported &&
                      candidate.muteSupported == currentState_.muteSupported;
    if (same)
      return;
  }
  publishNext(std::move(candidate));
}

void MacClientAdapter::publishNext(domain::MacStateSnapshot candidate) {
  ++stateSequence_;
  candidate.sequence = stateSequence_;
  currentState_ = std::move(candidate);
  publishState();
  // The catalogue the state was made from (built by the publishing, the
  // first time).
  publishedCatalogReading_ = controls_.applications.catalogReading();
}

domain::ClientStateSnapshot MacClientAdapter::macClientSnapshot() const {
  using domain::ClientBehaviorState;
  using domain::ClientValue;
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = domain::ClientID::mac();
  snapshot.servicePhase = domain::ClientServicePhase::ready;
  snapshot.detail = std::string(readyDetail);
  snapshot.selectedResourceID = currentState_.activeBundleIdentifier;
  snapshot.mappingRevision = currentState_.sequence;
  snapshot.sequence = currentState_.sequence;

  snapshot.resources = catalogResources();

  ClientBehaviorState volume;
  volume.behaviorID = std::string(systemVolumeID);
  volume.isAvailable = currentState_.volumeSupported;
  if (currentState_.volume) {
    volume.value = ClientValue::number(*currentState_.volume);
    volume.displayValue = volumePercentText(*currentState_.volume);
  }
  volume.range = domain::ClosedRange{0.0, 1.0};
  snapshot.behaviorStates.emplace(volume.behaviorID, std::move(volume));

  ClientBehaviorState mute;
  mute.behaviorID = std::string(systemMuteID);
  mute.isAvailable = currentState_.muteSupported;
  mute.isActive = currentState_.isMuted.value_or(false);
  if (currentState_.isMuted)
    mute.value = ClientValue::boolean(*currentState_.isMuted);
  snapshot.behaviorStates.emplace(mute.behaviorID, std::move(mute));

  const auto inForce = controls_.keepAwake.activeDuration();
  ClientBehaviorState keepAwake;
  keepAwake.behaviorID = std::string(keepAwakeID);
  keepAwake.isAvailable = unavailableControl(keepAwakeID) == nullptr;
  keepAwake.isActive = inForce != MacKeepAwakeDuration::off;
  keepAwake.displayValue = std::string(domain::title(inForce));
  for (auto duration : domain::allMacKeepAwakeDurations)
    keepAwake.options.push_back(domain::ClientOption{std::to_string(domain::seconds(duration)),
                                                     std::string(domain::title(duration)), std::nullopt, true});
  keepAwake.selectedOptionID = std::to_string(domain::seconds(inForce));
  snapshot.behaviorStates.emplace(keepAwake.behaviorID, std::move(keepAwake));

  // Every other behaviour whose service cannot act now is published as
  // unavailable; the volume and mute as well when their values are read.
  for (const auto &control : unavailable_) {
    const std::string &behavior = control.behavior;
    if (!kit_.supports(behavior))
      continue;
    auto &state = snapshot.behaviorStates[behavior];
    state.behaviorID = behavior;
    state.isAvailable = false;
  }
  return snapshot;
}

const domain::ClientResourceList &MacClientAdapter::catalogResources() const {
  auto &catalog = controls_.applications.catalog();
  const auto reading = controls_.applications.catalogReading();
  auto &made = catalogResources_;
  if (!made || made->reading != reading || made->sources != sources_) {
    const auto dock = positions(sources_.dockBundleIdentifiers);
    const auto recent = positions(sources_.recentBundleIdentifiers);
    std::vector<domain::ClientResource> resources;
    resources.reserve(catalog.size());
    std::map<std::string, std::size_t, std::less<>> indexByID;
    for (const auto &descriptor : catalog) {
      domain::ClientResource resource;
      resource.id = descriptor.bundleIdentifier;
      resource.title = descriptor.displayName;
      resource.subtitle = descriptor.bundleIdentifier;
      resource.updatedAt = core::distantPast();
      resource.phase = domain::ClientResourcePhase::idle;
      resource.iconToken = descriptor.iconToken;
      if (auto found = dock.find(descriptor.bundleIdentifier); found != dock.end())
        resource.metadata.emplace(domain::ClientResourceMetadataKey::dockIndex, found->second);
      if (auto found = recent.find(descriptor.bundleIdentifier); found != recent.end())
        resource.metadata.emplace(domain::ClientResourceMetadataKey::recentIndex, found->second);
      indexByID.try_emplace(descriptor.bundleIdentifier, resources.size());
      resources.push_back(std::move(resource));
    }
    domain::ClientResourceList idle(std::move(resources));
    made = CatalogResources{reading, sources_, idle, std::move(indexByID), std::nullopt, idle};
  }
  if (made->active != currentState_.activeBundleIdentifier) {
    made->active = currentState_.activeBundleIdentifier;
    made->published = made->idle;
    // A front application the catalogue does not list leaves every
    // resource idle, and the list the idle one; one it lists is marked
    // active in a copy of its own.
    if (made->active)
      if (auto found = made->indexByID.find(*made->active); found != made->indexByID.end())
        made->published.edit()[found->second].phase = domain::ClientResourcePhase::active;
  }
  return made->published;
}

// ---- Realtime input ------------------------------------------------------

void MacClientAdapter::handleRealtime(const domain::ClientRealtimeAction &action) {
  if (action.clientID != domain::ClientID::mac())
    return;
  const auto &interaction = action.interaction;
  const auto &id = action.behaviorID;
  switch (interaction.type) {
  case ClientInteractionType::dial:
    if (!interaction.delta)
      return;
    if (id == systemVolumeID) {
      // Every turn is a new mapping revision, compared or not; published
      // once the change is made, where the desktop makes it later.
      auto publish = [](MacClientAdapter &self) {
        self.publishNext(self.controls_.volume.snapshot(self.frontmostBundleIdentifier(), self.stateSequence_ + 1));
      };
      const std::int64_t delta = *interaction.delta;
      auto turned = changeAudio(
          [this, delta](SystemVolumeController::ChangeAnswer made) {
            return controls_.volume.changeVolume(delta, std::move(made));
          },
          [publish](MacClientAdapter &self, bool) { publish(self); });
      if (!turned)
        publish(*this);
    } else if (id == "mac.displayBrightness") {
      (void)controls_.remoteCommands.adjustBrightness(*interaction.delta);
    }
    return;
  case ClientInteractionType::select: {
    if (id != "mac.joystick.arrows" || !interaction.optionID)
      return;
    auto direction = core::enumFromName<domain::MacJoystickDirection>(*interaction.optionID);
    if (!direction)
      return;
    (void)controls_.joystick.handleRealtimeInput(domain::ControllerRealtimeInputArrowDirection{*direction});
    return;
  }
  case ClientInteractionType::joystickMove:
    kit_.handleJoystick(action);
    return;
  case ClientInteractionType::joystickRelease:
    // Every joystick behaviour's release stops the motion, the arrows' too.
    if (isJoystickID(id))
      kit_.releaseJoystick();
    return;
  default:
    return;
  }
}

void MacClientAdapter::releaseInteraction(domain::ControllerInteractionResource resource, const std::string &) {
  if (resource == domain::ControllerInteractionResource::joystick)
    kit_.releaseJoystick();
}

// ---- Actions -------------------------------------------------------------

void MacClientAdapter::deliver(const ClientActionResult &result, ActionResultCallback &completion) {
  if (completion)
    completion(result);
}

void MacClientAdapter::tellFailureCause(const core::Uuid &requestID, const ClientActionResult &result) const {
  if (!result.success && onFailureCause && !isGenericFailureText(result.detail))
    onFailureCause(requestID, *result.detail);
}

ClientActionResult MacClientAdapter::done(const core::Uuid &requestID, std::string detail) const {
  ClientActionResult result;
  result.requestID = requestID;
  result.clientID = domain::ClientID::mac();
  result.success = true;
  result.detail = std::move(detail);
  result.resultingState = macClientSnapshot();
  return result;
}

void MacClientAdapter::finish(const MacActionResult<> &outcome, const core::Uuid &requestID, std::string success,
                              ActionResultCallback &completion, DockRead dock) {
  refreshMacState(true, dock);
  if (outcome) {
    deliver(done(requestID, std::move(success)), completion);
    return;
  }
  auto failure = domain::macControlFailureResult(requestID, outcome.error().kind);
  // A failure that says why in a sentence (a command this desktop does not
  // have) tells the controller so.
  if (!outcome.error().detail.empty())
    failure.detail = outcome.error().detail;
  deliver(failure, completion);
}

void MacClientAdapter::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  std::weak_ptr<MacClientAdapter> weak = weak_from_this();
  ActionResultCallback completion = [weak](const ClientActionResult &result) {
    auto self = weak.lock();
    if (self && self->onActionResult_)
      self->onActionResult_(result);
  };
  if (action.clientID != domain::ClientID::mac()) {
    deliver(immediateFailure(action.clientID, requestID, "Wrong adapter", ClientActionFailure::unknownClient),
            completion);
    return;
  }
  const bool opens = action.behaviorID == "resource.open";
  if (!opens && !isClientSlotBehavior(action.behaviorID)) {
    performMacBehavior(action.behaviorID, action.interaction, requestID, std::move(completion));
    return;
  }
  if (!action.targetID) {
    deliver(immediateFailure(domain::ClientID::mac(), requestID, "An application ID is required",
                             ClientActionFailure::invalidRequest),
            completion);
    return;
  }
  const std::string bundleIdentifier = *action.targetID;
  controls_.applications.activateApplication(
      bundleIdentifier, requestID,
      [weak, opens, requestID, bundleIdentifier, completion = std::move(completion)](MacActionResult<> outcome) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        // An open shows its effect at once; a slot's result keeps the
        // state as last published, which the frontmost-application report
        // and the poll bring up to date.
        // What the open changed (the front application, the recent list,
        // a catalogue read again) is published; one that changed nothing
        // publishes nothing, so that a burst of requests for names nobody
        // installed sends no catalogue of thousands once each.
        if (opens)
          self->refreshMacState(false);
        if (!outcome) {
          auto failure = domain::macControlFailureResult(requestID, outcome.error().kind);
          // A launch that says why it did not come forward tells the
          // controller so, and the journal.
          if (!outcome.error().detail.empty())
            failure.detail = outcome.error().detail;
          self->tellFailureCause(requestID, failure);
          self->deliver(failure, completion);
          return;
        }
        auto name = self->controls_.applications.displayName(bundleIdentifier).value_or(bundleIdentifier);
        self->deliver(self->done(requestID, "Opened " + name), completion);
      });
}

void MacClientAdapter::performMacBehavior(const std::string &behaviorID, const domain::ClientInteraction &interaction,
                                          const core::Uuid &requestID, ActionResultCallback completion) {
  // A control whose service cannot act answers that service's sentence
  // rather than its own generic failure; what it does is unchanged (it
  // still records its own diagnostic). The services are read with the
  // failure, so that a press that succeeds (a volume step on its way to
  // the sound server) is not held up reading them.
  completion = [weak = weak_from_this(), behaviorID, requestID,
                inner = std::move(completion)](const ClientActionResult &result) {
    // Only a failure told in its generic words: one that says why in a
    // sentence of its own keeps it. Either sentence is journalled as the
    // failure's cause, before the result is.
    std::optional<ClientActionResult> told;
    auto self = weak.lock();
    if (self && !result.success && result.failure != ClientActionFailure::invalidRequest &&
        result.failure != ClientActionFailure::unsupportedAction && isGenericFailureText(result.detail)) {
      const auto unavailable = self->readUnavailable();
      auto found = std::find_if(unavailable.begin(), unavailable.end(),
                                [&](const UnavailableControl &control) { return control.behavior == behaviorID; });
      if (found != unavailable.end()) {
        told = result;
        told->detail = found->sentence;
      }
    }
    if (self)
      self->tellFailureCause(requestID, told ? *told : result);
    if (inner)
      inner(told ? *told : result);
  };
  auto refuse = [&](std::string detail, ClientActionFailure failure) {
    deliver(immediateFailure(domain::ClientID::mac(), requestID, std::move(detail), failure), completion);
  };
  const auto type = interaction.type;

  if (behaviorID == "mac.return") {
    // Answered once the window in front was read, and Return taken there.
    controls_.returnKey.pressReturn(
        requestID, [weak = weak_from_this(), requestID,
                    completion = std::move(completion)](MacActionResult<MacReturnTarget> pressed) mutable {
          auto self = weak.lock();
          if (!self)
            return;
          if (!pressed) {
            self->finish(core::Unexpected(pressed.error()), requestID, {}, completion);
            return;
          }
          self->finishPosted(requestID, "Return sent to " + pressed->applicationName, std::move(completion));
        });
    return;
  }
  if (behaviorID == "mac.siri") {
    std::weak_ptr<MacClientAdapter> weak = weak_from_this();
    controls_.siri.startListening(
        [weak, requestID, completion = std::move(completion)](MacActionResult<> outcome) mutable {
          // The answer of a Siri press outlives nothing: without the
          // adapter there is nobody to tell.
          if (auto self = weak.lock())
            self->finish(outcome, requestID, "Siri listening", completion);
        });
    return;
  }
  if (auto media = mediaKeys().find(behaviorID); media != mediaKeys().end()) {
    if (!controls_.accessibilityTrusted()) {
      finish(macFailure(ControllerActionFailure::permissionDenied), requestID, std::string(media->second.text),
             completion);
      return;
    }
    // The answer waits for the player's; nothing is held but the adapter,
    // weakly.
    platform::awaitDesktopAnswer(
        [this, key = media->second.key](platform::DesktopAnswered answered) {
          return controls_.pressMediaKey(key, std::move(answered));
        },
        [weak = weak_from_this(), text = std::string(media->second.text), requestID,
         completion = std::move(completion)](platform::DesktopAnswer answer) mutable {
          if (auto self = weak.lock())
            self->finish(macResultOf(answer, ControllerActionFailure::keyEventUnavailable), requestID, text,
                         completion);
        });
    return;
  }
  if (auto command = systemCommands().find(behaviorID); command != systemCommands().end()) {
    // Display sleep and Mission Control answer later; nothing is held but
    // the adapter, weakly.
    std::weak_ptr<MacClientAdapter> weak = weak_from_this();
    const MacSystemCommand which = command->second;
    std::optional<std::string> doneText;
    if (controls_.commandDoneText)
      doneText = controls_.commandDoneText(which);
    std::string text = doneText ? std::move(*doneText) : std::string(systemCommandText(which));
    controls_.remoteCommands.perform(which, [weak, which, text = std::move(text), requestID,
                                             completion = std::move(completion)](MacActionResult<> outcome) mutable {
      auto self = weak.lock();
      if (!self)
        return;
      // Escape is a key: done once the desktop took it.
      if (outcome && which == MacSystemCommand::escape)
        self->finishPosted(requestID, std::move(text), std::move(completion));
      else
        self->finish(outcome, requestID, std::move(text), completion);
    });
    return;
  }
  if (behaviorID == systemMuteID ||
      (behaviorID == systemVolumeID && (type == ClientInteractionType::activate || type == ClientInteractionType::press))) {
    finishAudioChange([this](auto made) { return controls_.volume.toggleMute(std::move(made)); }, requestID,
                      "Mute toggled", std::move(completion));
    return;
  }
  if (behaviorID == systemVolumeID && type == ClientInteractionType::dial) {
    const std::int64_t steps = interaction.delta.value_or(0);
    finishAudioChange([this, steps](auto made) { return controls_.volume.changeVolume(steps, std::move(made)); },
                      requestID, "Volume adjusted", std::move(completion));
    return;
  }
  if (behaviorID == "mac.displayBrightness" && type == ClientInteractionType::dial) {
    finish(controls_.remoteCommands.adjustBrightness(interaction.delta.value_or(0)), requestID,
           "Brightness adjusted", completion);
    return;
  }
  if (behaviorID == keepAwakeID) {
    auto duration = interaction.optionID ? keepAwakeDurationFromOptionID(*interaction.optionID) : std::nullopt;
    if (!duration) {
      refuse("Choose a Keep Awake duration", ClientActionFailure::invalidRequest);
      return;
    }
    std::string text = *duration == MacKeepAwakeDuration::off
                           ? std::string("Keep Awake off")
                           : "Keep Awake: " + std::string(domain::title(*duration));
    // Answered once the desktop holds the new period's assertion (or
    // refused it).
    controls_.keepAwake.setDuration(
        *duration, [weak = weak_from_this(), requestID, text = std::move(text),
                    completion = std::move(completion)](MacActionResult<> outcome) mutable {
          if (auto self = weak.lock())
            self->finish(outcome, requestID, text, completion);
        });
    return;
  }
  if (behaviorID == "mac.joystick") {
    performJoystickAction(interaction, requestID, completion);
    return;
  }
  refuse("Unsupported Mac behavior " + behaviorID, ClientActionFailure::unsupportedAction);
}

void MacClientAdapter::performJoystickAction(const domain::ClientInteraction &interaction,
                                             const core::Uuid &requestID, ActionResultCallback &completion) {
  if (interaction.type != ClientInteractionType::select || !interaction.optionID) {
    deliver(immediateFailure(domain::ClientID::mac(), requestID, "A joystick action is required",
                             ClientActionFailure::invalidRequest),
            completion);
    return;
  }
  auto found = joystickActions().find(*interaction.optionID);
  if (found == joystickActions().end()) {
    deliver(immediateFailure(domain::ClientID::mac(), requestID, "Unknown joystick action",
                             ClientActionFailure::invalidRequest),
            completion);
    return;
  }
  // The joystick checks trust first and records its own diagnostic when it
  // is missing; Return is its own action and checks the same way. A window
  // action may be a shortcut posted as input (a Wayland window's), so it
  // too is done once the desktop took what was posted; it is decided on a
  // reading of the window in front, so it answers later.
  const auto &action = found->second.action;
  const bool input = std::holds_alternative<domain::MacJoystickActionPointerClick>(action) ||
                     std::holds_alternative<domain::MacJoystickActionArrowReturn>(action) ||
                     std::holds_alternative<domain::MacJoystickActionWindow>(action);
  controls_.joystick.perform(
      action, [weak = weak_from_this(), requestID, input, text = std::string(found->second.text),
               completion = std::move(completion)](MacControlResult outcome,
                                                   std::optional<MacJoystickController::WindowShortcutRecord> record) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        // What a window's shortcut leaves it holding counts once the
        // desktop took the chord.
        if (outcome && input) {
          self->finishPosted(requestID, std::move(text), std::move(completion), std::move(record));
          return;
        }
        self->finish(outcome, requestID, std::move(text), completion);
      });
}

void MacClientAdapter::finishPosted(const core::Uuid &requestID, std::string success, ActionResultCallback completion,
                                    std::optional<MacJoystickController::WindowShortcutRecord> record) {
  if (!controls_.inputPosted) {
    if (record)
      controls_.joystick.windowShortcutAnswered(*record, true);
    finish({}, requestID, std::move(success), completion);
    return;
  }
  controls_.inputPosted([weak = weak_from_this(), requestID, success = std::move(success),
                         completion = std::move(completion),
                         record = std::move(record)](platform::DesktopAnswer answer) mutable {
    auto self = weak.lock();
    if (!self)
      return;
    if (record)
      self->controls_.joystick.windowShortcutAnswered(*record, answer.has_value());
    self->finish(macResultOf(answer, ControllerActionFailure::keyEventUnavailable), requestID, std::move(success),
                 completion);
  });
}

// ---- Assets --------------------------------------------------------------

void MacClientAdapter::asset(const domain::ClientAssetRequest &request,
                             AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  if (request.clientID != domain::ClientID::mac())
    return completion(std::optional<domain::ClientAsset>{});
  auto icon = controls_.applications.iconPNGData(request.token);
  if (!icon)
    return completion(std::optional<domain::ClientAsset>{});
  domain::ClientAsset asset;
  asset.clientID = domain::ClientID::mac();
  asset.token = request.token;
  asset.mediaType = "image/png";
  asset.data = std::move(icon->pngData);
  completion(std::optional<domain::ClientAsset>(std::move(asset)));
}

} // namespace vesk::clients
