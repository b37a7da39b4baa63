#pragma once

// The dictation service: it runs the controller's dictation actions one at
// a time in arrival order and answers each with exactly one result. A
// dictation has three moments: its start freezes the delivery target (the
// Codex, Claude or Cursor composer, the Mac's focused field, or an
// adapter's target) and starts recording; its stop has the audio
// transcribed and hands the text to that target; its send has the target
// submit what it was handed. Recording, transcription and the published
// dictation state belong to the local transcription service, shared with
// the Codex client; this service keeps only the frozen target and what each
// client's preparation step returned.
//
// Text for the Mac is pasted at stop time, and the dictation ends there;
// where the window did not read it in time, or an earlier paste's key
// still waits unread (MacDictationControlling.h), the words are kept as
// the pending text (phase ready) for "send", and said once on the host's
// output (`onNotice`), as the Mac's side words it. A read of the words
// left, later, was their paste: the pending text goes (idle), said too.
// A cancel or a new start gives them up.
//
// Failure details begin with the action's name ("start", "send", "select
// microphone", ...), then ": " and the failure's code or text.
//
// Main executor only; the queued actions hold the service weakly, and
// none reports once it is gone.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clients/ClientDictationTarget.h"
#include "clients/HostClientAdapter.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "dictation/ClaudeDictationControlling.h"
#include "dictation/CodexDictationControlling.h"
#include "dictation/CursorDictationControlling.h"
#include "dictation/HostDictationService.h"
#include "dictation/LocalTranscriptionService.h"
#include "dictation/MacDictationControlling.h"
#include "domain/ClientValue.h"
#include "domain/CursorIntegrationError.h"

namespace vesk::dictation {

// A client that is not built in, as the server's registry knows it.
struct DictationAdapter {
  std::shared_ptr<clients::HostClientAdapter> adapter;
  // None: the client takes no dictated text.
  std::shared_ptr<clients::ClientDictationTarget> target;
  // The name the results give it.
  std::string displayName;
};
// Finds a client id in the server's registry; none when it is not there.
using DictationAdapterLookup = std::function<std::optional<DictationAdapter>(const domain::ClientID &)>;

// An error with nothing to it but its text.
struct DictationOtherError {
  std::string description;
  friend bool operator==(const DictationOtherError &, const DictationOtherError &) = default;
};

// What ends a dictation action, as its collaborator failed.
using DictationError =
    std::variant<domain::DictationActionError, domain::CodexActionFailure, domain::CodexActionMessageError,
                 LocalTranscriptionError, domain::CursorIntegrationError, domain::ClientActionError, core::TaskError,
                 DictationOtherError>;

struct DictationFailureReport {
  domain::DictationActionFailure failure{};
  std::string detail;
  friend bool operator==(const DictationFailureReport &, const DictationFailureReport &) = default;
};

// A failed action's code and detail (which begins with the action's name):
// a dictation failure as itself ("start: targetChanged"); a Codex failure,
// bare or with its message, by the Codex table ("send: codex timeout"); an
// engine error by the transcription table with its user text; a Cursor
// error by its client failure with its description; anything else
// `internalFailure` with its printed form (a bare code's case name, else
// its description).
DictationFailureReport dictationFailureReport(std::string_view actionName, const DictationError &error);

class DictationService final : public HostDictationService, public std::enable_shared_from_this<DictationService> {
public:
  struct Environment {
    core::Executor &main;
    // Shared with the Codex client, which holds its state handler.
    std::shared_ptr<LocalTranscriptionService> transcription;
    std::shared_ptr<CodexDictationControlling> codex;
    std::shared_ptr<ClaudeDictationControlling> claude;
    std::shared_ptr<MacDictationControlling> mac;
    std::shared_ptr<CursorDictationControlling> cursor;
    DictationAdapterLookup adapters;
  };

  static std::shared_ptr<DictationService> make(Environment environment);

