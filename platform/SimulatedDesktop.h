#pragma once

// The simulated desktop: a deterministic, in-memory stand-in for every
// desktop service the host drives (Accessibility, input events, the
// workspace, the pasteboard, audio output and power assertions). Tests and
// the host's simulated mode build applications with element trees on it,
// script how those applications react to keys, presses and writes, inject
// faults, and inspect what the host did: every Accessibility call, every
// posted event with its target, opened URLs and applications, pasteboard
// writes, audio writes and power assertions.
//
// It is confined to the main thread, like the services it stands for.
// Launch completions are posted to the executor it was given, so a test
// drives them with ManualExecutor::runUntilIdle.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "platform/Accessibility.h"
#include "platform/AudioOutput.h"
#include "platform/InputEvents.h"
#include "platform/Pasteboard.h"
#include "platform/PowerAssertions.h"
#include "platform/SimulatedElement.h"
#include "platform/Workspace.h"

namespace vesk::platform {

class SimulatedApplication {
public:
  // Called for every event that reaches the application: posted to its
  // process, or to the system while it is frontmost.
  using EventHandler = std::function<void(SimulatedApplication &application, const InputEvent &event)>;

  pid_t processIdentifier() const { return info_.processIdentifier; }
  const std::string &bundleIdentifier() const { return bundleIdentifier_; }
  const RunningApplication &info() const { return info_; }
  // The application element; windows go below it.
  const SimulatedElementRef &root() const { return root_; }

