// "technique.hooks": inboxes that other tools' hook commands drop events
// into, drained by the adapter. The registry lives on the main executor;
// each inbox takes its event files on its own queue, and starting,
// stopping and deleting an inbox run on the work queue. What the host holds
// of the events is bounded in bytes (HookEventBytes: per broker and across
// brokers, counted before a file is read) and in count (100 waiting per
// inbox).

#include "adapters/TechniqueBroker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "adapters/AdapterLimits.h"
#include "adapters/TechniqueResults.h"
#include "automation/ChildProcess.h"
#include "core/Uuid.h"

namespace vesk::adapters {

namespace {

using automation::AutomationFailure;
using automation::AutomationResult;
using automation::automationFailure;
using domain::ClientValue;

constexpr std::int64_t defaultHookEventBytes = 1'048'576;
constexpr std::int64_t defaultDrainedEvents = 100;
constexpr const char *missingInboxText = "The hook inbox does not exist";

// The room a reply to a request whose id is a UUID's text leaves for its
// result: {"id":"<36 characters>","result":} around it.
constexpr std::size_t uuidReplyRoom =
    AdapterLimits::maximumMessageBytes - std::string_view(R"({"id":"","result":})").size() - 36;
// The most bytes whose Base64 text fits that room as a one-event drain,
// ["..."]. An event that could never be drained alone stays in the folder,
// where it is not lost, rather than in the queue, where it would block every
// drain after it.
constexpr std::int64_t oneEventReadLimit = (uuidReplyRoom - 4) / 4 * 3;
// Folders an adapter nests inside an inbox deeper than this stay on disk:
// each level holds a descriptor while the inbox is deleted.
constexpr int maximumHookFolderDepth = 16;

// Takes one event file on its inbox's queue: counts its bytes, reads it,
// deletes it and hands it to `deliver`; or leaves it in the folder,
// refused (unreadable, not the script's, over `limit`, too large for any
// reply) or until there is room for it.
automation::HookIntake takeHookEventFile(const automation::HookEventFile &file, std::int64_t limit,
                                         const std::shared_ptr<HookEventBytes> &count,
                                         const std::function<void(core::Data, HookEventBytes::Held)> &deliver) {
  using automation::HookIntake;
  if (limit < 1)
    return HookIntake::refused;
  // Only what the script makes: a regular file of this user with no other
  // name, so that a hard link to another file is never handed out. Its size
  // decides before a byte is read: over the limit, or more than a reply's
  // room as Base64 even before escaping, it could never be drained.
  static const uid_t user = ::geteuid();
  auto acceptable = [&](const struct stat &info) {
    return S_ISREG(info.st_mode) && info.st_uid == user && info.st_nlink == 1 && info.st_size >= 0 &&
           info.st_size <= limit && count->couldHold(static_cast<std::size_t>(info.st_size));
  };
  // A file refused by what its name shows costs one look; what is read is
  // checked again as opened.
  struct stat info {};
  if (::fstatat(file.folder, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !acceptable(info))
    return HookIntake::refused;
  // By its name in the folder the inbox holds, never by a path through a
  // folder the adapter could have swapped for a link.
  platform::UniqueFd fd = file.open();
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !acceptable(info))
    return HookIntake::refused;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Counted before it is read: without room, it stays where it is.
  auto held = HookEventBytes::take(count, size, file.resume);
  if (!held)
    return HookIntake::waitForRoom;
  // The size counted bounds the read: a file that grew since is refused.
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return HookIntake::refused;
    if (got == 0)
      break;
    total += static_cast<std::size_t>(got);
    if (total > size)
      return HookIntake::refused;
  }
  bytes.resize(total);
  held->shrink(total);
  core::Data event(std::move(bytes));
  if (wireStringLength(core::base64Encode(event.view())) + 2 > uuidReplyRoom)
    return HookIntake::refused;
  // A file that cannot be deleted would be handed over again at every
  // listing.
  if (!file.remove())
    return HookIntake::refused;
  deliver(std::move(event), std::move(*held));
  return HookIntake::taken;
}

// Deletes `name` inside the folder `parent` without following a link: a
// link goes, never what it points to.
void removeHookEntry(int parent, const char *name, int depth) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  DIR *folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return;
  }
  if (depth < maximumHookFolderDepth) {
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(folder)) {
      std::string_view entryName(entry->d_name);
      if (entryName != "." && entryName != "..")
        names.emplace_back(entryName);
    }
    for (const auto &entryName : names)
      removeHookEntry(::dirfd(folder), entryName.c_str(), depth + 1);
  }
  ::closedir(folder);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// A tool running the script as the folder goes can make its file again
