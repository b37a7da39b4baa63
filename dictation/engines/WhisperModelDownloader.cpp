/*
 * Downloads a model over HTTPS on a thread of its own and puts it under its final name only when
 * its size is exactly right. start creates a Transfer whose thread receives into a private
 * temporary file and posts progress and the outcome to the main executor, where deliverProgress
 * spaces out the reports and transferEnded settles the result. The downloader's own members belong
 * to the main executor; the thread shares just the stop flag and the progress fields behind the
 * mutex. A stopped transfer waits in retired_ until its thread can be joined.
 */
#include "dictation/engines/WhisperModelDownloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/Threads.h"
#include "core/URLReader.h"
#include "core/Uuid.h"
#include "platform/paths/Paths.h"

namespace vesk::dictation {

namespace {

constexpr std::string_view temporaryPrefix = "whisper-download-";

platform::FileError systemFileError(const std::string &what, int number) {
  return platform::FileError(platform::FileFailure::ioFailure, what + ": " + core::systemErrorText(number), number);
}

// A file of ours, made exclusively and private, in `folder`.
core::Expected<std::pair<std::filesystem::path, int>, platform::FileError>
createExclusiveFile(const std::filesystem::path &folder) {
  // The random name together with O_EXCL means an existing file is never opened or overwritten. On
  // success the caller owns the descriptor and must close it and remove or rename the file.
  auto path = folder / (std::string(temporaryPrefix) + core::Uuid::random().string());
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return core::Unexpected(systemFileError(path.string(), errno));
  return std::make_pair(std::move(path), fd);
}

// A write may take fewer bytes than offered, so the rest is offered again. On false, errno still
// holds the reason, which the callers read.
bool writeAll(int fd, const char *bytes, std::size_t count) {
  while (count > 0) {
    auto written = ::write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// Moves `received` over `destination`: a rename, or across file systems a
// private copy beside the destination renamed over it.
core::Expected<void, platform::FileError> moveIntoPlace(const std::filesystem::path &received,
                                                        const std::filesystem::path &destination) {
  if (::rename(received.c_str(), destination.c_str()) == 0)
    return {};
  // EXDEV means the two paths lie on different file systems, where rename cannot work; any other
  // failure is final.
  if (errno != EXDEV)
    return core::Unexpected(systemFileError(destination.string(), errno));
  // The copy is made in the destination's own folder so that the last step is again a rename,
  // which replaces the old file in one go; nobody sees a half-written model under the final name.
  auto beside = createExclusiveFile(destination.parent_path());
  if (!beside)
    return core::Unexpected(std::move(beside).error());
  auto [copy, out] = std::move(*beside);
  int in = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
  bool copied = in >= 0;
  char buffer[1 << 16];
  while (copied) {
    auto got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    copied = writeAll(out, buffer, static_cast<std::size_t>(got));
  }
  // Taken before the closes below, which could overwrite errno.
  int failure = copied ? 0 : errno;
  if (in >= 0)
    ::close(in);
  // A late write error can surface at close, so it counts as a failed copy. The descriptor is
  // closed in either case, but an earlier failure keeps its own reason.
  if (::close(out) != 0 && copied) {
    copied = false;
    failure = errno;
  }
  if (copied && ::rename(copy.c_str(), destination.c_str()) != 0) {
    copied = false;
    failure = errno;
  }
  if (!copied) {
    ::unlink(copy.c_str());
    return core::Unexpected(systemFileError(destination.string(), failure));
  }
  ::unlink(received.c_str());
  return {};
}

// Whether `path` is a regular file (not a link) of exactly `size` bytes.
bool isModelFile(const std::filesystem::path &path, std::uint64_t size) {
  struct stat status {};
  // lstat looks at the path itself, so a link to a model of the right size does not count as
  // installed.
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_size) == size;
}

} // namespace

// One transfer: its thread, and what it shares with the main executor.
struct WhisperModelDownloader::Transfer {
  // These four are set before the thread starts and not changed afterwards, so the thread reads
  // them without the lock.
  std::string url;
  std::filesystem::path destination;
  std::uint64_t sizeBytes = 0;
  std::optional<std::filesystem::path> trustedCertificates;
  // Set on the main executor and polled by the thread in both curl callbacks and again before the
  // file is installed.
  std::atomic<bool> stopped{false};

