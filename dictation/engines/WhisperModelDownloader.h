#pragma once

// Fetches a Whisper model of the catalogue into the user's model folder,
// reports its progress, and installs it only when it arrived whole: a
// regular file of exactly the catalogue's size from an answer of status
// 200 over HTTPS. The catalogue publishes no digest, so the size is the
// only check of a model's content.
//
// The downloader lives on the main executor, held by std::shared_ptr; each
// transfer runs on a thread of its own (libcurl), writing to a private
// temporary file as the bytes arrive, and hands its progress and its end
// to the main executor holding the downloader weakly.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Executor.h"
#include "core/Expected.h"
#include "core/Time.h"
#include "dictation/WhisperModelCatalog.h"
#include "platform/files/Files.h"

namespace vesk::dictation {

// The public repository of whisper.cpp's models on the Hugging Face hub:
// the one place that names it, for the downloads and for the hub's cache
// folder ("models--" + owner + "--" + name).
struct WhisperModelRepository {
  static constexpr std::string_view owner = "ggerganov";
  static constexpr std::string_view name = "whisper.cpp";
  // A file's address is this followed by its name.
  static constexpr std::string_view baseURL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
  // The repository's folder in the hub's local cache.
  static constexpr std::string_view hubCacheFolder = "models--ggerganov--whisper.cpp";
};

class WhisperModelDownloader : public std::enable_shared_from_this<WhisperModelDownloader> {
public:
  struct Progress {
    std::string modelID;
    double fractionCompleted = 0;
    std::optional<std::string> failure;
    friend bool operator==(const Progress &, const Progress &) = default;
  };
  using ChangeHandler = std::function<void(const std::optional<Progress> &)>;

  struct Options {
    // Must begin with "https://"; a file's address is this and its name.
    std::string baseURL{WhisperModelRepository::baseURL};
    // Certificates to trust instead of the system's (tests).
    std::optional<std::filesystem::path> trustedCertificates;
    // The shortest time between two progress reports.
    core::Nanoseconds progressInterval = std::chrono::milliseconds(100);
  };

  static constexpr std::string_view sizeMismatchText = "The download did not match the expected size";

  // Models go to `destinationDirectory` (the service passes
  // "~/.cache/whisper.cpp").
  static std::shared_ptr<WhisperModelDownloader> make(core::Executor &main, std::filesystem::path destinationDirectory,
                                                      Options options);
  static std::shared_ptr<WhisperModelDownloader> make(core::Executor &main, std::filesystem::path destinationDirectory) {
    return make(main, std::move(destinationDirectory), Options{});
  }
  // Stops a running transfer and waits for its thread.
  ~WhisperModelDownloader();
  WhisperModelDownloader(const WhisperModelDownloader &) = delete;
  WhisperModelDownloader &operator=(const WhisperModelDownloader &) = delete;

  // The current or last download; none when idle without a failure.
  const std::optional<Progress> &progress() const { return progress_; }
  // Told every time the progress is set.
  void setOnChange(ChangeHandler handler) { onChange_ = std::move(handler); }
  bool isDownloading() const { return transfer_ != nullptr; }
  // Transfers whose threads have not yet reported their end: a stopped one
  // ends at its next callback.
  std::size_t unfinishedTransfers() const { return retired_.size() + (transfer_ ? 1 : 0); }
  const std::filesystem::path &destinationDirectory() const { return destination_; }

  // Begins a download and publishes a fraction of 0; does nothing (false)
  // while one runs or when the address does not form. A transfer whose
  // thread the system refuses fails at once, published with why.
  bool start(const WhisperModelCatalog::Entry &entry);
  // Ends the current download (stopping its transfer) and publishes the
  // failure, or none.
  void finish(std::optional<std::string> failure);
  // The installed model: a regular file (not a link) of exactly the
  // entry's size in the destination folder.
  std::optional<std::filesystem::path> installedURL(const WhisperModelCatalog::Entry &entry) const;
  // Deletes the installed model; a file of another size is not the model
  // and stays. Tells nobody.
  core::Expected<void, platform::FileError> remove(const WhisperModelCatalog::Entry &entry);

private:
  struct Transfer;
  WhisperModelDownloader(core::Executor &main, std::filesystem::path destination, Options options);

  void publish(std::optional<Progress> progress);
  void deliverProgress(const std::shared_ptr<Transfer> &transfer);
  void transferEnded(const std::shared_ptr<Transfer> &transfer, std::optional<std::string> failure);
  void retire(std::shared_ptr<Transfer> transfer);

  core::Executor &main_;
  std::filesystem::path destination_;
  Options options_;
  std::optional<Progress> progress_;
  ChangeHandler onChange_;
  std::shared_ptr<Transfer> transfer_;
  // The id of the entry being downloaded.
  std::optional<std::string> activeModelID_;
  core::Instant nextProgressAt_{};
  // Transfers stopped or ended, whose threads are joined later.
  std::vector<std::shared_ptr<Transfer>> retired_;
};

} // namespace vesk::dictation
