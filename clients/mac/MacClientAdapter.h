#pragma once

// The "mac" client: the controller driving this computer itself. It mirrors
// the frontmost application, the output volume and mute and the Dock and
// recent application lists, publishes a new state only when one of them
// changes (or when asked to), routes dial and joystick input to the Mac
// controls, and turns controller actions into calls of those controls with
// the texts the controller shows.
//
// Everything runs on the main executor. The controls are the host's and
// must outlive the adapter; callbacks that may come later (an application
// launch, the Siri key's release, the poll) hold the adapter weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/AgentClientAdapterKit.h"
#include "clients/HostClientAdapter.h"
#include "clients/mac/MacApplicationController.h"
#include "clients/mac/MacCommandControllers.h"
#include "clients/mac/MacJoystickController.h"
#include "clients/mac/MacKeepAwakeController.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/Executor.h"
#include "core/Timer.h"
#include "domain/MacApplicationDescriptor.h"
#include "domain/MacStateSnapshot.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// The Mac controls the adapter drives, and the two effects of its own.
struct MacClientControls {
  MacApplicationController &applications;
  SystemVolumeController &volume;
  MacReturnKeyController &returnKey;
  MacSiriController &siri;
  MacRemoteCommandController &remoteCommands;
  MacKeepAwakeController &keepAwake;
  MacJoystickController &joystick;
  // The frontmost application comes from here.
  platform::Workspace &workspace;
  // The media keys' trust check, and the desktop's way with them; a
  // media key's press is answered once the desktop's player took it.
  MacTrustCheck accessibilityTrusted;
  MacMediaKeyPresser pressMediaKey;
  // Runs first in every refresh, so the permissions shown stay current.
  std::function<void()> refreshPermissions{};
  // The desktop's services that cannot act now, each by the name the
  // desktop gives it ("Keep Awake", "Input") with the reason it gives: the
  // desktop's decision, read in every refresh and at every failed press,
  // so that what is published and answered follows services that go and
  // come back. None: every service can act.
  std::function<std::map<std::string, std::string>()> unavailableServices{};
  // What a system command did, where the desktop does it by other means
  // than its shortcut's ("Print key sent"); none: the command's own text.
  std::function<std::optional<std::string>(domain::MacSystemCommand)> commandDoneText{};
  // Answers once the desktop took the input posted so far (its compositor
  // answered each call, on GNOME Wayland), or why it did not: a key or a
  // click (Return, Escape, the joystick's click and Return) is answered
  // after it, as a media key's press is after the player's. None: done
  // once posted.
  std::function<void(platform::DesktopAnswered answered)> inputPosted{};
};

class MacClientAdapter final : public HostClientAdapter, public std::enable_shared_from_this<MacClientAdapter> {
public:
  static constexpr core::Nanoseconds pollInterval = std::chrono::milliseconds(500);
  static constexpr std::string_view readyDetail = "Mac controls ready";
  static constexpr std::string_view systemVolumeID = "mac.systemVolume";
  static constexpr std::string_view systemMuteID = "mac.systemMute";
  static constexpr std::string_view keepAwakeID = "mac.keepAwake";

  // `manifest` is the "mac" manifest as the host ships it (tested
  // configuration applied). The sources are read once here.
  MacClientAdapter(domain::ClientManifest manifest, MacClientControls controls, core::Executor &mainExecutor);
  ~MacClientAdapter() override;
  MacClientAdapter(const MacClientAdapter &) = delete;
  MacClientAdapter &operator=(const MacClientAdapter &) = delete;

  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override { return macClientSnapshot(); }
  // Those of the manifest, by id, with the sentence each answers.
  std::vector<clients::UnavailableBehavior> unavailableBehaviors() const override;
  std::uint64_t mappingRevision() const override { return currentState_.sequence; }
  bool supports(std::string_view behaviorID) const override { return kit_.supports(behaviorID); }
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  // A forced refresh, then the poll every half second until stop.
  void start() override;
  void stop() override;
  void refresh() override { refreshMacState(true); }
  void publishState() override;
  void controllerAuthorised() override { refreshMacState(true); }
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  void handleRealtime(const domain::ClientRealtimeAction &action) override;
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;
  void releaseInteraction(domain::ControllerInteractionResource resource, const std::string &controllerID) override;

  // Whether a refresh reads the Dock file (a stat, and a parse when it
  // changed) or keeps the Dock as last read: a control that cannot change
  // it (a volume step) keeps it, and the poll reads it.
  enum class DockRead { read, kept };
  // Reads the sources, the frontmost application and the audio, and
  // publishes what changed; forced, it publishes whatever it finds.
  void refreshMacState(bool force, DockRead dock = DockRead::read);
  domain::ClientStateSnapshot macClientSnapshot() const;
  // The behaviours other than opening an application; exactly one result
  // through `completion`, at once except for Siri.
  void performMacBehavior(const std::string &behaviorID, const domain::ClientInteraction &interaction,
                          const core::Uuid &requestID, ActionResultCallback completion);

  // Told, just before its result, of a failed control that says why in a
  // sentence of its own (the service that could not act, the desktop's
  // refusal, an application that opened no window): the request's id and
  // that sentence, which the host journals once as the failure's cause.
  std::function<void(const core::Uuid &requestID, const std::string &cause)> onFailureCause;