  // Guards the two progress fields below, which both threads change.
  std::mutex mutex;
  // The newest fraction not yet delivered, and whether a delivery is on
  // its way to the main executor.
  std::optional<double> pendingFraction;
  bool deliveryScheduled = false;

  // Must stay the last member: members are destroyed in reverse order, so the thread is joined
  // while everything it uses still exists.
  std::jthread thread;

  // The transfer's outcome: none when the model was installed, else why.
  std::optional<std::string> run(const std::function<void()> &progressed);
};

// Runs on the transfer's thread from start to end. An empty text as the outcome means the transfer
// was stopped, which transferEnded tells apart from a real failure.
std::optional<std::string> WhisperModelDownloader::Transfer::run(const std::function<void()> &progressed) {
  auto folder = platform::privateTemporaryDirectory();
  if (!folder)
    return folder.error().message();
  auto made = createExclusiveFile(*folder);
  if (!made)
    return made.error().message();
  auto [received, fd] = std::move(*made);

  // What the curl callbacks work on. They can only answer "go on" or "stop", so the reason for
  // stopping is noted here and read once curl has returned.
  struct Sink {
    Transfer *transfer;
    int fd;
    std::uint64_t written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    int writeError = 0;
    const std::function<void()> *progressed;
  } sink{this, fd, 0, false, false, 0, &progressed};

  CURL *curl = curl_easy_init();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, but only to HTTPS addresses, so a redirect cannot move the download to
  // an unencrypted one.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2, the certificate must also be issued for the host being asked, not merely be valid.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trustedCertificates)
    curl_easy_setopt(curl, CURLOPT_CAINFO, trustedCertificates->c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The plus turns the lambda into a plain function pointer, which a variadic call like this
  // needs. libcurl gives the element size as 1, so `count` is the number of bytes; returning 0 for
  // a non-empty block makes it abort.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *bytes, std::size_t, std::size_t count, void *data) {
    auto &to = *static_cast<Sink *>(data);
    if (to.transfer->stopped)
      return std::size_t{0};
    // A body longer than the model is not the model: stop at once.
    if (to.written + count > to.transfer->sizeBytes) {
      to.tooLarge = true;
      return std::size_t{0};
    }
    if (!writeAll(to.fd, bytes, count)) {
      to.writeFailed = true;
      to.writeError = errno;
      return std::size_t{0};
    }
    to.written += count;
    return count;
  });
  // libcurl leaves progress callbacks off by default, so the function set below would not be
  // called without this.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                   +[](void *data, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
                     auto &to = *static_cast<Sink *>(data);
                     if (to.transfer->stopped)
                       return 1;
                     // Without a length no fraction is known.
                     if (total >= 1) {
                       double fraction = static_cast<double>(now) / static_cast<double>(total);
                       bool changed = false;
                       {
                         // The lock is limited to this block because `progressed` takes the same
                         // mutex; calling it with the lock held would deadlock.
                         std::lock_guard lock(to.transfer->mutex);
                         changed = !to.transfer->pendingFraction || *to.transfer->pendingFraction != fraction;
                         to.transfer->pendingFraction = fraction;
                       }
                       if (changed)
                         (*to.progressed)();
                     }
                     return 0;
                   });
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  std::optional<std::string> failure;
  struct stat opened {};
  // Checked on the open descriptor, and the close result is kept too, since data that failed to
  // reach the disk may only be reported there.
  bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  int closeError = ::close(fd) == 0 ? 0 : errno;
  // The order matters: a stop, an oversized body and a failed write all make curl return an error
  // as well, so the particular cause is asked for before curl's general text. A 404 with a short
  // page completes normally for curl and is caught by the status.
  if (stopped) {
    failure = std::string();
  } else if (sink.tooLarge) {
    failure = std::string(sizeMismatchText);
  } else if (sink.writeFailed || closeError != 0) {
    failure = systemFileError(received.string(), sink.writeFailed ? sink.writeError : closeError).message();
  } else if (code != CURLE_OK) {
    // errorText starts out empty, and libcurl does not fill it for every error; the general text
    // for the code stands in then.
    failure = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
  } else if (status != 200) {
    // Reached also when the body was received without trouble, since an error page would otherwise
    // be judged as a model file.
    failure = "The model server answered with HTTP status " + std::to_string(status);
  } else if (!regular || !isModelFile(received, sizeBytes)) {
    failure = std::string(sizeMismatchText);
  } else if (auto folderMade = platform::createDirectories(destination.parent_path()); !folderMade) {
    // The folder is made only now, so a download that failed earlier leaves no empty folder
    // behind.
    failure = folderMade.error().message();
  } else if (stopped) {
    // The last look at the flag before the model is moved; a stop that comes later no longer
    // prevents the installation.
    failure = std::string();
  } else if (auto moved = moveIntoPlace(received, destination); !moved) {
    failure = moved.error().message();
  } else {
    return std::nullopt;
  }
  ::unlink(received.c_str());
  return failure;
}