  // Queues the action behind every action queued before it; its result
  // comes through onResult once it has run.
  void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) override;
  domain::TranscriptionStateSnapshot transcriptionState() const override {
    return environment_.transcription->state();
  }
  std::vector<std::string> readinessReasons() const override {
    return environment_.transcription->readinessReasons();
  }
  void consumeComposerSubmission(const domain::ClientID &clientID,
                                 const std::optional<std::string> &targetID) override {
    (void)takeComposerSubmission(clientID, targetID);
  }
  // A client's composer was submitted through a client action (not through
  // "send"): whether that submission took the transcript in hand, which
  // then ends the dictation. Runs at once, outside the queue.
  bool takeComposerSubmission(const domain::ClientID &clientID, const std::optional<std::string> &targetID);

  // Whether a dictation is in hand (a delivery target is frozen).
  bool hasFrozenTarget() const { return frozenTarget_.has_value(); }

  // A line for the host's output, on the main executor.
  std::function<void(const std::string &line)> onNotice;
  // How long a window is given to read dictated text, as the lines say.
  static constexpr int unreadBoundSeconds = 3;

private:
  struct FrozenCodex {};
  struct FrozenClaude {
    ClaudeDictationTarget target;
  };
  struct FrozenMac {
    MacDictationTarget target;
  };
  struct FrozenCursor {
    std::string taskID;
  };
  struct FrozenAdapter {
    domain::ClientID clientID;
    DictationAdapter adapter;
    domain::ClientValue target;
  };
  using FrozenTarget = std::variant<FrozenClaude, FrozenMac, FrozenCursor, FrozenAdapter, FrozenCodex>;
  template <class T>
  using Outcome = core::Expected<T, DictationError>;
  struct Queued {
    domain::DictationAction action;
    core::Uuid requestID;
  };

  explicit DictationService(Environment environment) : environment_(std::move(environment)) {}

  void runNext();
  static core::Task<void> runQueued(std::weak_ptr<DictationService> weak, domain::DictationAction action,
                                    core::Uuid requestID);
  void report(const core::Uuid &requestID, std::string_view actionName, Outcome<std::string> outcome);

  core::Task<Outcome<std::string>> perform(domain::DictationAction action, core::Uuid requestID);
  Outcome<void> prepareForStart();
  core::Task<Outcome<std::string>> start(domain::ClientID clientID, bool fromController, core::Uuid requestID);
  core::Task<Outcome<std::string>> startFor(domain::ClientID clientID, bool fromController, core::Uuid requestID);
  core::Task<Outcome<void>> record(bool fromController);
  core::Task<Outcome<std::string>> finish(std::optional<domain::DictationActionFinishFromController> upload,
                                          core::Uuid requestID);
  core::Task<Outcome<std::string>> handOff(std::string transcript, core::Uuid requestID);
  core::Task<Outcome<std::string>> cancel(core::Uuid requestID);
  core::Task<Outcome<std::string>> sendPending(core::Uuid requestID);
  Outcome<std::string> selectSetting(const domain::DictationAction &action);

  // After an insertion into the Mac's target: whether it left the words
  // unread on the clipboard, now kept as the pending text.
  bool keepsUnreadWords(const Outcome<std::string> &inserted, const MacDictationTarget &target,
                        const std::string &text);
  void unreadWordsRead(const std::string &applicationName);
  // Gives up Mac words kept unread, where the Mac's target is frozen.
  void dropUnreadMacWords();
  void notice(const std::string &line);

  void freeze(FrozenTarget target);
  // Drops the frozen target and every preparation.
  void clearDictation();
  // Back to idle, no pending text, the detail as it stands.
  void resetToIdle();
  // Stops and drops any recording; idle with "Dictation cancelled".
  void cancelRecording();

  Environment environment_;
  std::optional<FrozenTarget> frozenTarget_;
  std::optional<ClaudeTranscriptPreparation> claudeTranscriptPreparation_;
  std::optional<CursorTranscriptPreparation> cursorTranscriptPreparation_;
  std::optional<domain::ClientValue> adapterTranscriptPreparation_;
  std::deque<Queued> queued_;
  bool running_ = false;
};

} // namespace vesk::dictation
