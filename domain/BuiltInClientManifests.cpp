/*
 * Builds the manifests of the four built-in clients, each describing the behaviours a client
 * offers, which control runs which behaviour by default, and how the client is presented. Small
 * helpers fill in descriptors, the make functions join shared and client-specific descriptors into
 * one list, and the public functions build each fixed value once and hand out copies. Default
 * assignments refer to behaviours by id string alone, and nothing here checks that link, so an id
 * must be changed in both the descriptor and the assignment tables.
 */
#include "domain/BuiltInClientManifests.h"

#include <optional>
#include <set>
#include <string>

#include "core/Unicode.h"
#include "domain/ClientStateSnapshot.h"

namespace vesk::domain {

namespace {

using Category = CommandCategory;
using Style = ControlInteractionStyle;
using Live = ControlLiveStatePresentation;

// Functions rather than globals, so that a first use during another file's
// static initialisation finds them built.
std::set<ControlType> keys() {
  // The two kinds of square key and the bar share one set, so a key behaviour can be assigned to
  // any of the three. The slot behaviours are narrower and name the acrylic keys alone.
  return {ControlType::acrylicKey, ControlType::commandKey, ControlType::wideBar};
}
std::set<ControlType> dialOnly() { return {ControlType::dial}; }
std::set<ControlType> joystickOnly() { return {ControlType::joystick}; }
std::set<ControlType> touchPanelOnly() { return {ControlType::touchPanel}; }

// Every built-in behaviour needs the host, has no keycap and is available.
ControlBehaviorDescriptor descriptor(std::string id, std::string title, std::string description,
                                     Category category, std::string symbol,
                                     std::set<ControlType> types, Style style,
                                     std::optional<Live> live = std::nullopt) {
  // The single place where descriptors are filled in, so a change to the shared fields reaches
  // every built-in behaviour at once. Strings and the type set arrive by value and are moved in,
  // so callers can pass literals or give up their own copies.
  ControlBehaviorDescriptor d;
  d.id = std::move(id);
  d.title = std::move(title);
  d.description = std::move(description);
  d.category = category;
  d.availability = CommandAvailability::requiresHost;
  d.symbol = std::move(symbol);
  d.compatibleControlTypes = std::move(types);
  d.interactionStyle = style;
  d.liveStatePresentation = live;
  d.keycap = std::nullopt;
  d.isAvailable = true;
  return d;
}

// Fixes the control types and the trigger style for behaviours that fire on a key. Behaviours that
// need another style, such as the latching dictation, call descriptor directly.
ControlBehaviorDescriptor keyTrigger(std::string id, std::string title, std::string description,
                                     Category category, std::string symbol,
                                     std::optional<Live> live = std::nullopt) {
  return descriptor(std::move(id), std::move(title), std::move(description), category,
                    std::move(symbol), keys(), Style::trigger, live);
}

// Dial behaviours share one live presentation, so unlike keyTrigger this takes no argument for it.
ControlBehaviorDescriptor dialRotary(std::string id, std::string title, std::string description,
                                     Category category, std::string symbol) {
  return descriptor(std::move(id), std::move(title), std::move(description), category,
                    std::move(symbol), dialOnly(), Style::rotary, Live::contextualPixelPanel);
}

// The fold over the comma operator runs left to right, so the result keeps the order of the
// arguments and of the entries inside each. Nothing is merged: two descriptors with the same id
// would both end up in the list. Elements are copied, so the temporaries passed in need to live
// only until the call returns.
template <class... Lists>
std::vector<ControlBehaviorDescriptor> joined(Lists &&...lists) {
  std::vector<ControlBehaviorDescriptor> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// The slot behaviours on the acrylic keys, then the client's own entries,
// which replace a slot entry for the same control.
ControlAssignmentMap assignments(std::initializer_list<std::pair<ControlID, const char *>> entries) {
  // Slot and key numbers are the same, so acrylic3 gets client.slot.3. A raw value that names no
  // control is skipped rather than treated as an error.
  ControlAssignmentMap map;
  for (int slot = 0; slot <= 5; ++slot)
    if (auto control = controlIDFromRawValue("acrylic" + std::to_string(slot)))
      map.insert_or_assign(*control,
                           ControlBehaviorAssignment("client.slot." + std::to_string(slot)));
  // Running after the slot loop is what lets an entry win over a slot. If the entries name one
  // control twice, the later one stays.
  for (const auto &[control, behavior] : entries)
    map.insert_or_assign(control, ControlBehaviorAssignment(behavior));
  return map;
}

// Shared by the Codex, Claude and Cursor manifests, so an addition here reaches all three. The Mac
// manifest lists its own set.
std::set<ControllerCapability> agentCapabilities() {
  return {ControllerCapability::taskSelection, ControllerCapability::taskPreview,
          ControllerCapability::approvals, ControllerCapability::composerSubmission,
          ControllerCapability::dictation};
}

// Takes its collections by value and moves them into the result. The parameters follow the order
// of the calls below, and clients without settings pass an empty list.
ClientManifest manifest(ClientID id, ControllerSurfaceStyle surface,
                        std::set<ControllerCapability> capabilities,
                        std::vector<ControlBehaviorDescriptor> behaviors,
                        ClientIntegrationKind integration, ControlAssignmentMap defaults,
                        std::vector<ClientSettingDescriptor> settings,
                        std::set<ClientTechnique> techniques, ClientValueMap presentation) {
  ClientManifest m;
  // The three texts are read from the id before the id itself is moved into the manifest. Moving
  // it first would leave them reading a moved-from object.
  m.displayName = id.displayName();
  m.subtitle = id.subtitle();
  m.symbol = id.symbol();
  m.id = std::move(id);
  m.surfaceStyle = surface;
  m.capabilities = std::move(capabilities);
  m.behaviors = std::move(behaviors);
  m.integrationKind = integration;
  // Each built-in client gets the default policy, since no parameter carries another one.
  m.versionPolicy = ClientVersionPolicy{};
  m.defaultAssignments = std::move(defaults);
  m.settings = std::move(settings);
  m.techniques = std::move(techniques);
  m.presentationMetadata = std::move(presentation);
  return m;
}

// Starts the presentation map with its one common entry. The agents use it as it is, and the Mac
// adds a second entry.
ClientValueMap touchArtwork(std::string mark) {
  return {{"touchArtwork", ClientValue::string(std::move(mark))}};
}

using C = ControlID;
using T = ClientTechnique;

// The Mac is the one client here with the application surface. It brings its own key, dial and
// joystick behaviours in place of the agents' task, approval and settings ones.
ClientManifest makeMac() {
  using B = BuiltInClientManifests;
  std::vector<ControlBehaviorDescriptor> own = {
      keyTrigger("mac.siri", "Siri", "Start Siri listening.", Category::app, "waveform"),
      keyTrigger("mac.return", "Return", "Press Return in the frontmost application.",
                 Category::app, "return"),
      keyTrigger("mac.media.previous", "Previous", "Play the previous media item.",
                 Category::navigation, "backward.end"),
      keyTrigger("mac.media.playPause", "Play/Pause", "Toggle system media playback.",
                 Category::navigation, "playpause"),
      keyTrigger("mac.media.next", "Next", "Play the next media item.", Category::navigation,
                 "forward.end"),
      keyTrigger("mac.lockScreen", "Lock Mac", "Lock the Mac immediately.", Category::settings,
                 "lock.fill"),
      keyTrigger("mac.sleepDisplay", "Sleep Display", "Turn off the Mac's displays.",
                 Category::settings, "display"),
      keyTrigger("mac.systemMute", "System Mute", "Toggle output mute.", Category::settings,
                 "speaker.slash.fill"),
      keyTrigger("mac.screenshot", "Screenshot", "Capture the full screen.", Category::navigation,
                 "camera.viewfinder"),
      keyTrigger("mac.showDesktop", "Show Desktop", "Reveal the desktop.", Category::navigation,
                 "rectangle.on.rectangle.angled"),
      keyTrigger("mac.missionControl", "Mission Control", "Open Mission Control.",
                 Category::navigation, "square.grid.2x2"),
      keyTrigger("mac.spotlight", "Spotlight", "Open Spotlight.", Category::navigation,
                 "magnifyingglass"),
      keyTrigger("mac.escape", "Escape", "Press Escape.", Category::navigation, "escape"),
      dialRotary("mac.systemVolume", "System volume",
                 "Turn to adjust volume and press to toggle mute.", Category::settings,
                 "speaker.wave.2.fill"),
      dialRotary("mac.displayBrightness", "Display brightness",
                 "Turn to adjust display brightness.", Category::settings, "sun.max.fill"),
      dialRotary("mac.keepAwake", "Keep Awake", "Choose and apply a Keep Awake duration.",
                 Category::settings, "timer"),
      descriptor("mac.joystick", "Mac joystick",
                 "Control windows, pointer, scrolling, or arrow keys.", Category::navigation,
                 "arrow.up.and.down.and.arrow.left.and.right", joystickOnly(),
                 Style::continuousDirectional),
  };
  ClientValueMap presentation = touchArtwork("macMark");
  // The layout is stored as the name of the enum value, so renaming the enumerator changes what
  // the manifest carries.
  presentation.emplace(std::string(ClientPresentationMetadataKey::resourceLayout),
                       ClientValue::string(std::string(
                           core::enumName(ClientResourceLayout::rankedApplications))));
  // The nine entries cover the controls that the acrylic slots leave free, so with the six slots
  // all fifteen controls have a default. Command4 gets mac.return, because composer.submit is not
  // among the behaviours joined here. The settings list is empty and no settings behaviours are
  // offered, so the dial starts on the system volume.
  return manifest(
      ClientID::mac(), ControllerSurfaceStyle::application,
      {ControllerCapability::applicationSelection, ControllerCapability::volume,
       ControllerCapability::mute, ControllerCapability::composerSubmission,
       ControllerCapability::dictation},
      joined(B::slotBehaviors("Application"),
             std::vector{B::clientSwitcherBehavior(), B::openResourceBehavior()}, own,
             std::vector{B::dictationBehavior()}),
      ClientIntegrationKind::native,
      assignments({{C::command0, "mac.siri"},
                   {C::command1, "mac.missionControl"},
                   {C::command2, "mac.showDesktop"},
                   {C::command3, "mac.media.playPause"},
                   {C::command4, "mac.return"},
                   {C::wide0, "dictation"},
                   {C::dial0, "mac.systemVolume"},
                   {C::joystick0, "mac.joystick"},
                   {C::touch0, "client.switcher"}}),
      {}, {T::inputInjection, T::accessibilityAutomation, T::osAPIs, T::cli},
      std::move(presentation));
}

// Touch panel behaviours common to the three agent clients. Only client.switcher is assigned by
// default, and the other three are on offer for reassignment.
std::vector<ControlBehaviorDescriptor> agentNavigation() {
  using B = BuiltInClientManifests;
  return {B::clientSwitcherBehavior(), B::clientFocusBehavior(), B::openResourceBehavior(),
          B::previewResourceBehavior()};
}

// The flag must be true only for a client whose behaviours include both realtimeVoice and
// settings.reasoning. Without it the map has thirteen entries, six slots and seven below, and
// command0 and dial0 have none.
ControlAssignmentMap agentAssignments(bool withVoiceAndSettings) {
  ControlAssignmentMap map = assignments({{C::command1, "approval.approve"},
                                          {C::command2, "approval.decline"},
                                          {C::command3, "newTask"},
                                          {C::command4, "composer.submit"},
                                          {C::wide0, "dictation"},
                                          {C::joystick0, "client.navigationJoystick"},
                                          {C::touch0, "client.switcher"}});
  // These two ids are not shared by all agents: each client that passes true defines its own
  // realtimeVoice, and settings.reasoning comes with settingsBehaviors.
  if (withVoiceAndSettings) {
    map.insert_or_assign(C::command0, ControlBehaviorAssignment("realtimeVoice"));
    map.insert_or_assign(C::dial0, ControlBehaviorAssignment("settings.reasoning"));
  }
  return map;
}

// Codex passes true for the voice and settings assignments, so the list has to carry its own voice
// entry and the settings behaviours. Those and the settings list come from the same source, which
// keeps their ids equal.
ClientManifest makeCodex() {
  using B = BuiltInClientManifests;
  std::vector<ControlBehaviorDescriptor> own = {
      keyTrigger("realtimeVoice", "Voice chat",
                 "Start or end a visible ChatGPT Voice conversation.", Category::chat, "waveform"),
      keyTrigger("composer.toggleFastMode", "Fast mode", "Turn Fast mode on or off.",
                 Category::settings, "bolt.fill", Live::fastMode),
  };
  std::vector<ControlBehaviorDescriptor> tail = {
      B::newTaskBehavior(),        B::approveBehavior(),   B::declineBehavior(),
      B::submitComposerBehavior(), B::dictationBehavior(), B::navigationJoystickBehavior()};
  return manifest(ClientID::codex(), ControllerSurfaceStyle::agent, agentCapabilities(),
                  joined(B::slotBehaviors("Task"), agentNavigation(), own, tail,
                         B::settingsBehaviors()),
                  ClientIntegrationKind::native, agentAssignments(true), B::settings(),
                  {T::inputInjection, T::accessibilityAutomation, T::osAPIs, T::URLs,
                   T::localServers, T::storageInspection},
                  touchArtwork("codexMark"));
}

// Reuses the ids realtimeVoice and composer.toggleFastMode with Claude's own descriptions. The
// shared assignment table therefore works unchanged, while the text a user reads differs by
// client.
ClientManifest makeClaude() {
  using B = BuiltInClientManifests;
  std::vector<ControlBehaviorDescriptor> requests = {B::approveBehavior(), B::declineBehavior(),
                                                     B::newTaskBehavior(),
                                                     B::submitComposerBehavior(),
                                                     B::dictationBehavior()};
  std::vector<ControlBehaviorDescriptor> own = {
      keyTrigger("realtimeVoice", "Voice chat", "Start a new Claude voice chat.", Category::chat,
                 "waveform"),
      keyTrigger("composer.toggleFastMode", "Fast mode", "Turn Claude Fast mode on or off.",
                 Category::settings, "bolt.fill", Live::fastMode),
      keyTrigger("composer.togglePlanMode", "Plan mode", "Toggle Claude Plan mode.",
                 Category::settings, "list.bullet.clipboard"),
      keyTrigger("toggleSidebar", "Toggle sidebar", "Show or hide Claude Desktop's sidebar.",
                 Category::app, "sidebar.left"),
  };
  // The list order differs from the Codex one: the request behaviours come before the client's own
  // entries, and the navigation joystick follows them. The defaults do not depend on this order,
  // since they look nothing up by position.
  return manifest(ClientID::claude(), ControllerSurfaceStyle::agent, agentCapabilities(),
                  joined(B::slotBehaviors("Task"), agentNavigation(), requests, own,
                         std::vector{B::navigationJoystickBehavior()}, B::settingsBehaviors()),
                  ClientIntegrationKind::pinnedPrivate, agentAssignments(true), B::settings(),
                  {T::inputInjection, T::accessibilityAutomation, T::osAPIs,
                   T::storageInspection, T::customHooks},
                  touchArtwork("claudeMark"));
}

// Cursor offers no voice chat and no settings behaviours, so it passes false and an empty settings
// list. Passing true would assign command0 and dial0 to ids that its list does not contain.
ClientManifest makeCursor() {
  using B = BuiltInClientManifests;
  std::vector<ControlBehaviorDescriptor> tail = {
      B::approveBehavior(),        B::declineBehavior(),   B::newTaskBehavior(),
      B::submitComposerBehavior(), B::dictationBehavior(), B::navigationJoystickBehavior()};
  return manifest(ClientID::cursor(), ControllerSurfaceStyle::agent, agentCapabilities(),
                  joined(B::slotBehaviors("Task"), agentNavigation(), tail),
                  ClientIntegrationKind::pinnedPrivate, agentAssignments(false), {},
                  {T::inputInjection, T::osAPIs, T::storageInspection},
                  touchArtwork("cursorMark"));
}

} // namespace

// Function-local statics: the first use from any thread builds each value
// exactly once and concurrent first uses wait for it.

ControlBehaviorDescriptor BuiltInClientManifests::dictationBehavior() {
  // Uses the latch style rather than the trigger of the other shared key behaviours. Keys of all
  // three types accept it, and the four manifests put it on the wide bar by default.
  static const auto value =
      descriptor("dictation", "Dictation", "Record, transcribe, and insert speech for this client.",
                 Category::chat, "mic.fill", keys(), Style::pressReleaseLatch);
  // The result is a copy, as in the functions below, so a caller may change what it receives
  // without touching the stored value.
  return value;
}

// The agents' default for joystick0. The Mac has mac.joystick instead, whose style is
// continuousDirectional.
ControlBehaviorDescriptor BuiltInClientManifests::navigationJoystickBehavior() {
  static const auto value = descriptor("client.navigationJoystick", "Navigation joystick",
                                       "Run the assigned navigation behavior.",
                                       Category::navigation, "circle.grid.cross", joystickOnly(),
                                       Style::directional);
  return value;
}

// The default for touch0 in all four manifests, so a freshly assigned board can always move on to
// another client.
ControlBehaviorDescriptor BuiltInClientManifests::clientSwitcherBehavior() {
  static const auto value = descriptor("client.switcher", "Client switcher",
                                       "Switch between clients advertised by the selected Host.",
                                       Category::navigation, "square.stack.3d.up", touchPanelOnly(),
                                       Style::touchNavigation);
  return value;
}

// The one touch panel behaviour here with the trigger style. It belongs to the agents' navigation
// list, and the Mac manifest leaves it out.
ControlBehaviorDescriptor BuiltInClientManifests::clientFocusBehavior() {
  static const auto value = descriptor("client.focus", "Show on Mac",
                                       "Bring this client's desktop application to the front.",
                                       Category::navigation, "macwindow.on.rectangle",
                                       touchPanelOnly(), Style::trigger);
  return value;
}

// The agents' assignments place this id on command3, so the two strings have to stay equal.
ControlBehaviorDescriptor BuiltInClientManifests::newTaskBehavior() {
  static const auto value =
      keyTrigger("newTask", "New task", "Open a new task.", Category::chat, "square.and.pencil");
  return value;
}

// Offered by all four clients, while the preview below goes to the agents alone. Neither is a
// default assignment.
ControlBehaviorDescriptor BuiltInClientManifests::openResourceBehavior() {
  static const auto value = descriptor("resource.open", "Open item", "Open the selected item.",
                                       Category::navigation, "arrow.up.forward.app",
                                       touchPanelOnly(), Style::touchNavigation);
  return value;
}

ControlBehaviorDescriptor BuiltInClientManifests::previewResourceBehavior() {
  static const auto value = descriptor("resource.preview", "Preview item",
                                       "Load the selected item's preview.", Category::navigation,
                                       "doc.text.magnifyingglass", touchPanelOnly(),
                                       Style::touchNavigation);
  return value;
}

// The agents' default for command4, the key on which the Mac has mac.return.
ControlBehaviorDescriptor BuiltInClientManifests::submitComposerBehavior() {
  static const auto value =
      keyTrigger("composer.submit", "Send composer",
                 "Send the text currently visible in the composer.", Category::chat, "arrow.up");
  return value;
}

// Assigned to command1, with its counterpart approval.decline on command2, for each agent client.
ControlBehaviorDescriptor BuiltInClientManifests::approveBehavior() {
  static const auto value =
      keyTrigger("approval.approve", "Approve request",
                 "Approve the selected task's visible request.", Category::chat, "checkmark.circle");
  return value;
}

ControlBehaviorDescriptor BuiltInClientManifests::declineBehavior() {
  static const auto value =
      keyTrigger("approval.decline", "Decline request",
                 "Decline the selected task's visible request.", Category::chat, "xmark.circle");
  return value;
}

// The source for both the dial behaviours and the settings list. An entry added here also becomes
// a setting for the clients that use settings(), with the same id and title.
std::vector<ControlBehaviorDescriptor> BuiltInClientManifests::settingsBehaviors() {
  static const std::vector<ControlBehaviorDescriptor> value = {
      dialRotary("settings.model", "Model", "Choose the model for the selected task.",
                 Category::settings, "cpu"),
      dialRotary("settings.reasoning", "Reasoning",
                 "Choose the reasoning effort for the selected task.", Category::settings, "brain"),
      dialRotary("settings.permissions", "Permissions",
                 "Choose the permission policy for the selected task.", Category::settings,
                 "checkmark.shield"),
  };
  return value;
}

// The choices come with the client's state, not with the manifest.
std::vector<ClientSettingDescriptor> BuiltInClientManifests::settings() {
  // The lambda lets the list be filled by a loop and still be a constant. It runs inside the
  // initialisation of this static, so settingsBehaviors must not call back into settings():
  // re-entering an initialisation that is still running is undefined.
  static const std::vector<ClientSettingDescriptor> value = [] {
    std::vector<ClientSettingDescriptor> list;
    // Copies id and title from each dial behaviour, so settings.model becomes a choice setting
    // titled Model. The order follows the behaviours.
    for (const auto &behavior : settingsBehaviors())
      list.push_back({behavior.id, behavior.title, std::nullopt, ClientSettingKind::choice,
                      std::nullopt, {}});
    return list;
  }();
  return value;
}

// Built afresh on each call because the text depends on the kind, which is Application for the Mac
// and Task for the agents.
std::vector<ControlBehaviorDescriptor> BuiltInClientManifests::slotBehaviors(std::string_view kind) {
  std::string lowerKind = core::unicode::lowercased(kind);
  std::vector<ControlBehaviorDescriptor> list;
  // Counts from one for the text and subtracts one for the id. With kind Task, slot 3 gives the id
  // client.slot.2, the title "Task slot 3" and the description "Show and activate task slot 3."
  // The ids run from 0 to 5, the same range the default assignments use, so both loops must change
  // together.
  for (int slot = 1; slot <= 6; ++slot) {
    std::string number = std::to_string(slot);
    list.push_back(descriptor("client.slot." + std::to_string(slot - 1),
                              std::string(kind) + " slot " + number,
                              "Show and activate " + lowerKind + " slot " + number + ".",
                              Category::navigation, "square.fill", {ControlType::acrylicKey},
                              Style::dynamicSlot, Live::clientSlot));
  }
  return list;
}

// Building a manifest calls the shared behaviour functions, whose own statics are built on the
// way. None of them calls back into a manifest function, so the nested initialisations cannot wait
// on each other. If building throws, the static stays unbuilt and the next call tries again.
ClientManifest BuiltInClientManifests::mac() {
  static const ClientManifest value = makeMac();
  return value;
}

ClientManifest BuiltInClientManifests::codex() {
  static const ClientManifest value = makeCodex();
  return value;
}

ClientManifest BuiltInClientManifests::claude() {
  static const ClientManifest value = makeClaude();
  return value;
}

ClientManifest BuiltInClientManifests::cursor() {
  static const ClientManifest value = makeCursor();
  return value;
}

// The order is fixed, with the Mac first. Each element is a full copy of a stored manifest, so a
// caller that needs the list often should keep it.
std::vector<ClientManifest> BuiltInClientManifests::all() {
  return {mac(), codex(), claude(), cursor()};
}

} // namespace vesk::domain