WhisperModelDownloader::WhisperModelDownloader(core::Executor &main, std::filesystem::path destination, Options options)
    : main_(main), destination_(std::move(destination)), options_(std::move(options)) {}

// The object has to be owned by a shared_ptr, because start and deliverProgress use
// weak_from_this, which would otherwise be empty and drop each report.
std::shared_ptr<WhisperModelDownloader> WhisperModelDownloader::make(core::Executor &main,
                                                                     std::filesystem::path destinationDirectory,
                                                                     Options options) {
  return std::shared_ptr<WhisperModelDownloader>(
      new WhisperModelDownloader(main, std::move(destinationDirectory), std::move(options)));
}

// The flag is set first and the threads are joined second, or the wait could last for a whole
// download. Tasks still queued on the main executor find their weak pointer expired and do
// nothing.
WhisperModelDownloader::~WhisperModelDownloader() {
  if (transfer_)
    retire(std::move(transfer_));
  // Each thread ends at its next callback; joining waits for that.
  retired_.clear();
}

bool WhisperModelDownloader::start(const WhisperModelCatalog::Entry &entry) {
  // False means nothing was begun and nothing published: a transfer is already active, or the
  // address built is not HTTPS with a host.
  if (transfer_)
    return false;
  if (!options_.baseURL.starts_with("https://"))
    return false;
  std::string url = options_.baseURL + std::string(entry.fileName);
  auto read = core::readURL(url);
  if (!read || read->scheme != "https" || !read->host || read->host->empty())
    return false;

  activeModelID_ = std::string(entry.id);
  // The first measured fraction waits a full interval, since the zero published below already
  // counts as a report.
  nextProgressAt_ = main_.now() + options_.progressInterval;
  auto transfer = std::make_shared<Transfer>();
  transfer->url = std::move(url);
  transfer->destination = destination_ / std::string(entry.fileName);
  transfer->sizeBytes = entry.sizeBytes;
  transfer->trustedCertificates = options_.trustedCertificates;
  transfer_ = transfer;
  publish(Progress{std::string(entry.id), 0, std::nullopt});

  std::weak_ptr<WhisperModelDownloader> weak = weak_from_this();
  core::Executor *main = &main_;
  std::weak_ptr<Transfer> weakTransfer = transfer;
  // The thread holds its own Transfer only weakly. If it owned it, the last reference could be
  // dropped on the thread itself, which would then have to join itself.
  auto thread = core::makeJThread([weak, main, weakTransfer, raw = transfer.get()] {
    // The thread reaches its transfer through `raw`: the downloader joins
    // it before the transfer goes.
    auto progressed = [&] {
      {
        // Curl may report progress far more often than the main executor needs it. While one
        // delivery is on its way, further calls return here, and the waiting one picks up the
        // newest fraction.
        std::lock_guard lock(raw->mutex);
        if (raw->deliveryScheduled)
          return;
        raw->deliveryScheduled = true;
      }
      main->post([weak, weakTransfer] {
        auto self = weak.lock();
        auto running = weakTransfer.lock();
        if (self && running)
          self->deliverProgress(running);
      });
    };
    auto failure = raw->run(progressed);
    main->post([weak, weakTransfer, failure = std::move(failure)]() mutable {
      auto self = weak.lock();
      auto ended = weakTransfer.lock();
      if (self && ended)
        self->transferEnded(ended, std::move(failure));
    });
  });
  if (!thread) {
    // No thread for the transfer (the user's process count used up): the
    // download fails, saying why, and may be asked for again.
    transfer_.reset();
    // transfer_ was emptied just above, so finish has nothing to retire and goes straight to
    // publishing the text for the active model. The true returned next means the request was
    // accepted, not that bytes are flowing.
    finish("The download could not start: " + thread.error().message());
    return true;
  }
  // The new thread may already be running, which does no harm because it never touches this field.
  transfer->thread = std::move(*thread);
  return true;
}

