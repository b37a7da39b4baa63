#pragma once

// Synthesized keyboard, pointer, scroll-wheel and media-key input. The
// static helpers check nothing and answer with a boolean; the Mac controls
// and the integrations use them for their own shortcuts and joystick input.
// The instance API checks its input, asks the trust check before every
// posting and reports failures as AutomationError values; adapters' input
// techniques go through it. Everything runs on the main executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "automation/AutomationError.h"
#include "automation/SystemAudioService.h"
#include "core/JsonFwd.h"
#include "platform/input/InputEvents.h"
#include "platform/media/MediaKeys.h"

namespace vesk::automation {

struct InjectedKeyStroke {
  std::uint16_t keyCode = 0; // the virtual key code
  bool command = false;
  bool control = false;
  bool option = false;
  bool shift = false;

  // The modifier flags that both of the stroke's events carry; 0 clears any
  // modifier state the event source would add.
  std::uint64_t flags() const;
  friend bool operator==(const InjectedKeyStroke &, const InjectedKeyStroke &) = default;
};
VESK_JSON_CODABLE(InjectedKeyStroke);

class InputInjector {
public:
  static constexpr std::size_t maximumStrokes = 64;
  static constexpr std::uint32_t maximumMediaKey = 255;

  // True when the host is trusted for Accessibility.
  using TrustCheck = std::function<bool()>;
  // True when the stroke's events were made and posted.
  using KeyPoster = std::function<bool(const InjectedKeyStroke &stroke, const AutomationTarget &target)>;

  // `events` must outlive the injector. Without a key poster, strokes go
  // through postKeyStroke. `mediaKeys` (when given, it must outlive the
  // injector too) carries out the media and brightness keys, and `audio`
  // (likewise) the volume and mute keys, each as the desktop does
  // (MediaKeys::press, AudioOutput::stepVolume: a volume key moves it a
  // sixteenth of full scale, the mute key turns it over); any other key,
  // or one without its service, is posted as the system-defined key event.
  InputInjector(platform::InputEventService &events, TrustCheck trustCheck, KeyPoster keyPoster = {},
                platform::MediaKeys *mediaKeys = nullptr, SystemAudioService *audio = nullptr);

  // ---- Helpers without checks --------------------------------------------
  // A key-down and then a key-up, each from a new event source: a private one
  // for a process, the hardware's for the system. False when an event could
  // not be made; a key-down already posted stays posted.
  static bool postKeyStroke(platform::InputEventService &events, const InjectedKeyStroke &stroke,
                            const AutomationTarget &target);
  // The same with modifier flags as given, for shortcuts that need flags a
  // stroke cannot carry (the function-key modifier).
  static bool postKeyStroke(platform::InputEventService &events, std::uint16_t keyCode,
                            std::uint64_t flags, const AutomationTarget &target);
  static bool postKeyEvent(platform::InputEventService &events, const InjectedKeyStroke &stroke,
                           bool keyDown, bool autorepeat, const AutomationTarget &target);
  // In global display coordinates, origin at the top left of the main display.
  static std::optional<platform::EventLocation> currentPointerLocation(platform::InputEventService &events);
  // Moves the pointer by (dx, dy) from wherever the system has it.
  static bool postPointerMotion(platform::InputEventService &events, double dx, double dy);
  static bool postMouseButton(platform::InputEventService &events, bool down, double x, double y);
  // Pixel deltas: wheel 1 carries the vertical one, wheel 2 the horizontal.
  static bool postScrollWheel(platform::InputEventService &events, std::int32_t horizontal,
                              std::int32_t vertical, bool continuous);
  // A press and a release of a media key (0 to 255), always to the system.
  static bool sendMediaKey(platform::InputEventService &events, std::int32_t key);

  // ---- Checked API ------------------------------------------------------
  AutomationResult<void> postStroke(const InjectedKeyStroke &stroke, const AutomationTarget &target);
  // 1 to 64 strokes, without delay; strokes posted before a failure stay posted.
  AutomationResult<void> postKeys(const std::vector<InjectedKeyStroke> &strokes,
                                  const AutomationTarget &target);
  AutomationResult<void> movePointer(double x, double y, const AutomationTarget &target);
  // Button 1 is the right button; any other number clicks the left one.
  AutomationResult<void> click(std::uint32_t button, const AutomationTarget &target);
  AutomationResult<void> scroll(std::int32_t horizontal, std::int32_t vertical,
                                const AutomationTarget &target);
  AutomationResult<void> postMediaKey(std::int32_t key);

private:
  void post(const platform::InputEvent &event, const AutomationTarget &target);

  platform::InputEventService &events_;
  TrustCheck trustCheck_;
  KeyPoster keyPoster_;
  platform::MediaKeys *mediaKeys_ = nullptr;
  SystemAudioService *audio_ = nullptr;
};

} // namespace vesk::automation