// after it was deleted (the shell opens the temporary file mktemp made),
// which leaves the folder not empty: it is walked again, a few times at
// most.
void removeHookFolder(const std::filesystem::path &root, const std::string &id) {
  automation::UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid())
    return;
  struct stat status{};
  for (int walk = 0; walk < 3 && ::fstatat(parent.get(), id.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; ++walk)
    removeHookEntry(parent.get(), id.c_str(), 0);
}

TechniqueResult answeredHookRequest(core::TaskResult<TechniqueResult> done) {
  if (!done)
    return automationFailure(AutomationFailure::cancelled, "The technique request ended without an answer");
  return std::move(*done);
}

} // namespace

core::Task<TechniqueBroker::Result> TechniqueBroker::serveHooks(ClientValue params, std::size_t room) {
  auto request = readTechniqueRequest<HookTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  if (request->operation == "drain")
    co_return drainHookInbox(*request, room);
  if (request->operation == "create") {
    auto created = co_await createHookInbox(std::move(*request));
    co_return answeredHookRequest(std::move(created));
  }
  if (request->operation == "stop") {
    auto stopped = co_await stopHookInbox(std::move(*request));
    co_return answeredHookRequest(std::move(stopped));
  }
  co_return automationFailure(AutomationFailure::unsupported, "Unsupported hook operation");
}

core::Task<TechniqueBroker::Result> TechniqueBroker::createHookInbox(HookTechniqueRequest request) {
  if (hookInboxes_.size() + hookInboxesStarting_ >= maximumHookInboxes)
    co_return automationFailure(AutomationFailure::invalidRequest, "Too many hook inboxes are open");
  const std::string id = core::Uuid::random().string();
  const std::int64_t limit = std::min(request.maximumBytes.value_or(defaultHookEventBytes), oneEventReadLimit);
  // On the inbox's queue; the bytes cross to the main executor, and only
  // there is the broker looked at.
  automation::HookInbox::Handler handler = [weak = weak_from_this(), &main = main_, id, limit,
                                            count = hookEventBytes_](const automation::HookEventFile &file) {
    return takeHookEventFile(file, limit, count, [&main, &weak, &id](core::Data bytes, HookEventBytes::Held held) {
      // Still counted on its way: the room is given back wherever it goes.
      auto event = std::make_shared<HookEvent>(HookEvent{std::move(bytes), std::move(held)});
      main.post([weak, id, event] {
        if (auto self = weak.lock())
          self->receiveHookEvent(id, std::move(*event));
      });
    });
  };
  auto inbox = std::make_shared<std::unique_ptr<automation::HookInbox>>(
      std::make_unique<automation::HookInbox>(hookRoot_ / id, std::move(handler), makeQueue_));

  using Started = AutomationResult<void>;
  std::optional<Started> started;
  {
    // Counted until the start is over, also when the request ends first.
    ++hookInboxesStarting_;
    std::unique_ptr<std::size_t, void (*)(std::size_t *)> starting(&hookInboxesStarting_,
                                                                   [](std::size_t *count) { --*count; });
    // Starting makes the folder and the script and waits for the first scan.
    std::function<void(std::function<void(Started)>)> begin = [&work = work_,
                                                               inbox](std::function<void(Started)> done) {
      work.post([inbox, done = std::move(done)] { done((*inbox)->start()); });
    };
    started = co_await core::awaitCallback<Started>(std::move(begin));
  }
  if (!*started) {
    // Not registered; a folder already made stays.
    work_.post([inbox] { inbox->reset(); });
    co_return core::Unexpected(std::move(*started).error());
  }
  std::string commandPath = (*inbox)->commandURL().string();
  hookInboxes_.emplace(id, HookInboxEntry{std::move(*inbox), {}});
  co_return ClientValue::object(
      {{"inboxID", ClientValue::string(id)}, {"commandPath", ClientValue::string(std::move(commandPath))}});
}