  // The mirrors, for the host's window and for tests.
  const domain::MacStateSnapshot &currentState() const { return currentState_; }
  const domain::MacApplicationSourcesSnapshot &macApplicationSources() const { return sources_; }
  std::uint64_t stateSequence() const { return stateSequence_; }
  bool isPolling() const { return pollTimer_.isArmed(); }

private:
  domain::MacApplicationSourcesSnapshot readSources(DockRead dock = DockRead::read) const;
  std::optional<std::string> frontmostBundleIdentifier() const;
  // A new state with the next sequence, sent to the controllers.
  void publishNext(domain::MacStateSnapshot candidate);
  void deliver(const domain::ClientActionResult &result, ActionResultCallback &completion);
  // A failure whose detail is a sentence of its own, not its kind's
  // generic words, is told to `onFailureCause`.
  void tellFailureCause(const core::Uuid &requestID, const domain::ClientActionResult &result) const;
  domain::ClientActionResult done(const core::Uuid &requestID, std::string detail) const;
  // Refreshes with force, then answers with `success` or the failure.
  void finish(const MacActionResult<> &outcome, const core::Uuid &requestID, std::string success,
              ActionResultCallback &completion, DockRead dock = DockRead::read);
  // Answers a key or click the controls made and posted: with `success`
  // once the desktop took it (`inputPosted`), else with why not. A window
  // shortcut's `record` is handed back to the joystick with the answer.
  void finishPosted(const core::Uuid &requestID, std::string success, ActionResultCallback completion,
                    std::optional<MacJoystickController::WindowShortcutRecord> record = std::nullopt);
  void performJoystickAction(const domain::ClientInteraction &interaction, const core::Uuid &requestID,
                             ActionResultCallback &completion);
  // A change of the volume or the mute through `change`: answered, and the
  // state refreshed, once the desktop has made it (this computer's sound
  // server after the call), so that neither tells the controller of a
  // change not yet made.
  using AudioChange = std::function<MacActionResult<>(SystemVolumeController::ChangeAnswer made)>;
  void finishAudioChange(const AudioChange &change, const core::Uuid &requestID, std::string success,
                         ActionResultCallback completion);
  // Runs `change`, whose answer `then` hears on the main executor: as the
  // call returns where the output answered during it, else once the
  // output's thread answered, unless the adapter has gone by then. After
  // a failure, never.
  MacActionResult<> changeAudio(const AudioChange &change, std::function<void(MacClientAdapter &self, bool made)> then);

  domain::ClientManifest manifest_;
  MacClientControls controls_;
  // The behaviour set and the joystick on the Mac's own pointer and scroll
  // behaviours.
  AgentClientAdapterKit kit_;
  core::Executor &main_;
  // A behaviour whose service cannot act now: the subject its sentence
  // names (the service, or the control: "Mute") and the sentence.
  struct UnavailableControl {
    std::string behavior;
    std::string service;
    std::string sentence;
    friend bool operator==(const UnavailableControl &, const UnavailableControl &) = default;
  };
  // Those read at each press and refresh, in the order of the behaviour
  // table.
  std::vector<UnavailableControl> readUnavailable() const;
  // The one published for `behaviorID`; none when it can act.
  const UnavailableControl *unavailableControl(std::string_view behaviorID) const;

  // The catalogue's resources as published: made once per catalogue and
  // sources (every application idle), and from those once per front
  // application (its resource active), so that a state published with
  // neither changed (a volume step) shares the list, and its wire text,
  // with the one before.
  const domain::ClientResourceList &catalogResources() const;
  struct CatalogResources {
    std::uint64_t reading = 0;
    domain::MacApplicationSourcesSnapshot sources;
    domain::ClientResourceList idle;
    std::map<std::string, std::size_t, std::less<>> indexByID;
    std::optional<std::string> active;
    domain::ClientResourceList published;
  };
  mutable std::optional<CatalogResources> catalogResources_;

  domain::MacStateSnapshot currentState_;
  // As published.
  std::vector<UnavailableControl> unavailable_;
  domain::MacApplicationSourcesSnapshot sources_;
  std::uint64_t stateSequence_ = 0;
  // The catalogue's reading the last published state listed.
  std::uint64_t publishedCatalogReading_ = 0;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
  core::Timer pollTimer_{main_};
  // Where answers from other threads are posted: the main executor while
  // the adapter lives, none after.
  struct AnswerRelay {
    std::mutex lock;
    core::Executor *main = nullptr;
  };
  std::shared_ptr<AnswerRelay> relay_ = std::make_shared<AnswerRelay>();
};

// Reads a keep-awake option id: an optional sign, then ASCII digits only,
// within signed 64 bits, naming one of the offered durations.
std::optional<domain::MacKeepAwakeDuration> keepAwakeDurationFromOptionID(std::string_view optionID);
// The volume in whole percent toward zero ("45%"); none when not finite.
std::optional<std::string> volumePercentText(double volume);
// The desktop's services a Mac behaviour needs, in the order a missing one
// is told ("Keep Awake" for "mac.keepAwake"); empty for a behaviour that
// needs none of them (opening an application says why by itself).
std::vector<std::string_view> macBehaviorServices(std::string_view behaviorID);
// What a control's sentence names when `service` cannot act: the service,
// or the control where it is one of several on it ("Mute" for
// "mac.systemMute" on "Volume").
std::string_view macBehaviorSubject(std::string_view behaviorID, std::string_view service);
// What a control answers when its service cannot act: "<service> is not
// available: <reason>" (`core::notAvailableSentence`).
std::string unavailableServiceSentence(std::string_view service, const std::string &reason);
// The identifier journals written before a failure's cause was kept in
// words hold for a control that failed because the service its sentence
// names could not act: "mac.unavailable." and the subject in lower camel
// case ("mac.unavailable.displaySleep", "mac.unavailable.mute"). The
// Diagnostics page still reads them.
inline constexpr std::string_view macUnavailableCausePrefix = "mac.unavailable.";
std::string macUnavailableCause(std::string_view subject);
// The subject a cause names ("Display sleep"); none for an identifier no
// Mac control's service gives.
std::optional<std::string> macUnavailableSubject(std::string_view cause);

} // namespace vesk::clients
