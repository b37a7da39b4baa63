/*
 * Turns key strokes, pointer moves, clicks, scrolls and media keys into platform events and hands
 * them to an InputEventService, for one process or for the whole system. The static helpers take
 * the service as an argument and return a plain success value, while the checked methods use the
 * injector's own service and name the reason for a failure. A checked method asks for trust,
 * validates its arguments, makes the event and then posts it; postKeys differs by checking the
 * stroke count first. Media keys try the desktop's own services before falling back to a posted
 * event.
 */
#include "automation/InputInjector.h"

#include <cmath>

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"
#include "platform/media/PostedMediaKeys.h"

namespace vesk::automation {

// Decoding does not fall back on the struct's default values: an object holding just keyCode is
// refused.
VESK_JSON_FIELDS(InjectedKeyStroke, keyCode, command, control, option, shift)

namespace {

using platform::EventSourceState;
using platform::InputEventService;


// Each event gets a source of its own; one that cannot be made is left out.
std::optional<EventSourceState> newSource(InputEventService &events, EventSourceState state) {
  // The service is asked whether the source can be made, but what travels on is the state itself.
  // An empty result does not stop the caller, because the create calls accept an event without a
  // source.
  return events.createEventSource(state) ? std::optional(state) : std::nullopt;
}

// Used for key events; the pointer, button and scroll helpers take no target and name
// hidSystemState themselves.
EventSourceState sourceStateFor(const AutomationTarget &target) {
  return target.isGlobal() ? EventSourceState::hidSystemState : EventSourceState::privateState;
}

void postTo(InputEventService &events, const platform::InputEvent &event,
            const AutomationTarget &target) {
  if (auto pid = target.processIdentifier())
    events.postToProcess(*pid, event);
  else
    events.postToSystem(event);
}

bool isFinite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// A volume or mute key carried out by the output, as the desktop changes it
// (by itself, or by posting the key); none for another key.
std::optional<AutomationResult<void>> pressSoundKey(SystemAudioService &audio, std::int32_t key) {
  // An empty result means "not a sound key" and lets postMediaKey go on to post an event. A failed
  // volume or mute change is a result too, so it reaches the caller instead of triggering that
  // fallback.
  switch (key) {
  case platform::volumeUpSoundKey:
    return audio.stepVolume(platform::soundKeyVolumeStep);
  case platform::volumeDownSoundKey:
    return audio.stepVolume(-platform::soundKeyVolumeStep);
  case platform::muteSoundKey:
    return audio.toggleMute();
  default:
    return std::nullopt;
  }
}

// A media or brightness key as the desktop carries it out.
AutomationResult<void> pressMediaKey(platform::MediaKeys &keys, platform::MediaKey key) {
  auto pressed = keys.press(key);
  if (pressed)
    return {};
  // Two kinds get a fixed sentence of their own; the other two leave the switch and share the
  // return below it, which passes on the desktop's own detail.
  switch (pressed.error().kind) {
  case platform::DesktopRefusalKind::notPermitted:
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  case platform::DesktopRefusalKind::notDone:
    return automationFailure(AutomationFailure::creationFailed, "The desktop has no event for this media key");
  case platform::DesktopRefusalKind::unavailable:
  case platform::DesktopRefusalKind::refused:
    break;
  }
  return automationFailure(AutomationFailure::targetUnavailable, pressed.error().detail);
}

// Whether the key, read as an unsigned 32-bit number, is at most 255; a
// negative key is therefore out of range too.
bool isValidMediaKey(std::int32_t key) {
  // One comparison covers both ends of the range: -1 becomes 4294967295 and fails just as 256
  // does, while 0 and 255 pass.
  return static_cast<std::uint32_t>(key) <= InputInjector::maximumMediaKey;
}

} // namespace

// Each modifier adds a bit of its own, so the order of the tests does not matter. Command alone
// gives 0x100000; all four give 0x20000 + 0x40000 + 0x80000 + 0x100000 = 0x1E0000.
std::uint64_t InjectedKeyStroke::flags() const {
  std::uint64_t flags = 0;
  if (shift)
    flags |= platform::eventFlags::shift;
  if (control)
    flags |= platform::eventFlags::control;
  if (option)
    flags |= platform::eventFlags::alternate;
  if (command)
    flags |= platform::eventFlags::command;
  return flags;
}

InputInjector::InputInjector(platform::InputEventService &events, TrustCheck trustCheck,
                             KeyPoster keyPoster, platform::MediaKeys *mediaKeys, SystemAudioService *audio)
    : events_(events), trustCheck_(std::move(trustCheck)), keyPoster_(std::move(keyPoster)), mediaKeys_(mediaKeys),
      audio_(audio) {
  // The member is tested, not the parameter, which has been moved from by now. The lambda captures
  // the service and not the injector, so it relies on the service's lifetime alone.
  if (!keyPoster_)
    keyPoster_ = [&events](const InjectedKeyStroke &stroke, const AutomationTarget &target) {
      return postKeyStroke(events, stroke, target);
    };
}

bool InputInjector::postKeyStroke(InputEventService &events, const InjectedKeyStroke &stroke,
                                  const AutomationTarget &target) {
  return postKeyStroke(events, stroke.keyCode, stroke.flags(), target);
}

bool InputInjector::postKeyStroke(InputEventService &events, std::uint16_t keyCode,
                                  std::uint64_t flags, const AutomationTarget &target) {
  // Each pass makes and posts one event, so false alone does not tell a caller whether nothing
  // went out (first pass) or the key-down did (second pass).
  for (bool keyDown : {true, false}) {
    auto event = events.createKeyboardEvent(newSource(events, sourceStateFor(target)), keyCode, keyDown);
    if (!event)
      return false;
    event->flags = flags;
    postTo(events, *event, target);
  }
  return true;
}

// Posts one half of a stroke. Nothing here remembers held keys, so a caller that posts a press has
// to post the release in a call of its own.
bool InputInjector::postKeyEvent(InputEventService &events, const InjectedKeyStroke &stroke,
                                 bool keyDown, bool autorepeat, const AutomationTarget &target) {
  auto event =
      events.createKeyboardEvent(newSource(events, sourceStateFor(target)), stroke.keyCode, keyDown);
  if (!event)
    return false;
  event->flags = stroke.flags();
  if (autorepeat)
    event->fields[platform::eventFields::keyboardAutorepeat] = 1;
  postTo(events, *event, target);
  return true;
}

std::optional<platform::EventLocation> InputInjector::currentPointerLocation(InputEventService &events) {
  // A new null event carries the pointer's location; it is read and dropped, never posted.
  auto event = events.createNullEvent(newSource(events, EventSourceState::hidSystemState));
  if (!event)
    return std::nullopt;
  return event->location;
}

bool InputInjector::postPointerMotion(InputEventService &events, double dx, double dy) {
  // The deltas are not checked here. Refusing one is left to the service, which then makes no
  // event.
  auto event = events.createPointerMotionEvent(newSource(events, EventSourceState::hidSystemState), dx, dy);
  if (!event)
    return false;
  events.postToSystem(*event);
  return true;
}

bool InputInjector::postMouseButton(InputEventService &events, bool down, double x, double y) {
  if (!isFinite(x, y))
    return false;
  // The final 0 is the button number and has to agree with the left-button event types.
  auto event = events.createMouseEvent(
      newSource(events, EventSourceState::hidSystemState),
      down ? platform::MouseEventType::leftMouseDown : platform::MouseEventType::leftMouseUp, {x, y}, 0);
  if (!event)
    return false;
  events.postToSystem(*event);
  return true;
}

bool InputInjector::postScrollWheel(InputEventService &events, std::int32_t horizontal,
                                    std::int32_t vertical, bool continuous) {
  // The service takes the vertical delta before the horizontal one, the reverse of this method's
  // parameters. Two wheels are in use, so the third delta is 0.
  auto event = events.createScrollWheelEvent(newSource(events, EventSourceState::hidSystemState),
                                             platform::ScrollUnit::pixel, 2, vertical, horizontal, 0);
  if (!event)
    return false;
  if (continuous)
    event->fields[platform::eventFields::scrollWheelIsContinuous] = 1;
  events.postToSystem(*event);
  return true;
}

bool InputInjector::sendMediaKey(InputEventService &events, std::int32_t key) {
  return isValidMediaKey(key) && platform::postMediaKeyPress(events, key);
}

void InputInjector::post(const platform::InputEvent &event, const AutomationTarget &target) {
  postTo(events_, event, target);
}

AutomationResult<void> InputInjector::postStroke(const InjectedKeyStroke &stroke,
                                                 const AutomationTarget &target) {
  // postKeys comes through here for each stroke, so trust lost in the middle of a sequence stops
  // the remaining strokes.
  if (!trustCheck_())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  if (!keyPoster_(stroke, target))
    return automationFailure(AutomationFailure::creationFailed,
                             "The X server could not be given the key event");
  return {};
}

AutomationResult<void> InputInjector::postKeys(const std::vector<InjectedKeyStroke> &strokes,
                                               const AutomationTarget &target) {
  // The count is checked before trust, so an empty sequence is an invalid request even on an
  // untrusted host.
  if (strokes.empty() || strokes.size() > maximumStrokes)
    return automationFailure(AutomationFailure::invalidRequest,
                             "A key sequence must contain between 1 and 64 strokes");
  for (const auto &stroke : strokes)
    if (auto posted = postStroke(stroke, target); !posted)
      return posted;
  return {};
}

AutomationResult<void> InputInjector::movePointer(double x, double y, const AutomationTarget &target) {
  if (!trustCheck_())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  if (!isFinite(x, y))
    return automationFailure(AutomationFailure::invalidRequest, "The pointer destination is invalid");
  // The checked pointer, click and scroll events name no source, unlike those of the static
  // helpers. A destination the service refuses gets the same error as one that is not finite.
  auto event = events_.createMouseEvent(std::nullopt, platform::MouseEventType::mouseMoved, {x, y}, 0);
  if (!event)
    return automationFailure(AutomationFailure::invalidRequest, "The pointer destination is invalid");
  post(*event, target);
  return {};
}

AutomationResult<void> InputInjector::click(std::uint32_t button, const AutomationTarget &target) {
  if (!trustCheck_())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  // The location is read once and used for both events, so press and release land on the same
  // point even if the pointer moves in between.
  auto current = events_.createNullEvent(std::nullopt);
  if (!current)
    return automationFailure(AutomationFailure::targetUnavailable,
                             "The current pointer location is unavailable");
  using platform::MouseEventType;
  bool right = button == 1;
  // Both events are made before either is posted, so a failure cannot leave the button held down.
  // The button number is passed on as given: button 2 uses the left event types but still carries
  // 2.
  auto down = events_.createMouseEvent(std::nullopt,
                                       right ? MouseEventType::rightMouseDown : MouseEventType::leftMouseDown,
                                       current->location, button);
  auto up = events_.createMouseEvent(std::nullopt,
                                     right ? MouseEventType::rightMouseUp : MouseEventType::leftMouseUp,
                                     current->location, button);
  if (!down || !up)
    return automationFailure(AutomationFailure::creationFailed, "The X server could not be given the click events");
  post(*down, target);
  post(*up, target);
  return {};
}

AutomationResult<void> InputInjector::scroll(std::int32_t horizontal, std::int32_t vertical,
                                             const AutomationTarget &target) {
  if (!trustCheck_())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  auto event = events_.createScrollWheelEvent(std::nullopt, platform::ScrollUnit::pixel, 2, vertical,
                                              horizontal, 0);
  if (!event)
    return automationFailure(AutomationFailure::creationFailed, "The X server could not be given the scroll event");
  post(*event, target);
  return {};
}

AutomationResult<void> InputInjector::postMediaKey(std::int32_t key) {
  if (!trustCheck_())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  if (!isValidMediaKey(key))
    return automationFailure(AutomationFailure::invalidRequest, "The media key is invalid");
  // Once a media service takes the key its answer is final; a refusal is reported and not retried
  // as a posted event.
  if (auto mediaKey = platform::mediaKeyForCode(key); mediaKey && mediaKeys_)
    return pressMediaKey(*mediaKeys_, *mediaKey);
  if (audio_)
    if (auto pressed = pressSoundKey(*audio_, key))
      return *pressed;
  // Any other key, or one this injector was given no service for, is the
  // system-defined key event itself.
  if (!platform::postMediaKeyPress(events_, key))
    return automationFailure(AutomationFailure::creationFailed, "The desktop has no event for this media key");
  return {};
}

} // namespace vesk::automation
