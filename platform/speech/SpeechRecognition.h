#pragma once

// The system's speech recogniser, as dictation uses it: a recogniser for a
// locale (or none), whether it is available and can work on the device
// alone, the user's authorisation, and the recognition of an audio file.
//
// Threads: called on the main executor, where the authorisation answer comes;
// a recogniser's results come on its own thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

enum class SpeechAuthorization { authorized, notDetermined, denied, restricted };

struct SpeechRecognitionOptions {
  // Whether results that are not final are reported as well.
  bool reportsPartialResults = true;
  // Whether the audio must stay on this computer.
  bool requiresOnDeviceRecognition = false;
  friend bool operator==(const SpeechRecognitionOptions &, const SpeechRecognitionOptions &) = default;
};

struct SpeechRecognitionResult {
  // The best transcription, as the recogniser formats it.
  std::string text;
  bool isFinal = false;
  friend bool operator==(const SpeechRecognitionResult &, const SpeechRecognitionResult &) = default;
};

// One call of a recognition's handler: a result, an error's description,
// or (rarely) neither.
struct SpeechRecognitionUpdate {
  std::optional<SpeechRecognitionResult> result;
  std::optional<std::string> error;
};

class SpeechRecognizer {
public:
  using Handler = std::function<void(SpeechRecognitionUpdate)>;

  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual bool supportsOnDeviceRecognition() = 0;
  // Recognises the speech in an audio file. `handler` is called on the
  // recogniser's own thread, once or more (results that are not final,
  // then a final one or an error).
  virtual void recognize(const std::filesystem::path &file, SpeechRecognitionOptions options, Handler handler) = 0;
};

class SpeechRecognition {
public:
  virtual ~SpeechRecognition() = default;

  // A new recogniser for the locale ("en_US"); none when the system has
  // none for it.
  virtual std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) = 0;
  virtual SpeechAuthorization authorizationStatus() = 0;
  // Asks the user (for `notDetermined`); the answer comes later on the
  // main executor.
  virtual void requestAuthorization(std::function<void(SpeechAuthorization)> answer) = 0;
};

// The process's current locale, as ICU has it: from LANG and its kin, and
// "en_US_POSIX" when they are unset or "C".
std::string currentLocaleIdentifier();

// Whether the locale's language is English ("en", "en_GB", "en-US",
// "en_US_POSIX").
bool isEnglishLocale(std::string_view localeIdentifier);

} // namespace vesk::platform