  void onEvent(EventHandler handler) { eventHandler_ = std::move(handler); }
  // Keyboard events (and any others) the application received, in order.
  const std::vector<InputEvent> &receivedEvents() const { return received_; }
  // When false, activating the application leaves another one in front.
  void setComesForwardOnActivate(bool flag) { comesForward_ = flag; }
  void setActivationPolicy(ActivationPolicy policy) { info_.activationPolicy = policy; }
  void setHidden(bool flag) { info_.isHidden = flag; }

private:
  friend class SimulatedDesktop;
  std::string bundleIdentifier_;
  RunningApplication info_;
  SimulatedElementRef root_;
  EventHandler eventHandler_;
  std::vector<InputEvent> received_;
  bool comesForward_ = true;
};

struct SimulatedApplicationSpec {
  std::string bundleIdentifier;
  std::string name;
  // 0 takes the next free process identifier.
  pid_t processIdentifier = 0;
  std::optional<std::filesystem::path> bundleURL;
};

// One Accessibility call the host made, for counting and inspection.
struct AccessibilityCall {
  enum class Kind {
    trustCheck,
    applicationElement,
    copyAttributeValue,
    copyMultipleAttributeValues,
    attributeValueCount,
    copyAttributeValues,
    isAttributeSettable,
    setAttributeValue,
    copyActionNames,
    performAction,
  };
  Kind kind;
  std::uint64_t element = 0; // the element's identity; 0 for calls without one
  std::vector<std::string> names; // attribute or action names
};

struct PostedEvent {
  InputEvent event;
  // The process it was posted to; none for the system's event stream.
  std::optional<pid_t> process;
  friend bool operator==(const PostedEvent &, const PostedEvent &) = default;
};

enum class InputEventKind { any, keyboard, mouse, scrollWheel, systemDefined, null };

struct SimulatedAudioDevice {
  AudioDeviceID identifier = 73;
  // None: the device has no such property.
  std::optional<float> volume;
  std::optional<std::uint32_t> mute;
  bool volumeSettable = true;
  bool muteSettable = true;
  bool volumeSettabilityQueryFails = false;
  bool muteSettabilityQueryFails = false;
  bool volumeReadFails = false;
  bool muteReadFails = false;
  // The status a write returns; non-zero refuses it.
  std::int32_t volumeWriteStatus = 0;
  std::int32_t muteWriteStatus = 0;
};

struct SimulatedPowerAssertion {
  std::string type;
  std::uint32_t level = 0;
  std::string name;
  friend bool operator==(const SimulatedPowerAssertion &, const SimulatedPowerAssertion &) = default;
};

struct OpenApplicationRequest {
  std::filesystem::path applicationURL;
  OpenConfiguration configuration;
};

struct ActivationRequest {
  pid_t processIdentifier = 0;
  std::uint32_t options = 0;
  friend bool operator==(const ActivationRequest &, const ActivationRequest &) = default;
};

class SimulatedDesktop final : public AccessibilityService,
                               public InputEventService,
                               public Workspace,
                               public Pasteboard,
                               public AudioOutput,
                               public PowerAssertions {
public:
  explicit SimulatedDesktop(core::Executor &mainExecutor);
  ~SimulatedDesktop() override;
  SimulatedDesktop(const SimulatedDesktop &) = delete;
  SimulatedDesktop &operator=(const SimulatedDesktop &) = delete;

  // ---- Building the desktop -------------------------------------------
  // Starts an application (not necessarily installed) and puts it in front
  // when none is. Its application element gets role "AXApplication" and
  // the name as "AXTitle", and accepts "AXManualAccessibility".
  SimulatedApplication &launch(const SimulatedApplicationSpec &spec);
  SimulatedApplication &launch(std::string bundleIdentifier, std::string name,
                               pid_t processIdentifier = 0);
  SimulatedApplication *application(pid_t processIdentifier);
  SimulatedApplication *application(std::string_view bundleIdentifier);
  // Ends the application: its elements stop answering, and observers hear
  // of the termination.
  void terminate(pid_t processIdentifier);
  void bringToFront(pid_t processIdentifier);

  // Installs a bundle: opening its URL launches it (running `onLaunch` to
  // build its interface) or brings its running instance forward.
  void install(std::string bundleIdentifier, std::filesystem::path bundleURL, BundleInfo info,
               std::function<void(SimulatedApplication &)> onLaunch = {});
  void uninstall(std::string_view bundleIdentifier);
  // The next open of this bundle identifier completes with this error.
  void failNextOpen(std::string_view bundleIdentifier, std::string description);
  // Opens complete without a running application (and without an error).
  void completeOpensWithoutApplication(bool flag) { openWithoutApplication_ = flag; }

  void setAccessibilityTrusted(bool trusted) { trusted_ = trusted; }
  // Calls the observers of the element's notification.
  void postNotification(const SimulatedElementRef &element, std::string_view notification);
  // Detaches the element from its parent; it and its subtree stop answering
  // and their "AXUIElementDestroyed" observers are called.
  void destroy(const SimulatedElementRef &element);

  // ---- Faults and scripting --------------------------------------------
  // After `successes` more events of this kind are made, every further one
  // fails until allowEventCreation().
  void failEventCreation(InputEventKind kind, std::size_t successes = 0);
  void allowEventCreation();
  void failEventSources(bool flag) { eventSourcesFail_ = flag; }
  void setPointerLocation(EventLocation location) { pointer_ = location; }
  // Decides whether an opened URL is accepted; by default every URL is.
  void setURLHandler(std::function<bool(std::string_view url)> handler) {
    urlHandler_ = std::move(handler);
  }
  // The default output device; none removes it.
  void setAudioDevice(std::optional<SimulatedAudioDevice> device) { audio_ = std::move(device); }
  void refusePowerAssertions(bool flag) { powerAssertionsRefused_ = flag; }
  // Another application takes the pasteboard over with these items.
  void copyFromOtherApplication(const std::vector<PasteboardItem> &items);
  // Reading this type of this item fails.
  void failPasteboardRead(std::size_t itemIndex, std::string type);

  // ---- Inspection ------------------------------------------------------
  const std::vector<AccessibilityCall> &accessibilityCalls() const { return calls_; }
  std::size_t accessibilityCallCount(AccessibilityCall::Kind kind) const;
  void clearAccessibilityCalls() { calls_.clear(); }
  const std::vector<PostedEvent> &postedEvents() const { return posted_; }
  void clearPostedEvents() { posted_.clear(); }
  EventLocation pointerLocation() const { return pointer_; }
  const std::vector<std::string> &openedURLs() const { return openedURLs_; }
  const std::vector<OpenApplicationRequest> &openRequests() const { return openRequests_; }
  const std::vector<ActivationRequest> &activationRequests() const { return activations_; }
  const std::vector<pid_t> &unhideRequests() const { return unhides_; }
  const std::optional<SimulatedAudioDevice> &audioDevice() const { return audio_; }
  const std::map<PowerAssertionID, SimulatedPowerAssertion> &powerAssertions() const {
    return assertions_;
  }
  const std::vector<PowerAssertionID> &releasedPowerAssertions() const { return released_; }
  // The pasteboard's items as written (unreadable types included).
  const std::vector<PasteboardItem> &pasteboardItems() const { return pasteboard_; }

  // ---- AccessibilityService -------------------------------------------
  bool isProcessTrusted() override;
  AccessibilityElement applicationElement(pid_t processIdentifier) override;
  std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement &element,
                                                       std::string_view attribute) override;
  std::optional<std::vector<AccessibilityValue>>
  copyMultipleAttributeValues(const AccessibilityElement &element,
                              const std::vector<std::string> &attributes) override;
  std::optional<std::int64_t> attributeValueCount(const AccessibilityElement &element,
                                                  std::string_view attribute) override;
  std::optional<AccessibilityValue> copyAttributeValues(const AccessibilityElement &element,
                                                        std::string_view attribute,
                                                        std::int64_t index,
                                                        std::int64_t maximumCount) override;
  std::optional<bool> isAttributeSettable(const AccessibilityElement &element,
                                          std::string_view attribute) override;
  bool setAttributeValue(const AccessibilityElement &element, std::string_view attribute,
                         const AccessibilityValue &value) override;
  std::optional<AccessibilityValue> copyActionNames(const AccessibilityElement &element) override;
  bool performAction(const AccessibilityElement &element, std::string_view action) override;
  Subscription observe(const AccessibilityElement &element, std::string_view notification,
                       AccessibilityNotificationHandler handler) override;