TechniqueBroker::Result TechniqueBroker::drainHookInbox(const HookTechniqueRequest &request, std::size_t room) {
  auto found = request.inboxID ? hookInboxes_.find(*request.inboxID) : hookInboxes_.end();
  if (found == hookInboxes_.end())
    return automationFailure(AutomationFailure::targetUnavailable, missingInboxText);
  const auto limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(request.maximumEvents.value_or(defaultDrainedEvents), 1,
                                                        static_cast<std::int64_t>(maximumWaitingHookEvents)));
  std::deque<HookEvent> &events = found->second.events;
  // The oldest events that fit the reply together: an event is removed only
  // once it is in a reply that can be sent.
  ClientValue::Array drained;
  std::size_t length = 2;
  for (const auto &event : events) {
    if (drained.size() == limit)
      break;
    std::string text = core::base64Encode(event.bytes.view());
    const std::size_t cost = wireStringLength(text) + (drained.empty() ? 0 : 1);
    if (length + cost > room)
      break;
    length += cost;
    drained.push_back(ClientValue::string(std::move(text)));
  }
  const std::size_t count = drained.size();
  ClientValue result = ClientValue::array(std::move(drained));
  // The oldest event alone does not fit this reply (an id longer than a
  // UUID's leaves less room): it waits for a drain that leaves room.
  if ((count == 0 && !events.empty()))
    return automationFailure(AutomationFailure::outputLimitExceeded, std::string(resultTooLargeText));
  if (auto fits = fitsOneMessage(result, room, resultTooLargeText); !fits)
    return core::Unexpected(std::move(fits).error());
  // Their room is given back here, which resumes an inbox that waits for
  // it (this broker's, or another's waiting for room across brokers).
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
  return result;
}

core::Task<TechniqueBroker::Result> TechniqueBroker::stopHookInbox(HookTechniqueRequest request) {
  auto found = request.inboxID ? hookInboxes_.find(*request.inboxID) : hookInboxes_.end();
  if (found == hookInboxes_.end())
    co_return automationFailure(AutomationFailure::targetUnavailable, missingInboxText);
  // Its waiting events go with it; one still on its way is dropped when it
  // arrives.
  std::shared_ptr<automation::HookInbox> inbox(std::move(found->second.inbox));
  const std::string id = found->first;
  hookInboxes_.erase(found);
  std::function<void(std::function<void(bool)>)> begin = [&work = work_, inbox = std::move(inbox), root = hookRoot_,
                                                          id](std::function<void(bool)> done) mutable {
    work.post([inbox = std::move(inbox), root, id, done = std::move(done)]() mutable {
      inbox->stop();
      inbox.reset();
      // A failed delete is no failure of the request.
      removeHookFolder(root, id);
      done(true);
    });
  };
  (void)co_await core::awaitCallback<bool>(std::move(begin));
  co_return ClientValue::boolean(true);
}

void TechniqueBroker::receiveHookEvent(const std::string &id, HookEvent event) {
  ++hookEventsReceived_;
  auto found = hookInboxes_.find(id);
  // Past 100 waiting, or for an inbox stopped meanwhile, the event is
  // dropped, and its room given back.
  if (found == hookInboxes_.end() || found->second.events.size() >= maximumWaitingHookEvents)
    return;
  found->second.events.push_back(std::move(event));
}

} // namespace vesk::adapters
