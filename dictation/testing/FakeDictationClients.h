#pragma once

// The clients the dictation service hands transcripts to, as scripted
// doubles: Codex, Claude, the Mac's focused field, Cursor and an adapter's
// dictation target. Each writes every call into one shared log (in call
// order, "cursor.prepare:words:task-1", ...), answers from its script in
// order (a fixed success when none is left), and may hold its suspending
// operations until the test releases them.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/ClientDictationTarget.h"
#include "clients/ClosureHostClientAdapter.h"
#include "core/EnumNames.h"
#include "core/Task.h"
#include "dictation/ClaudeDictationControlling.h"
#include "dictation/CodexDictationControlling.h"
#include "dictation/CursorDictationControlling.h"
#include "dictation/MacDictationControlling.h"

namespace vesk::dictation::testing {

using DictationCallLog = std::vector<std::string>;

// Holds the operations that pass through it while `holding` is set, until
// `release`.
class DictationHold {
public:
  bool holding = false;
  bool isWaiting() const { return !waiting_.empty(); }
  void release() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &resume : waiting)
      resume(true);
  }
  core::Task<void> pass() {
    if (!holding)
      co_return;
    std::function<void(std::function<void(bool)>)> begin = [this](std::function<void(bool)> resume) {
      waiting_.push_back(std::move(resume));
    };
    (void)co_await core::awaitCallback<bool>(std::move(begin));
  }

private:
  std::vector<std::function<void(bool)>> waiting_;
};

