#pragma once

// Idle-sleep assertions on the session's power services: logind's "idle"
// inhibitor on the system bus where logind answers (the assertion is the
// descriptor logind hands back; closing it releases), else the
// screensaver's inhibitor on the session bus (a cookie, released by
// UnInhibit), which on most desktops keeps the display on too. Either ends
// by itself with the host's bus connection, so a killed host holds nothing.
//
// Threads: `create` and `release` are called on the main executor and never
// wait on a bus: `create` answers with a new id at once (or why none can
// be: its bus is away, or the type is another than idle sleep) and the
// inhibitor is taken on the bus thread; `release` queues the release (an
// assertion whose inhibitor is still on its way is released when it
// arrives). Every assertion still held is released when this goes. A
// caller that waits (`answered`) hears once more, on the main executor,
// once the service answered, within the bus's answer bound (2 s); a
// refusal, an answer of another kind or none in time is its failure, and
// the assertion is not held. Its call goes on past that bound, to a
// bound of its own for a late reply (DBusConnection::callAnswered), so that an
// inhibitor the service grants late is released at once rather than held
// by a reply nobody took. A request nobody waits for (a caller that does
// not wait, an inhibitor asked again of a new owner of the service's name)
// takes the same call, bounded by the bus's call bound (10 s): an
// inhibitor the service refuses, or does not grant in time, is reported to
// the desktop's later failures with the assertion it was for, which is
// then not held, and one it grants after that is released at once too.
//
// A bus that goes away ends every inhibitor the host held on it: each is
// reported to the later failures as not held, and until the bus answers
// again no assertion can be made (`unavailableReason` says why). The owner
// of the service's name is followed: a service replaced under its name
// (restarted) is asked again for every inhibitor its predecessor granted,
// whose cookies are forgotten, and for every one the predecessor was
// asked and had not answered: what it answers after leaving the name is
// not taken (a cookie is forgotten, a descriptor closed). One that
// refuses, or no owner within the answer's bound, reports the assertion to
// the later failures as not held; a caller still waiting for its first
// answer hears that instead, once: the new owner's answer (within the
// answer's bound from when that one is asked), or that the service is not
// on the bus. Calls are addressed to the owner's unique name, so that
// only the owner asked can answer them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/Executor.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/failures/DesktopFailures.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::platform {

class SessionPowerAssertions final : public PowerAssertions {
public:
  enum class Technique { logind, screenSaver };

  // Asks the buses which service answers (start-up: waits for the bus
  // thread). Without either, the sentence that says why. Refusals go to
  // `failures` when given.
  // A waiting caller's later answers are posted to `answers` (else given
  // at once, with the id, as to one that does not wait).
  static core::Expected<std::unique_ptr<SessionPowerAssertions>, std::string>
  open(std::shared_ptr<DBusBuses> buses, std::shared_ptr<DesktopFailures> failures = nullptr,
       core::Executor *answers = nullptr);
  ~SessionPowerAssertions() override;

  Technique technique() const { return technique_; }
  // "logind on the system bus", "the screensaver on the session bus".
  std::string description() const;

  Answer create(std::string_view type, std::uint32_t level, std::string_view name, Answered answered = {}) override;
  bool release(PowerAssertionID assertion) override;
  std::optional<std::string> unavailableReason() const override;

  struct State;

private:
  SessionPowerAssertions(std::shared_ptr<DBusBuses> buses, Technique technique,
                         std::shared_ptr<DesktopFailures> failures, core::Executor *answers);
  DBusBus bus() const { return technique_ == Technique::logind ? DBusBus::system : DBusBus::session; }
  // Bus thread: asks for the inhibitor of `id`; `answered` (bus thread)
  // gets the service's answer, when given.
  void request(PowerAssertionID id, std::string why, std::function<void(core::Expected<void, std::string>)> answered);
  // Bus thread: follows the owner of the service's name on `connection`,
  // its unique name asked for at once (waiting, `atStart`) or later.
  void followOwner(DBusConnection &connection, bool atStart);
  // Bus thread: the service's name changed hands: its owner `left` it
  // (else it had none), and it has a new owner (`owned`), or none.
  void ownerChanged(bool left, bool owned);
  // How long an answer is waited for on the service's bus.
  std::chrono::milliseconds answerBound() const;
  std::shared_ptr<DBusBuses> buses_;
  std::shared_ptr<DesktopFailures> failures_;
  Technique technique_;
  std::shared_ptr<State> state_;
  // Where a waiting caller's later answer comes (the main executor);
  // closed when this goes, so that an answer the bus gives later is
  // dropped.
  std::shared_ptr<core::AnswerPoster> answers_;
  PowerAssertionID nextAssertion_ = 1;
};

} // namespace vesk::platform
