#pragma once

// How the dictation service reaches the Mac: it freezes the destination when
// a Mac dictation starts, and later delivers the transcript there, only if
// that application is still the one in front.

#include <cstdint>
#include <functional>
#include <string>

#include "core/Expected.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/DictationAction.h"

namespace vesk::dictation {

// The frozen destination of a Mac dictation.
struct MacDictationTarget {
  std::int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  std::string applicationName;
  std::string fieldName;
  friend bool operator==(const MacDictationTarget &, const MacDictationTarget &) = default;
};

class MacDictationControlling {
public:
  virtual ~MacDictationControlling() = default;

  // The frontmost application's focused field, read now, on the main
  // executor.
  virtual core::Task<core::Expected<MacDictationTarget, domain::DictationActionError>>
  captureTarget(const core::Uuid &requestID) = 0;
  // Pastes the text into the target and gives the result's detail text. The
  // request id only accompanies the action.
  virtual core::Task<core::Expected<std::string, domain::DictationActionError>>
  insertText(std::string text, core::Uuid requestID, MacDictationTarget target) = 0;

  // Words kept to send: `insertText` failed (`insertionUnverified`) with
  // words the target did not read in time, whose key waits in it unread,
  // or that were left on the clipboard with no key, or with words held
  // back while an earlier paste's key owns the clipboard unread. The next
  // `insertText` of them (a "send") waits for their own key's read, or
  // pastes them once no earlier key is unread. Where the desktop cannot
  // tell whether a window read a paste, never.
  virtual bool holdsUnreadWords() const { return false; }
  // What the host's output says of the words kept, once they are.
  virtual std::string keptWordsSentence() const { return {}; }
  // Called on the main executor when words kept were read after all (the
  // user's earlier contents are then back): nothing is left to send.
  virtual void onUnreadWordsRead(std::function<void()> read) { (void)read; }
  // Gives kept words up: the user's earlier contents go back where the
  // words are still on the clipboard and no key of them waits unread (a
  // key that waits will read them, and they go back after it).
  virtual void dropUnreadWords() {}
  // Where the lines for the host's output go (main executor).
  virtual void onNotice(std::function<void(const std::string &line)> notice) { (void)notice; }
};

} // namespace vesk::dictation