template <class T>
T nextDictationAnswer(std::deque<T> &answers, T otherwise) {
  if (answers.empty())
    return otherwise;
  T answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

class FakeCodexDictation final : public CodexDictationControlling {
public:
  explicit FakeCodexDictation(DictationCallLog &log) : log_(log) {}

  // With none left, an action answers "Codex " and its case name.
  std::deque<core::Expected<std::string, CodexDictationError>> answers;
  bool consumes = false;
  DictationHold hold;

  core::Task<core::Expected<std::string, CodexDictationError>> performDictationAction(domain::CodexAction action,
                                                                                     core::Uuid) override {
    std::string name(std::visit([](const auto &value) { return std::string_view(value.caseName); }, action));
    log_.push_back("codex." + name);
    (void)co_await hold.pass();
    co_return nextDictationAnswer(answers, core::Expected<std::string, CodexDictationError>("Codex " + name));
  }
  bool consumeComposerSubmission(const std::optional<std::string> &threadID) override {
    log_.push_back("codex.consume:" + threadID.value_or("none"));
    return consumes;
  }

private:
  DictationCallLog &log_;
};

class FakeClaudeDictation final : public ClaudeDictationControlling {
public:
  explicit FakeClaudeDictation(DictationCallLog &log) : log_(log) {}

  // With none left: the new-task composer.
  std::deque<ClaudeDictationResult<ClaudeDictationTarget>> captureAnswers;
  std::deque<ClaudeDictationResult<void>> submitAnswers;
  std::deque<ClaudeDictationResult<ClaudeTranscriptPreparation>> insertAnswers;
  // The session Claude shows selected; none: the new-task composer.
  std::optional<std::string> selectedSession;
  DictationHold hold;

  core::Task<ClaudeDictationResult<ClaudeDictationTarget>> captureDictationTarget() override {
    log_.push_back("claude.capture");
    (void)co_await hold.pass();
    co_return nextDictationAnswer(captureAnswers,
                                  ClaudeDictationResult<ClaudeDictationTarget>(
                                      ClaudeDictationTarget{ClaudeComposerTarget::newTask(), "New task", 3}));
  }
  core::Task<ClaudeDictationResult<ClaudeTranscriptPreparation>>
  insertDictationTranscript(std::string transcript) override {
    log_.push_back("claude.insert:" + transcript);
    (void)co_await hold.pass();
    co_return nextDictationAnswer(insertAnswers, ClaudeDictationResult<ClaudeTranscriptPreparation>(
                                                     ClaudeTranscriptPreparation{transcript, true}));
  }
  core::Task<ClaudeDictationResult<void>> submitDictationTranscript(ClaudeComposerTarget target) override {
    log_.push_back("claude.submit:" + target.sessionID().value_or("new"));
    (void)co_await hold.pass();
    co_return nextDictationAnswer(submitAnswers, ClaudeDictationResult<void>());
  }
  bool isSelectedSession(const std::optional<std::string> &sessionID) const override {
    return sessionID == selectedSession;
  }

private:
  DictationCallLog &log_;
};

class FakeMacDictation final : public MacDictationControlling {
public:
  explicit FakeMacDictation(DictationCallLog &log) : log_(log) {}

  // With none left: Notes' focused field.
  std::deque<core::Expected<MacDictationTarget, domain::DictationActionError>> captureAnswers;
  // With none left: "Inserted into " and the application's name.
  std::deque<core::Expected<std::string, domain::DictationActionError>> insertAnswers;

  core::Task<core::Expected<MacDictationTarget, domain::DictationActionError>>
  captureTarget(const core::Uuid &) override {
    log_.push_back("mac.capture");
    co_return nextDictationAnswer(captureAnswers, core::Expected<MacDictationTarget, domain::DictationActionError>(
                                                      MacDictationTarget{42, "com.example.notes", "Notes", "Body"}));
  }
  core::Task<core::Expected<std::string, domain::DictationActionError>>
  insertText(std::string text, core::Uuid, MacDictationTarget target) override {
    log_.push_back("mac.insert:" + text + ":" + target.applicationName);
    co_return nextDictationAnswer(insertAnswers, core::Expected<std::string, domain::DictationActionError>(
                                                     "Inserted into " + target.applicationName));
  }

  // Whether words the target did not read are held, as the controller
  // leaves them on the clipboard: a test sets it.
  bool holdsWords = false;
  bool holdsUnreadWords() const override { return holdsWords; }
  void onUnreadWordsRead(std::function<void()> read) override { wordsRead_ = std::move(read); }
  void dropUnreadWords() override {
    log_.push_back("mac.drop");
    holdsWords = false;
  }
  // The words held were read after all.
  void readLate() {
    holdsWords = false;
    if (wordsRead_)
      wordsRead_();
  }

private:
  DictationCallLog &log_;
  std::function<void()> wordsRead_;
};

class FakeCursorDictation final : public CursorDictationControlling {
public:
  explicit FakeCursorDictation(DictationCallLog &log) : log_(log) {}

  // With none left: "task-1".
  std::deque<CursorDictationResult<std::string>> targetAnswers;
  std::deque<CursorDictationResult<CursorTranscriptPreparation>> prepareAnswers;
  std::deque<CursorDictationResult<void>> deliverAnswers;
  DictationHold hold;

  CursorDictationResult<std::string> dictationTarget() override {
    log_.push_back("cursor.target");
    return nextDictationAnswer(targetAnswers, CursorDictationResult<std::string>(std::string("task-1")));
  }
  core::Task<CursorDictationResult<CursorTranscriptPreparation>>
  prepareTranscript(std::string text, std::string targetID, core::Uuid) override {
    log_.push_back("cursor.prepare:" + text + ":" + targetID);
    (void)co_await hold.pass();
    co_return nextDictationAnswer(prepareAnswers, CursorDictationResult<CursorTranscriptPreparation>(
                                                      CursorTranscriptPreparation{targetID, 77, text}));
  }
  core::Task<CursorDictationResult<void>>
  deliverTranscript(std::string targetID, std::optional<CursorTranscriptPreparation> preparation) override {
    log_.push_back("cursor.deliver:" + targetID + ":" +
                   (preparation ? preparation->targetID + "/" + preparation->expectedTranscript : "none"));
    (void)co_await hold.pass();
    co_return nextDictationAnswer(deliverAnswers, CursorDictationResult<void>());
  }

private:
  DictationCallLog &log_;
};

// An adapter's dictation target: its values are texts, its preparation
// "prepared:" and the transcript.
class FakeAdapterDictationTarget final : public clients::ClientDictationTarget {
public:
  explicit FakeAdapterDictationTarget(DictationCallLog &log) : log_(log) {}

  std::deque<clients::AdapterResult<domain::ClientValue>> captureAnswers;
  std::deque<clients::AdapterResult<void>> deliverAnswers;

  void captureDictationTarget(const core::Uuid &,
                              clients::AdapterCompletion<domain::ClientValue> completion) override {
    log_.push_back("adapter.capture");
    completion(nextDictationAnswer(captureAnswers,
                                   clients::AdapterResult<domain::ClientValue>(domain::ClientValue::string("field"))));
  }
  void prepareTranscript(const std::string &transcript, const domain::ClientValue &target, const core::Uuid &,
                         clients::AdapterCompletion<domain::ClientValue> completion) override {
    log_.push_back("adapter.prepare:" + transcript + ":" + text(target));
    completion(domain::ClientValue::string("prepared:" + transcript));
  }
  void deliverTranscript(const std::string &transcript, const domain::ClientValue &target,
                         const std::optional<domain::ClientValue> &preparation, const core::Uuid &,
                         clients::AdapterCompletion<void> completion) override {
    log_.push_back("adapter.deliver:" + transcript + ":" + text(target) + ":" +
                   (preparation ? text(*preparation) : "none"));
    completion(nextDictationAnswer(deliverAnswers, clients::AdapterResult<void>()));
  }

private:
  static std::string text(const domain::ClientValue &value) {
    const auto *string = value.asString();
    return string ? *string : "?";
  }
  DictationCallLog &log_;
};

// A registered client with the manifest's id and display name.
inline std::shared_ptr<clients::HostClientAdapter> dictationTestAdapter(std::string id, std::string displayName) {
  domain::ClientManifest manifest;
  manifest.id = std::move(id);
  manifest.displayName = std::move(displayName);
  return std::make_shared<clients::ClosureHostClientAdapter>(std::move(manifest),
                                                             clients::ClosureHostClientAdapter::Handlers{});
}

} // namespace vesk::dictation::testing