  // ---- InputEventService ----------------------------------------------
  bool createEventSource(EventSourceState state) override;
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source,
                                                std::uint16_t keyCode, bool keyDown) override;
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source,
                                             MouseEventType type, EventLocation location,
                                             std::uint32_t button) override;
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source,
                                                   ScrollUnit unit, std::uint32_t wheelCount,
                                                   std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override;
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override;
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;

  // ---- Workspace ------------------------------------------------------
  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
  std::optional<RunningApplication> runningApplication(pid_t processIdentifier) override;
  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) override;
  std::optional<BundleInfo> bundleInfo(const std::filesystem::path &bundleURL) override;
  void openApplication(const std::filesystem::path &applicationURL,
                       const OpenConfiguration &configuration,
                       OpenApplicationCompletion completion) override;
  bool unhide(pid_t processIdentifier) override;
  bool activate(pid_t processIdentifier, std::uint32_t options) override;
  bool openURL(std::string_view url) override;
  Subscription observe(WorkspaceEvent event, WorkspaceEventHandler handler) override;

  // ---- Pasteboard -----------------------------------------------------
  std::int64_t changeCount() override { return changeCount_; }
  std::size_t itemCount() override { return pasteboard_.size(); }
  std::vector<std::string> types(std::size_t itemIndex) override;
  std::optional<core::Data> data(std::size_t itemIndex, std::string_view type) override;
  std::int64_t clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool writeItems(const std::vector<PasteboardItem> &items) override;

  // ---- AudioOutput ----------------------------------------------------
  std::optional<AudioDeviceID> defaultOutputDevice() override;
  bool hasProperty(AudioDeviceID device, AudioOutputProperty property) override;
  std::optional<bool> isPropertySettable(AudioDeviceID device,
                                         AudioOutputProperty property) override;
  std::optional<float> readVolume(AudioDeviceID device) override;
  std::optional<std::uint32_t> readMute(AudioDeviceID device) override;
  std::int32_t writeVolume(AudioDeviceID device, float volume) override;
  std::int32_t writeMute(AudioDeviceID device, std::uint32_t muted) override;

  // ---- PowerAssertions ------------------------------------------------
  std::optional<PowerAssertionID> create(std::string_view type, std::uint32_t level,
                                         std::string_view name) override;
  bool release(PowerAssertionID assertion) override;

private:
  struct InstalledBundle {
    std::string bundleIdentifier;
    std::filesystem::path url;
    BundleInfo info;
    std::function<void(SimulatedApplication &)> onLaunch;
    std::optional<std::string> nextOpenError;
  };
  struct NotificationObserver {
    std::uint64_t element;
    std::string notification;
    AccessibilityNotificationHandler handler;
  };

  void record(AccessibilityCall::Kind kind, const AccessibilityElement *element,
              std::vector<std::string> names = {});
  // The simulated element behind a reference, when it still answers.
  SimulatedElement *answering(const AccessibilityElement &element) const;
  std::optional<InputEvent> makeEvent(InputEventKind kind, InputEvent event);
  void deliver(SimulatedApplication &application, const InputEvent &event);
  void notifyWorkspace(WorkspaceEvent event, const std::optional<RunningApplication> &application);
  void setFrontmost(pid_t processIdentifier);
  SimulatedApplication *runningApplicationRecord(pid_t processIdentifier);
  InstalledBundle *installedBundle(std::string_view bundleIdentifier);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  core::Executor &main_;
  std::vector<std::unique_ptr<SimulatedApplication>> applications_; // launch order, terminated too
  std::map<pid_t, SimulatedElementRef> unknownProcessElements_;
  std::vector<InstalledBundle> installed_;
  pid_t nextProcessIdentifier_ = 1000;
  std::optional<pid_t> frontmost_;
  bool openWithoutApplication_ = false;
  bool trusted_ = true;

  std::vector<AccessibilityCall> calls_;
  std::map<std::uint64_t, NotificationObserver> notificationObservers_;
  std::uint64_t nextObserver_ = 1;
  std::map<std::uint64_t, std::pair<WorkspaceEvent, WorkspaceEventHandler>> workspaceObservers_;

  std::vector<PostedEvent> posted_;
  InputEventKind failingKind_ = InputEventKind::any;
  std::optional<std::size_t> creationsBeforeFailure_;
  bool eventSourcesFail_ = false;
  EventLocation pointer_{400, 300};

  std::vector<std::string> openedURLs_;
  std::function<bool(std::string_view)> urlHandler_;
  std::vector<OpenApplicationRequest> openRequests_;
  std::vector<ActivationRequest> activations_;
  std::vector<pid_t> unhides_;

  std::vector<PasteboardItem> pasteboard_;
  std::vector<std::pair<std::size_t, std::string>> unreadablePasteboardTypes_;
  std::int64_t changeCount_ = 0;

  std::optional<SimulatedAudioDevice> audio_;

  std::map<PowerAssertionID, SimulatedPowerAssertion> assertions_;
  std::vector<PowerAssertionID> released_;
  PowerAssertionID nextAssertion_ = 1;
  bool powerAssertionsRefused_ = false;
};

} // namespace vesk::platform
