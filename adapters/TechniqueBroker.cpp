/*
 * Routes a client's technique request to the service that carries it out and turns the outcome
 * into a client value or a failure. A request moves to the main executor, is looked up in a static
 * table, checked against the allowed techniques, shown to the observer, handed to its handler and
 * finally measured against the reply limit. The input, Accessibility and OS handlers decode a
 * typed request and pick an operation by name from a table of their own. Open pasteboard
 * transactions and the keep-awake service outlast single requests. The broker has to be owned by a
 * shared_ptr, because each request holds a reference to it until it ends.
 */
#include "adapters/TechniqueBroker.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "adapters/ClientValueCodec.h"
#include "adapters/TechniqueResults.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"
#include "platform/paths/Paths.h"

namespace vesk::adapters {

namespace {

using automation::AutomationFailure;
using automation::automationFailure;
using domain::ClientTechnique;
using domain::ClientValue;
using Result = TechniqueBroker::Result;

// Built on first use and kept for the life of the program. It stands in only for an absent list: a
// request that sends an empty list keeps it empty.
const std::vector<std::string> &defaultSnapshotAttributes() {
  static const std::vector<std::string> names{"AXRole",       "AXTitle",   "AXDescription", "AXValue",
                                              "AXIdentifier", "AXEnabled", "AXFocused"};
  return names;
}

// Both bounds apply when the request leaves them out; a number it does send goes to the service as
// it is.
constexpr std::int64_t defaultSnapshotDepth = 8;
constexpr std::int64_t defaultSnapshotVisits = 1000;

} // namespace

// ---- Methods ----------------------------------------------------------------

struct TechniqueBroker::Method {
  // Compared whole and with case, so a prefix or another spelling is an unknown method.
  std::string_view name;
  ClientTechnique technique;
  // room is the largest reply the caller can take, in bytes. The input, Accessibility and OS
  // handlers ignore it, since serve measures every successful result anyway.
  core::Task<Result> (TechniqueBroker::*serve)(ClientValue params, std::size_t room);
};

// The entry lives in a static table, so the pointer stays good across the suspensions in serve. An
// unknown name gives null, which callers have to check.
const TechniqueBroker::Method *TechniqueBroker::findMethod(std::string_view method) {
  static const Method methods[] = {
      {"technique.input", ClientTechnique::inputInjection, &TechniqueBroker::serveInput},
      {"technique.accessibility", ClientTechnique::accessibilityAutomation, &TechniqueBroker::serveAccessibility},
      {"technique.os", ClientTechnique::osAPIs, &TechniqueBroker::serveOS},
      {"technique.cli", ClientTechnique::cli, &TechniqueBroker::serveCLI},
      {"technique.url", ClientTechnique::URLs, &TechniqueBroker::serveURL},
      {"technique.endpoint", ClientTechnique::localServers, &TechniqueBroker::serveEndpoint},
      {"technique.storage", ClientTechnique::storageInspection, &TechniqueBroker::serveStorage},
      {"technique.hooks", ClientTechnique::customHooks, &TechniqueBroker::serveHooks},
  };
  for (const auto &entry : methods)
    if (entry.name == method)
      return &entry;
  return nullptr;
}

// Tells only which technique a method belongs to; whether this broker allows it is decided in
// serve.
std::optional<ClientTechnique> TechniqueBroker::technique(std::string_view method) {
  const Method *entry = findMethod(method);
  if (!entry)
    return std::nullopt;
  return entry->technique;
}

// ---- Construction -----------------------------------------------------------

std::shared_ptr<TechniqueBroker> TechniqueBroker::make(TechniquePrimitives primitives,
                                                       std::set<ClientTechnique> allowedTechniques, Observer observer,
                                                       std::unique_ptr<automation::KeepAwakeService> keepAwake,
                                                       std::filesystem::path hookRoot,
                                                       TechniqueBrokerDependencies dependencies) {
  // Shared ownership starts here, and handle depends on it: shared_from_this throws when no
  // shared_ptr owns the object.
  return std::shared_ptr<TechniqueBroker>(new TechniqueBroker(std::move(primitives), std::move(allowedTechniques),
                                                              std::move(observer), std::move(keepAwake),
                                                              std::move(hookRoot), std::move(dependencies)));
}

// A null keepAwake or hookEventBytes asks for the default, built from the dependencies or the
// host's settings. Moving the primitives moves only pointers, so the injector's raw pointer to the
// audio service still points at the object that audio_ now owns.
TechniqueBroker::TechniqueBroker(TechniquePrimitives primitives, std::set<ClientTechnique> allowedTechniques,
                                 Observer observer, std::unique_ptr<automation::KeepAwakeService> keepAwake,
                                 std::filesystem::path hookRoot, TechniqueBrokerDependencies dependencies)
    : input_(std::move(primitives.input)), accessibility_(std::move(primitives.accessibility)),
      applications_(std::move(primitives.applications)), links_(std::move(primitives.links)),
      commands_(std::move(primitives.commands)), audio_(std::move(primitives.audio)),
      keepAwake_(keepAwake ? std::move(keepAwake)
                           : std::make_unique<automation::KeepAwakeService>(dependencies.power, dependencies.main,
                                                                            dependencies.keepAwakeRefusals)),
      hookRoot_(std::move(hookRoot)), allowedTechniques_(std::move(allowedTechniques)), observer_(std::move(observer)),
      main_(dependencies.main), work_(dependencies.work), makeQueue_(dependencies.makeQueue),
      pasteboard_(dependencies.pasteboard),
      protectedRoots_(std::move(dependencies.protectedRoots)), clock_(std::move(dependencies.clock)),
      hookEventBytes_(dependencies.hookEventBytes
                          ? std::move(dependencies.hookEventBytes)
                          : HookEventBytes::make(HookEventBytes::brokerBound, HookEventBytes::host())) {}

TechniqueBroker::~TechniqueBroker() {
  // With no inboxes there is nothing to hand over, and the work executor is left alone.
  if (hookInboxes_.empty())
    return;
  // Stopping an inbox waits for its queue, which the main executor never
  // does; the folders stay.
  auto inboxes = std::make_shared<std::vector<std::unique_ptr<automation::HookInbox>>>();
  // Only the inboxes leave the map; the rest of each entry is destroyed with the broker.
  for (auto &[id, entry] : hookInboxes_)
    inboxes->push_back(std::move(entry.inbox));
  // The task holds the vector and nothing of the broker, which is gone by the time it runs.
  // Clearing the vector there destroys the inboxes on the work executor.
  work_.post([inboxes] { inboxes->clear(); });
}

// Wires the platform services into the objects the broker owns. The platform services themselves
// are only borrowed, so they have to outlive the primitives.
TechniquePrimitives makeTechniquePrimitives(const TechniquePlatformServices &services,
                                            const core::QueueFactory &makeQueue) {
  // The lambda below captures through this reference and so refers to the service itself, not to
  // this function's local name. It stays valid after the return for as long as the service lives.
  platform::AccessibilityService &accessibility = services.accessibility;
  TechniquePrimitives primitives;
  // Audio is made first because the injector is given a raw pointer to it.
  primitives.audio = std::make_unique<automation::SystemAudioService>(services.audio);
  // Trust is passed as a function and not as a value, so the injector can ask for the current
  // state instead of one fixed at startup.
  primitives.input = std::make_unique<automation::InputInjector>(
      services.input, [&accessibility] { return accessibility.isProcessTrusted(); }, automation::InputInjector::KeyPoster{},
      services.mediaKeys, primitives.audio.get());
  primitives.accessibility = std::make_unique<automation::AccessibilityAutomation>(accessibility);
  primitives.applications = std::make_unique<automation::ApplicationActivator>(services.workspace);
  primitives.links =
      std::make_unique<automation::DeepLinkOpener>(platform::workspaceURLOpener(services.workspace));
  primitives.commands = std::make_unique<automation::CommandRunner>(makeQueue);
  return primitives;
}

// The only failure comes from the private temporary folder, which is needed as the parent of the
// hook folder. It is returned before any primitive is built.
core::Expected<std::shared_ptr<TechniqueBroker>, platform::FileError>
TechniqueBroker::makeDefault(TechniquePlatformServices services, core::Executor &main, core::Executor &work) {
  auto temporary = platform::privateTemporaryDirectory();
  if (!temporary)
    return core::Unexpected(std::move(temporary).error());
  TechniqueBrokerDependencies dependencies(main, work, services.pasteboard, services.power);
  dependencies.keepAwakeRefusals = services.keepAwakeRefusals;
  // The default broker allows every technique and has no observer, and the null keepAwake makes
  // the constructor build its own.
  return make(makeTechniquePrimitives(services),
              std::set<ClientTechnique>(domain::allClientTechniques.begin(), domain::allClientTechniques.end()), {},
              nullptr, *temporary / std::string(defaultHookFolderName), std::move(dependencies));
}

// ---- The entry --------------------------------------------------------------

core::Task<Result> TechniqueBroker::handle(std::string method, std::optional<ClientValue> params,
                                           automation::AutomationContext context, std::size_t maximumResultBytes) {
  // Hands the work to a static coroutine together with a shared_ptr to this broker, so the caller
  // may drop its own reference while the request runs.
  return serve(shared_from_this(), std::move(method), std::move(params), std::move(context), maximumResultBytes);
}

// All parameters are taken by value and therefore live in the coroutine's frame. self is what
// keeps this broker, and the services the handlers use, alive over each suspension.
core::Task<Result> TechniqueBroker::serve(std::shared_ptr<TechniqueBroker> self, std::string method,
                                          std::optional<ClientValue> params, automation::AutomationContext context,
                                          std::size_t maximumResultBytes) {
  // From here the lookup, the observer and the start of the handler run on the main executor,
  // whichever thread the caller was on.
  co_await core::resumeOn(self->main_);
  // Admission comes first: a refused request is not observed and its params
  // are never read.
  const Method *entry = findMethod(method);
  // An unknown method and a technique outside the allowed set get the same failure and text, so
  // the caller cannot tell them apart.
  if (!entry || !self->allowedTechniques_.contains(entry->technique))
    co_return automationFailure(AutomationFailure::permissionDenied, std::string(undeclaredTechniqueText));
  // It is told before the handler runs, so it also hears of requests that fail later, for example
  // on bad params.
  if (self->observer_)
    self->observer_(entry->technique, context);
  // Absent and null params both become an empty object, so handlers deal with missing fields and
  // never with a missing request.
  ClientValue value = params && !params->isNull() ? std::move(*params) : ClientValue::object({});
  // There are two layers here: the outer one is empty when the handler's task ended without a
  // result, and the inner one is the handler's own success or failure.
  auto served = co_await ((*self).*(entry->serve))(std::move(value), maximumResultBytes);
  if (!served)
    co_return automationFailure(AutomationFailure::cancelled, "The technique request ended without an answer");
  Result result = std::move(*served);
  // Failures pass unmeasured. The check comes after the operation has run, so an oversized reply
  // turns into a failure while whatever the operation changed stays changed.
  if (result) {
    if (auto fits = fitsOneMessage(*result, maximumResultBytes, resultTooLargeText); !fits)
      co_return core::Unexpected(std::move(fits).error());
  }
  co_return result;
}

// ---- "technique.input" ------------------------------------------------------

struct TechniqueBroker::InputOperation {
  std::string_view name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  automation::AutomationResult<void> (*run)(automation::InputInjector &input, const InputTechniqueRequest &request,
                                            const automation::AutomationTarget &target);
};

// Decodes the request, picks the target and runs the first entry with a matching name. The
// injector's result becomes the acknowledgement, so its failures reach the client through that one
// step.
core::Task<Result> TechniqueBroker::serveInput(ClientValue params, std::size_t) {
  auto request = readTechniqueRequest<InputTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  // Absent values are ones the injector refuses with its own texts: no
  // strokes, a destination that is not a number, media key -1.
  static constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
  // notANumber is a static constant, which lets the lambdas use it without a capture and so
  // convert to the table's function pointers.
  static const InputOperation operations[] = {
      {"keys",
       [](automation::InputInjector &input, const InputTechniqueRequest &r, const automation::AutomationTarget &to) {
         // Missing strokes become an empty list, not a failure at this point.
         return input.postKeys(r.strokes.value_or(std::vector<automation::InjectedKeyStroke>{}), to);
       }},
      {"pointer.move",
       [](automation::InputInjector &input, const InputTechniqueRequest &r, const automation::AutomationTarget &to) {
         // The coordinates are filled in one by one: if only x is sent, y is still not a number
         // and the request cannot turn into a move to the edge at 0.
         return input.movePointer(r.x.value_or(notANumber), r.y.value_or(notANumber), to);
       }},
      {"pointer.click", [](automation::InputInjector &input, const InputTechniqueRequest &r,
                           const automation::AutomationTarget &to) { return input.click(r.button.value_or(0), to); }},
      {"scroll",
       [](automation::InputInjector &input, const InputTechniqueRequest &r, const automation::AutomationTarget &to) {
         // Here a missing axis does mean 0, so a request may scroll in one direction by naming
         // only that amount.
         return input.scroll(r.horizontal.value_or(0), r.vertical.value_or(0), to);
       }},
      {"mediaKey", [](automation::InputInjector &input, const InputTechniqueRequest &r,
                      const automation::AutomationTarget &) { return input.postMediaKey(r.mediaKey.value_or(-1)); }},
  };
  // Only an absent operation means "keys"; an empty name matches no entry and ends as unsupported.
  const std::string operation = request->operation.value_or("keys");
  // With a process ID the events are meant for that process, otherwise for the whole desktop. The
  // media key entry takes no notice of the target.
  const auto target = request->processIdentifier ? automation::AutomationTarget::process(*request->processIdentifier)
                                                 : automation::AutomationTarget::global();
  for (const auto &entry : operations)
    if (entry.name == operation)
      co_return acknowledged(entry.run(*input_, *request, target));
  co_return automationFailure(AutomationFailure::unsupported, "Unsupported input operation");
}

// ---- "technique.accessibility" ----------------------------------------------

struct TechniqueBroker::AccessibilityOperation {
  std::string_view name;
  // These operations return their result directly and not as a task, so none of them can suspend.
  Result (TechniqueBroker::*run)(const AccessibilityTechniqueRequest &request);
};

// There is no co_await in here, so once an operation starts on the main executor it finishes
// before another request gets its turn there.
core::Task<Result> TechniqueBroker::serveAccessibility(ClientValue params, std::size_t) {
  auto request = readTechniqueRequest<AccessibilityTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  static const AccessibilityOperation operations[] = {
      {"snapshot", &TechniqueBroker::snapshot},
      {"action", &TechniqueBroker::performAction},
      {"set", &TechniqueBroker::setAttribute},
      {"clear", &TechniqueBroker::clearHandles},
  };
  for (const auto &entry : operations)
    if (entry.name == request->operation)
      co_return (this->*entry.run)(*request);
  co_return automationFailure(AutomationFailure::unsupported, "Unsupported Accessibility operation");
}

// The process ID is the one required field, as no default would make sense for it. Depth, visits
// and attributes each fall back on their own, so a request may set just one of them.
Result TechniqueBroker::snapshot(const AccessibilityTechniqueRequest &request) {
  if (!request.processIdentifier)
    return automationFailure(AutomationFailure::invalidRequest, "An Accessibility process ID is required");
  // The request's value is taken field by field: a depth of 3 with nothing else gives depth 3,
  // 1000 visits and the seven default attributes.
  auto taken = accessibility_->snapshot(*request.processIdentifier, request.maximumDepth.value_or(defaultSnapshotDepth),
                                        request.maximumVisited.value_or(defaultSnapshotVisits),
                                        request.attributes.value_or(defaultSnapshotAttributes()));
  if (!taken)
    return core::Unexpected(std::move(taken).error());
  return encoded(*taken);
}

Result TechniqueBroker::performAction(const AccessibilityTechniqueRequest &request) {
  // A handle that is not a UUID's text was never handed out: refused here,
  // unlike a well-formed one the service no longer knows.
  auto handle = request.handle ? core::Uuid::parse(*request.handle) : std::nullopt;
  // A missing handle, unparsable handle text and a missing action name all end in this one
  // failure, before the service is called.
  if (!handle || !request.name)
    return automationFailure(AutomationFailure::invalidRequest, "An Accessibility handle and action are required");
  return acknowledged(accessibility_->perform(*request.name, *handle));
}

// Follows the handle rule of performAction and also needs a value. All three are checked before
// the service is called, so an incomplete request changes nothing.
Result TechniqueBroker::setAttribute(const AccessibilityTechniqueRequest &request) {
  auto handle = request.handle ? core::Uuid::parse(*request.handle) : std::nullopt;
  if (!handle || !request.name || !request.value)
    return automationFailure(AutomationFailure::invalidRequest,
                             "An Accessibility handle, attribute, and value are required");
  return acknowledged(accessibility_->setAttribute(*request.name, *request.value, *handle));
}

// The service reports no outcome here, so the answer is true even when there was nothing to clear.
Result TechniqueBroker::clearHandles(const AccessibilityTechniqueRequest &) {
  accessibility_->clearHandles();
  return ClientValue::boolean(true);
}

// ---- "technique.os" ---------------------------------------------------------

struct TechniqueBroker::OSOperation {
  std::string_view name;
  // Operations are tasks because activation and keep-awake wait for an answer from the system. The
  // request is passed by value, so it lives in the operation's own frame during that wait.
  core::Task<Result> (TechniqueBroker::*run)(OSTechniqueRequest request);
};

// Works like the other two dispatchers, except that it awaits the chosen operation.
core::Task<Result> TechniqueBroker::serveOS(ClientValue params, std::size_t) {
  auto request = readTechniqueRequest<OSTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  static const OSOperation operations[] = {
      {"application.activate", &TechniqueBroker::activateApplication},
      {"application.running", &TechniqueBroker::runningApplications},
      {"pasteboard.replace", &TechniqueBroker::replacePasteboard},
      {"pasteboard.restore", &TechniqueBroker::restorePasteboard},
      {"audio.state", &TechniqueBroker::audioState},
      {"audio.volume", &TechniqueBroker::setVolume},
      {"audio.mute", &TechniqueBroker::setMute},
      {"keepAwake.enable", &TechniqueBroker::enableKeepAwake},
      {"keepAwake.disable", &TechniqueBroker::disableKeepAwake},
  };
  for (const auto &entry : operations) {
    if (entry.name == request->operation) {
      // The request is moved away here, which is fine because both ways on from this point return.
      // The text after the loop reads the operation name only if no entry matched and nothing was
      // moved.
      auto done = co_await (this->*entry.run)(std::move(*request));
      if (!done)
        co_return automationFailure(AutomationFailure::cancelled, "The technique request ended without an answer");
      co_return std::move(*done);
    }
  }
  co_return automationFailure(AutomationFailure::unsupported, "Unsupported OS operation " + request->operation);
}

// Turns the activator's callback into an awaited result, so the coroutine reads top to bottom
// while the main executor stays free.
core::Task<Result> TechniqueBroker::activateApplication(OSTechniqueRequest request) {
  if (!request.bundleIdentifier)
    co_return automationFailure(AutomationFailure::invalidRequest, "An application bundle ID is required");
  using Activation = automation::AutomationResult<automation::ActivatedApplication>;
  // Suspends until the system answers; other requests are served meanwhile.
  std::function<void(std::function<void(Activation)>)> begin =
      [applications = applications_.get(), identifier = *request.bundleIdentifier](
          std::function<void(Activation)> done) { applications->activate(identifier, std::move(done)); };
  // The callback function holds a raw pointer to the activator and its own copy of the bundle ID.
  // The pointer stays good during the wait because serve's self keeps the broker, its owner,
  // alive.
  Activation activated = co_await core::awaitCallback<Activation>(std::move(begin));
  if (!activated)
    co_return core::Unexpected(std::move(activated).error());
  co_return encoded(*activated);
}

// Serves two questions: without a bundle ID it lists the running applications, with one it returns
// that application. One that is not running gives a successful null, so clients should not expect
// a failure.
core::Task<Result> TechniqueBroker::runningApplications(OSTechniqueRequest request) {
  if (!request.bundleIdentifier)
    co_return encoded(applications_->runningApplications());
  auto running = applications_->runningApplication(*request.bundleIdentifier);
  if (!running)
    co_return ClientValue::null();
  co_return encoded(*running);
}

// Saves the current contents, writes the text and keeps the saved contents under a new ID until
// restorePasteboard is called with it. Empty text is accepted; only absent text is refused.
core::Task<Result> TechniqueBroker::replacePasteboard(OSTechniqueRequest request) {
  if (!request.text)
    co_return automationFailure(AutomationFailure::invalidRequest, "Pasteboard text is required");
  // Each open transaction holds on to saved contents, so their number is bounded. The check
  // precedes the capture and the write, which leaves the pasteboard untouched when the request is
  // refused.
  if (pasteboardTransactions_.size() >= maximumPasteboardTransactions)
    co_return automationFailure(AutomationFailure::invalidRequest, "Too many pasteboard transactions are open");
  // The capture has to come before the write; afterwards it would save the adapter's text in place
  // of the user's contents.
  auto transaction = automation::PasteboardTransaction::capture(pasteboard_);
  const automation::PasteboardWrite written = transaction.writeText(*request.text);
  if (!written.textSet) {
    // The write cleared the user's contents: they go back at once, and the
    // adapter is not told its text is there to paste.
    transaction.restore(written.changeCount);
    co_return automationFailure(AutomationFailure::ioFailure, "The pasteboard text could not be written");
  }
  // The random ID is the only way back to this transaction. The change count goes out as a double,
  // which is exact for whole numbers up to 2 to the 53rd.
  std::string id = core::Uuid::random().string();
  pasteboardTransactions_.insert_or_assign(id, std::move(transaction));
  co_return ClientValue::object({{"transactionID", ClientValue::string(std::move(id))},
                                 {"changeCount", ClientValue::number(static_cast<double>(written.changeCount))}});
}

// Gives back what replacePasteboard saved. An ID works once, so a second restore with it gets the
// expired answer.
core::Task<Result> TechniqueBroker::restorePasteboard(OSTechniqueRequest request) {
  // A request without an ID is treated like one with an unknown ID: both end at end() and share
  // the failure below.
  auto found =
      request.transactionID ? pasteboardTransactions_.find(*request.transactionID) : pasteboardTransactions_.end();
  if (found == pasteboardTransactions_.end())
    co_return automationFailure(AutomationFailure::targetUnavailable, "The pasteboard transaction has expired");
  // Forgotten whether or not anything is written back: a changed pasteboard
  // belongs to whoever changed it.
  automation::PasteboardTransaction transaction = std::move(found->second);
  // The transaction was moved out first because erase destroys the map's element.
  pasteboardTransactions_.erase(found);
  // The client's expected count, possibly absent, goes to the transaction, which decides about
  // writing. The reply is true either way and does not say whether the contents were put back.
  transaction.restore(request.expectedChangeCount);
  co_return ClientValue::boolean(true);
}

core::Task<Result> TechniqueBroker::audioState(OSTechniqueRequest) { co_return encoded(audio_->state()); }

// An absent number becomes not-a-number instead of 0, so a request that forgot the volume cannot
// be taken for one that asks for silence.
core::Task<Result> TechniqueBroker::setVolume(OSTechniqueRequest request) {
  co_return acknowledged(audio_->setVolume(request.number.value_or(std::numeric_limits<double>::quiet_NaN())));
}

// A bool has no spare value to stand for "absent", so the missing flag is refused here and not
// left to the service.
core::Task<Result> TechniqueBroker::setMute(OSTechniqueRequest request) {
  if (!request.flag)
    co_return automationFailure(AutomationFailure::invalidRequest, "A mute value is required");
  co_return acknowledged(audio_->setMuted(*request.flag));
}

core::Task<Result> TechniqueBroker::enableKeepAwake(OSTechniqueRequest request) {
  // Answered once the desktop's power service has answered.
  auto enabled = co_await keepAwake_->enable(request.seconds.value_or(0));
  if (!enabled)
    co_return automationFailure(AutomationFailure::creationFailed,
                                std::string(automation::KeepAwakeService::refusedText) +
                                    ": the power service went away without an answer");
  co_return acknowledged(*enabled);
}

// Needs nothing from the request and has no outcome to report, so it answers true whether or not
// keep-awake was on.
core::Task<Result> TechniqueBroker::disableKeepAwake(OSTechniqueRequest) {
  keepAwake_->disable();
  co_return ClientValue::boolean(true);
}

} // namespace vesk::adapters
