#pragma once

// The Dictation page: the host's dictation state as the server publishes
// it, and the engine, the speech model and the microphone to choose, and
// which key pastes the text in which windows. Every choice goes to the
// dictation service as an action, on the road the controllers' dictation
// actions take; the page keeps nothing itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "domain/DictationAction.h"

namespace vesk::host::window {

// How dictated text reaches the focused window: the key each kind of
// window pastes on.
inline constexpr std::string_view dictationPastingText =
    "Dictated text is pasted into the focused window. On an X11 desktop GNOME Terminal and the other VTE "
    "terminals, Konsole, kitty and Alacritty get Ctrl+Shift+V; xterm, rxvt and xedit get Shift+Insert, which "
    "pastes the selection, so the text is also selected for the moment of the paste; every other window gets "
    "Ctrl+V. What you had copied and selected comes back afterwards.";

// The Status row's text for a phase.
std::string dictationPhaseText(domain::TranscriptionPhase phase);

// A byte count in 1000-based units chosen by size, in `locale`: "Zero KB",
// "1 byte", "N bytes", KB without a fraction digit, MB with one, larger
// units with two, trailing zeros dropped.
std::string fileSizeText(std::uint64_t bytes, const std::string &locale);
// A fraction (0 to 1) as a whole percentage in `locale`.
std::string percentText(double fraction, const std::string &locale);

// Why dictation cannot work here, in one line beside the status: the
// dictation service's clauses, then a missing microphone ("No whisper-cli
// program (…); no microphone on the sound server"); empty when nothing is
// missing.
std::string dictationReasonText(const HostWindowSnapshot &snapshot);

// Enqueues `action` on the server's dictation service under a new request
// id; on the core loop.
void enqueueDictationAction(HostServices &services, const domain::DictationAction &action);

FormModel dictationPage(const HostWindowEnvironment &environment);

} // namespace vesk::host::window