void WhisperModelDownloader::deliverProgress(const std::shared_ptr<Transfer> &transfer) {
  // A queued report may arrive after its transfer was stopped or replaced; showing it would give
  // the old fraction to the new download.
  if (transfer != transfer_ || !activeModelID_)
    return;
  auto now = main_.now();
  if (now < nextProgressAt_) {
    // Too soon after the last report: the newest value goes out when the
    // interval has passed.
    std::weak_ptr<WhisperModelDownloader> weak = weak_from_this();
    std::weak_ptr<Transfer> weakTransfer = transfer;
    // deliveryScheduled stays true during the wait, so no second delivery is queued. With reports
    // 250 ms apart and the last at 1,000 ms, a delivery at 1,100 ms is repeated 150 ms later.
    main_.postAfter(nextProgressAt_ - now, [weak, weakTransfer] {
      auto self = weak.lock();
      auto later = weakTransfer.lock();
      if (self && later)
        self->deliverProgress(later);
    });
    return;
  }
  std::optional<double> fraction;
  {
    // The value is taken and the flag cleared under one lock, so a fraction stored just afterwards
    // schedules a new delivery instead of being lost.
    std::lock_guard lock(transfer->mutex);
    fraction = transfer->pendingFraction;
    transfer->pendingFraction.reset();
    transfer->deliveryScheduled = false;
  }
  if (!fraction)
    return;
  nextProgressAt_ = now + options_.progressInterval;
  publish(Progress{*activeModelID_, *fraction, std::nullopt});
}

void WhisperModelDownloader::transferEnded(const std::shared_ptr<Transfer> &transfer,
                                           std::optional<std::string> failure) {
  if (transfer != transfer_) {
    // A transfer stopped earlier: only its thread is left to join.
    std::erase(retired_, transfer);
    return;
  }
  // Moving transfer_ out first leaves it empty for finish. After the erase, the caller's pointer
  // is the last owner here, and releasing it joins the thread, which has already posted its
  // outcome and so has little left to do.
  retire(std::move(transfer_));
  std::erase(retired_, transfer);
  // An empty failure is our own stop, which ends without one.
  if (failure && failure->empty())
    failure.reset();
  finish(std::move(failure));
}

// Only asks the thread to stop. Keeping the transfer in the list avoids joining at once, which
// would block the main executor until the next curl callback.
void WhisperModelDownloader::retire(std::shared_ptr<Transfer> transfer) {
  transfer->stopped = true;
  retired_.push_back(std::move(transfer));
}

// Ends the active download in whatever state it is, stopping a transfer that still runs. A failure
// is published under the model's id with the fraction back at 0; without a failure, or without an
// active model, the progress becomes none.
void WhisperModelDownloader::finish(std::optional<std::string> failure) {
  if (transfer_)
    retire(std::move(transfer_));
  transfer_.reset();
  auto modelID = std::move(activeModelID_);
  // A moved-from optional still counts as holding a value, so it is cleared explicitly.
  activeModelID_.reset();
  if (failure && modelID)
    publish(Progress{std::move(*modelID), 0, std::move(failure)});
  else
    publish(std::nullopt);
}

std::optional<std::filesystem::path> WhisperModelDownloader::installedURL(const WhisperModelCatalog::Entry &entry) const {
  auto path = destination_ / std::string(entry.fileName);
  if (!isModelFile(path, entry.sizeBytes))
    return std::nullopt;
  return path;
}

// Having nothing to remove is a success. A file of another size is not taken for the installed
// model and stays where it is.
core::Expected<void, platform::FileError> WhisperModelDownloader::remove(const WhisperModelCatalog::Entry &entry) {
  auto installed = installedURL(entry);
  if (!installed)
    return {};
  if (::unlink(installed->c_str()) != 0)
    return core::Unexpected(systemFileError(installed->string(), errno));
  return {};
}

void WhisperModelDownloader::publish(std::optional<Progress> progress) {
  // Stored before the listener is called, so the listener and progress_ agree on the new value.
  progress_ = std::move(progress);
  if (onChange_)
    onChange_(progress_);
}

} // namespace vesk::dictation
