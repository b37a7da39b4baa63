#include "automation/HookInbox.h"

#include <cerrno>
#include <dirent.h>
#include <future>
#include <sys/stat.h>

#include "automation/FileWatch.h"
#include "automation/ShellQuoting.h"
#include "core/EventLoop.h"
#include "platform/files/Files.h"

namespace vesk::automation {

namespace {

core::Unexpected<AutomationError> passedOn(const platform::FileError &error) {
  if (error.errorNumber != 0)
    return core::Unexpected(AutomationError(systemFailure(error.errorNumber).kind,
                                            error.detail, error.errorNumber));
  return core::Unexpected(AutomationError(AutomationFailure::ioFailure, error.message()));
}

} // namespace

HookInbox::HookInbox(std::filesystem::path root, Handler handler)
    : root_(std::move(root)), command_(root_ / "receive.sh"), handler_(std::move(handler)),
      queue_(std::make_unique<core::SerialQueue>("com.tarnel.vesknimbo.automation.hooks")) {}

HookInbox::~HookInbox() { stop(); }

std::string HookInbox::scriptText(const std::filesystem::path &root) {
  return "#!/bin/sh\n"
         "umask 077\n"
         "root=" + shellSingleQuoted(root.string()) + "\n"
         "tmp=$(/usr/bin/mktemp \"$root/.event.XXXXXX\") || exit 0\n"
         "/bin/cat > \"$tmp\" || { /bin/rm -f \"$tmp\"; exit 0; }\n"
         "/bin/mv \"$tmp\" \"$root/event.$$.${tmp##*.}.json\" >/dev/null 2>&1 || true";
}

bool HookInbox::isEventFileName(std::string_view name) {
  return name.starts_with("event.") && name.ends_with(".json");
}

AutomationResult<void> HookInbox::start() {
  if (auto made = platform::createPrivateDirectories(root_); !made)
    return passedOn(made.error());
  if (auto written = platform::writeFileAtomically(command_, scriptText(root_), 0700); !written)
    return passedOn(written.error());
  if (::chmod(command_.c_str(), 0700) != 0)
    return core::Unexpected(systemFailure(errno, command_.string()));

  auto watch = openWatch(root_, folderEntryEvents, 0);
  if (!watch)
    return automationFailure(AutomationFailure::ioFailure, "The hook inbox could not be watched");
  stop();
  watch_ = std::make_unique<FileWatch>(*queue_);
  watch_->begin(std::move(*watch), [this] { scan(); });
  deliverEventFiles();
  return {};
}

void HookInbox::stop() {
  if (watch_)
    watch_->end();
  watch_.reset();
}

void HookInbox::deliverEventFiles() {
  if (queue_->isCurrent())
    return scan();
  std::promise<void> done;
  auto scanned = done.get_future();
  queue_->post([this, &done] {
    scan();
    done.set_value();
  });
  scanned.wait();
}

void HookInbox::scan() {
  DIR *folder = ::opendir(root_.c_str());
  if (!folder)
    return; // nothing to report, and nothing to raise
  std::vector<std::filesystem::path> events;
  while (const dirent *entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (isEventFileName(name))
      events.push_back(root_ / std::string(name));
  }
  ::closedir(folder);
  for (const auto &event : events)
    handler_(event);
}

} // namespace vesk::automation
