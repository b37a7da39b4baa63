/*
 * Runs the model downloader against a local HTTPS server and checks what ends up in the model
 * folder, what progress is published and what is left in the temporary folder. A test scripts a
 * server reply, calls start, then pumps the main executor until the download ends; reports reach
 * the list of published values through that executor. Its clock moves only when a test advances
 * it, which makes the spacing of reports checkable. Replies can be held partway, so a test can act
 * while a transfer is known to be running.
 */
#include "dictation/engines/WhisperModelDownloader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "automation/testing/AutomationTestSupport.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/Threads.h"
#include "test_support/LoopbackHttpsServer.h"
#include "platform/paths/Paths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"
#include "test_support/ThreadRefusal.h"

namespace vesk::dictation {
namespace {

using namespace std::chrono_literals;
using Progress = WhisperModelDownloader::Progress;
using vesk::testing::ScriptedResponse;

// The sizes are small but still decide success: a body must have exactly this many bytes to be
// installed. Holding a reply for this entry after 50,000 of its 100,000 bytes gives a fraction of
// exactly 0.5.
constexpr WhisperModelCatalog::Entry small{"small", "Small", "ggml-test-small.bin", 100'000};
constexpr WhisperModelCatalog::Entry base{"base", "Base", "ggml-test-base.bin", 50'000};

// The fill letter tells contents of equal size apart: 'o' for the old model, 'n' for the new one,
// 'e' for an error body.
std::string bytesOf(std::size_t count, char fill) { return std::string(count, fill); }

// Member order matters: the environment variable and the server are built from the directory, so
// it comes first. The downloader is reset in the destructor's body, while the list and the
// executor that its callback uses still exist.
struct Downloads : ::testing::Test {
  vesk::testing::TemporaryDirectory directory;
  vesk::testing::ScopedEnvironmentVariable temporary{"TMPDIR", (directory / "tmp").string()};
  automation::testing::PumpedExecutor main;
  vesk::testing::LoopbackHttpsServer server{directory.path()};
  std::filesystem::path models = directory / "home" / ".cache" / "whisper.cpp";
  // Each value is stored with the executor's time at which it arrived. An empty progress means
  // that no download is running and no failure is shown.
  std::vector<std::pair<core::Instant, std::optional<Progress>>> published;
  std::shared_ptr<WhisperModelDownloader> downloader;

  Downloads() {
    // TMPDIR already names this folder, but setting the variable does not create it.
    std::filesystem::create_directories(directory / "tmp");
    downloader = make(server.baseURL());
  }
  ~Downloads() override { downloader.reset(); }

  // The server's certificate has to be passed in for the HTTPS connection to be accepted. Every
  // downloader made here reports to the same list, so an empty list speaks for all of them.
  std::shared_ptr<WhisperModelDownloader> make(std::string baseURL) {
    WhisperModelDownloader::Options options;
    options.baseURL = std::move(baseURL);
    options.trustedCertificates = server.certificateFile();
    auto made = WhisperModelDownloader::make(main, models, options);
    made->setOnChange([this](const std::optional<Progress> &progress) { published.emplace_back(main.now(), progress); });
    return made;
  }
  // Does not move the clock, so reports that wait for a timer may go unseen. A failed assertion
  // here leaves only this helper, and the calling test carries on.
  void waitForEnd() { ASSERT_TRUE(main.pumpUntil([&] { return !downloader->isDownloading(); })); }
  // Until the download ends, moving time on whenever a report waits for it.
  void waitForEndAsTimePasses() {
    // The limit of 1000 steps of 100 ms turns a download that never ends into a failed check
    // instead of an endless loop.
    for (int step = 0; step < 1000 && downloader->isDownloading(); ++step) {
      main.pumpUntil([&] { return !downloader->isDownloading() || main.pendingTimers() > 0; });
      // Asked again because the pump may have returned for the end of the download, and then no
      // time needs to pass.
      if (downloader->isDownloading())
        main.advance(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(downloader->isDownloading());
  }
  void install(const WhisperModelCatalog::Entry &entry, const std::string &bytes) {
    std::filesystem::create_directories(models);
    std::ofstream(models / std::string(entry.fileName), std::ios::binary) << bytes;
  }
  std::string installed(const WhisperModelCatalog::Entry &entry) {
    return automation::testing::readWholeFile(models / std::string(entry.fileName));
  }
  // Files the downloads left in the private temporary folder.
  std::size_t leftovers() {
    auto folder = platform::privateTemporaryDirectory();
    std::size_t count = 0;
    // Adds one for a name with the prefix and nothing for others, so unrelated files do not
    // disturb the count.
    for (auto &file : std::filesystem::directory_iterator(*folder))
      count += file.path().filename().string().starts_with("whisper-download-");
    return count;
  }
  // Drops the times, so that a whole sequence of reports can be compared at once.
  std::vector<std::optional<Progress>> values() {
    std::vector<std::optional<Progress>> only;
    for (auto &[at, progress] : published)
      only.push_back(progress);
    return only;
  }
};

TEST_F(Downloads, ARightSizedModelIsInstalledAlsoOverAnOldOneAndTheProgressEndsAsNone) {
  for (bool overOldModel : {false, true}) {
    SCOPED_TRACE(overOldModel ? "over an installed model" : "first install");
    // Both rounds share one fixture. Without this, the first value seen in the second round would
    // be the first round's.
    published.clear();
    if (overOldModel)
      install(small, bytesOf(small.sizeBytes, 'o'));
    server.respond(vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n')));
    ASSERT_TRUE(downloader->start(small));
    // Checked before any pumping: the 0 must be in place when start returns.
    EXPECT_EQ(downloader->progress(), (Progress{"small", 0, std::nullopt}));
    waitForEnd();
    EXPECT_EQ(installed(small), bytesOf(small.sizeBytes, 'n'));
    EXPECT_EQ(downloader->installedURL(small), models / "ggml-test-small.bin");
    EXPECT_FALSE(downloader->progress());
    auto seen = values();
    // Only the first and last values are certain here, since fractions in between depend on how
    // the bytes arrive and on timers.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), (Progress{"small", 0, std::nullopt}));
    EXPECT_EQ(seen.back(), std::nullopt);
    EXPECT_EQ(leftovers(), 0u);
  }
  // One request for each round shows that an installed model does not stop a new download.
  EXPECT_EQ(server.requestedPaths(), (std::vector<std::string>{"/resolve/main/ggml-test-small.bin",
                                                               "/resolve/main/ggml-test-small.bin"}));
}

TEST_F(Downloads, AFailedDownloadKeepsTheInstalledModelAndLeavesNoFileBehind) {
  struct Case {
    const char *name;
    ScriptedResponse response;
    std::optional<std::string> failure; // none: libcurl's own text
  };
  const std::string text(WhisperModelDownloader::sizeMismatchText);
  // The small entry has 100,000 bytes, so the first two bodies have 99,999 and 100,001. Without a
  // length the surplus can only be found by counting what arrives. The 404 body has the right
  // size, so a check of size alone would install it.
  const std::vector<Case> cases = {
      {"one byte short", vesk::testing::reply(200, bytesOf(small.sizeBytes - 1, 'n')), text},
      {"one byte long", vesk::testing::reply(200, bytesOf(small.sizeBytes + 1, 'n')), text},
      {"one byte long without a length", vesk::testing::reply(200, bytesOf(small.sizeBytes + 1, 'n'), false), text},
      {"a 404 of the right size", vesk::testing::reply(404, bytesOf(small.sizeBytes, 'e')),
       std::string("The model server answered with HTTP status 404")},
      {"a reset mid-transfer", vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n'), true, 40'000), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, so that the later comparison with 'o' proves that this very download
    // left the model alone.
    install(small, bytesOf(small.sizeBytes, 'o'));
    server.respond(c.response);
    ASSERT_TRUE(downloader->start(small));
    waitForEnd();
    // Unlike a success, a failure stays readable after the download has ended, with its fraction
    // at 0 even if bytes had arrived, as in the reset case.
    ASSERT_TRUE(downloader->progress());
    EXPECT_EQ(downloader->progress()->modelID, "small");
    EXPECT_EQ(downloader->progress()->fractionCompleted, 0);
    ASSERT_TRUE(downloader->progress()->failure);
    if (c.failure) {
      EXPECT_EQ(*downloader->progress()->failure, *c.failure);
    } else {
      // The wording belongs to libcurl, so the test asks only for some text that is not the size
      // message: a broken connection must not be reported as a wrong size.
      EXPECT_FALSE(downloader->progress()->failure->empty());
      EXPECT_NE(*downloader->progress()->failure, text);
    }
    EXPECT_EQ(installed(small), bytesOf(small.sizeBytes, 'o'));
    EXPECT_EQ(leftovers(), 0u);
  }
  // The next start replaces the failure with a fresh 0.
  server.respond(vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n')));
  ASSERT_TRUE(downloader->start(small));
  EXPECT_EQ(downloader->progress(), (Progress{"small", 0, std::nullopt}));
  waitForEnd();
  EXPECT_EQ(installed(small), bytesOf(small.sizeBytes, 'n'));
}

// The user's process count used up as a download starts: the transfer's
// thread is refused, the download fails at once saying why, the installed
// model is kept, and the next start downloads.
TEST_F(Downloads, ATransferWhoseThreadIsRefusedFailsInWordsAndTheNextStartRunsIt) {
  // The string is this test's own suite and name, so renaming the test means changing it here too.
  if (!vesk::testing::inChildRefusingThreads("Downloads.ATransferWhoseThreadIsRefusedFailsInWordsAndTheNextStartRunsIt"))
    return;
  install(small, bytesOf(small.sizeBytes, 'o'));
  server.respond(vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n')));
  {
    // The refusal is confined to this block, because the second start below needs its thread. The
    // first start still returns true: the failure is told through the progress, not through the
    // return value.
    vesk::testing::RefusedThreads refused;
    ASSERT_TRUE(downloader->start(small));
  }
  // Nothing has been pumped yet, so the failure has to be set within start itself.
  EXPECT_FALSE(downloader->isDownloading());
  EXPECT_EQ(downloader->progress(),
            (Progress{"small", 0, "The download could not start: " + core::ThreadRefused{EAGAIN}.message()}));
  EXPECT_EQ(installed(small), bytesOf(small.sizeBytes, 'o'));
  // Takes the reply scripted at the top, which the refused start never asked for.
  ASSERT_TRUE(downloader->start(small));
  waitForEnd();
  EXPECT_EQ(installed(small), bytesOf(small.sizeBytes, 'n'));
}

TEST_F(Downloads, AModelFolderThatCannotBeMadeFailsWithItsErrorAndLeavesNoFileBehind) {
  std::filesystem::create_directories(models.parent_path().parent_path());
  // A regular file now stands where .cache should be a folder, so whisper.cpp cannot be created
  // below it.
  std::ofstream(models.parent_path()) << "a file where the folder goes";
  server.respond(vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n')));
  ASSERT_TRUE(downloader->start(small));
  waitForEnd();
  ASSERT_TRUE(downloader->progress() && downloader->progress()->failure);
  // Makes the same attempt directly to obtain the system's error, which avoids writing its wording
  // into the test.
  auto expected = platform::createDirectories(models);
  ASSERT_FALSE(expected);
  EXPECT_EQ(*downloader->progress()->failure, expected.error().message());
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Downloads, WithoutALengthNoProgressComesBetweenZeroAndTheEnd) {
  // With a length, fractions come while the bytes arrive: one is published
  // for the bytes before the hold, before the rest is let go.
  auto held = vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n'));
  // The server stops after half of the body, so a fraction above 0 must be published while the
  // download cannot yet have finished.
  held.holdAfter = 50'000;
  server.respond(held);
  ASSERT_TRUE(downloader->start(small));
  ASSERT_TRUE(server.waitUntilHeld());
  // Tests the last entry in steps, since the list may be empty and an entry may be an empty
  // progress.
  auto fractionShown = [&] {
    return !published.empty() && published.back().second && published.back().second->fractionCompleted > 0;
  };
  for (int step = 0; step < 200 && !fractionShown(); ++step) {
    main.pumpUntil([&] { return fractionShown() || main.pendingTimers() > 0; });
    if (!fractionShown())
      main.advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fractionShown());
  server.release();
  waitForEndAsTimePasses();
  EXPECT_GT(values().size(), 2u);

  published.clear();
  held.contentLength = false;
  server.respond(held);
  ASSERT_TRUE(downloader->start(small));
  ASSERT_TRUE(server.waitUntilHeld());
  server.release();
  // Time is moved on here as well, so a fraction waiting for a timer would have come out. The
  // exact list of two values below therefore shows that none was made.
  waitForEndAsTimePasses();
  EXPECT_EQ(values(), (std::vector<std::optional<Progress>>{Progress{"small", 0, std::nullopt}, std::nullopt}));
  // A missing length only removes the fractions; the size is still known from the entry, and the
  // model is installed.
  EXPECT_TRUE(downloader->installedURL(small));
}

TEST_F(Downloads, AStartDuringATransferChangesNothingAndOurStopEndsWithoutAFailure) {
  auto held = vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n'));
  held.holdAfter = 50'000;
  server.respond(held);
  ASSERT_TRUE(downloader->start(small));
  ASSERT_TRUE(server.waitUntilHeld());
  // Remembered so that the refused start can be shown to publish nothing, not even a repeat of the
  // current progress.
  auto before = published.size();
  EXPECT_FALSE(downloader->start(base));
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(downloader->progress()->modelID, "small");
  server.release();
  waitForEnd();
  EXPECT_TRUE(downloader->installedURL(small));
  // Still a single request, so the refused start never reached the server.
  EXPECT_EQ(server.requestedPaths().size(), 1u);

  // Stopped by us, as the platform's own cancel: no failure, nothing
  // installed, and the stopped transfer's late reports are dropped.
  held.body = bytesOf(base.sizeBytes, 'n');
  // Held at 20,000 of base's 50,000 bytes, so the stop comes in the middle of the transfer.
  held.holdAfter = 20'000;
  server.respond(held);
  ASSERT_TRUE(downloader->start(base));
  ASSERT_TRUE(server.waitUntilHeld());
  downloader->finish(std::nullopt);
  EXPECT_FALSE(downloader->progress());
  EXPECT_FALSE(downloader->isDownloading());
  // Cleared after the stop, so that only reports arriving later are counted.
  published.clear();
  server.release();
  // isDownloading is already false although the transfer has not wound up, so waiting on it would
  // return at once. The count of unfinished transfers shows when the late reports have had their
  // chance.
  ASSERT_TRUE(main.pumpUntil([&] { return downloader->unfinishedTransfers() == 0; }));
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(downloader->installedURL(base));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Downloads, AnAddressThatIsNotHttpsStartsNothing) {
  // The first address points at the running server's port, so a downloader that ignored the scheme
  // would have something to contact. The other two cannot be used as addresses at all.
  for (const std::string &address :
       {"http://127.0.0.1:" + std::to_string(server.port()) + "/resolve/main/", std::string("https://[not a host/"),
        std::string("not an address")}) {
    SCOPED_TRACE(address);
    auto plain = make(address);
    EXPECT_FALSE(plain->start(small));
    EXPECT_FALSE(plain->progress());
  }
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(server.requestedPaths().empty());
}

// The downloader uses the address and the cache search uses the folder name, so both must follow
// from the same owner and name: owner "a" and name "b" need an address ending in
// /a/b/resolve/main/ and the folder models--a--b.
TEST(WhisperModelRepository, TheAddressAndTheCacheFolderNameOneRepository) {
  const std::string repository = std::string(WhisperModelRepository::owner) + "/" +
                                 std::string(WhisperModelRepository::name);
  const std::string base(WhisperModelRepository::baseURL);
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_TRUE(base.ends_with("/" + repository + "/resolve/main/"));
  EXPECT_EQ(WhisperModelRepository::hubCacheFolder, "models--" + std::string(WhisperModelRepository::owner) + "--" +
                                                        std::string(WhisperModelRepository::name));
}

TEST_F(Downloads, OnlyTheInstalledModelIsRemoved) {
  install(small, bytesOf(small.sizeBytes - 1, 'o'));
  EXPECT_FALSE(downloader->installedURL(small));
  // Having no installed model to remove counts as success, and the file of the wrong size is left
  // in place.
  EXPECT_TRUE(downloader->remove(small));
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-test-small.bin"));

  // A link of the right size is not the model either.
  std::ofstream(directory / "elsewhere.bin", std::ios::binary) << bytesOf(base.sizeBytes, 'x');
  std::filesystem::create_directories(models);
  // Following the link would give exactly 50,000 bytes, so size alone would accept it. The file it
  // points to must survive the removal.
  std::filesystem::create_symlink(directory / "elsewhere.bin", models / "ggml-test-base.bin");
  EXPECT_FALSE(downloader->installedURL(base));
  EXPECT_TRUE(downloader->remove(base));
  EXPECT_TRUE(std::filesystem::exists(directory / "elsewhere.bin"));

  install(small, bytesOf(small.sizeBytes, 'o'));
  EXPECT_TRUE(downloader->remove(small));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-test-small.bin"));
  // Looking up and removing models must not publish progress.
  EXPECT_TRUE(published.empty());
}

TEST_F(Downloads, ProgressReachesTheMainExecutorAtMostEveryIntervalAndTheLastValueAlways) {
  auto held = vesk::testing::reply(200, bytesOf(small.sizeBytes, 'n'));
  held.holdAfter = 50'000;
  server.respond(held);
  ASSERT_TRUE(downloader->start(small));
  ASSERT_TRUE(server.waitUntilHeld());
  // Comparing for equality works because 50,000 of 100,000 is 0.5, which a floating-point number
  // holds exactly.
  auto halfway = [&] { return !published.empty() && published.back().second &&
                              published.back().second->fractionCompleted == 0.5; };
  // Time moves only when a report waits for it.
  for (int step = 0; step < 200 && !halfway(); ++step) {
    main.pumpUntil([&] { return halfway() || main.pendingTimers() > 0; });
    if (!halfway())
      main.advance(100ms);
  }
  ASSERT_TRUE(halfway());
  server.release();
  for (int step = 0; step < 200 && downloader->isDownloading(); ++step) {
    main.pumpUntil([&] { return !downloader->isDownloading() || main.pendingTimers() > 0; });
    if (downloader->isDownloading())
      main.advance(100ms);
  }
  EXPECT_FALSE(downloader->isDownloading());
  // From the first 0 to the end, reports are 100 ms apart at least.
  ASSERT_GE(published.size(), 3u);
  // The last entry is left out because the end is published without waiting for the interval. With
  // reports at 0, 100, 200 and 230 ms, the gaps up to 200 are checked and the final 30 ms is not.
  for (std::size_t i = 1; i + 1 < published.size(); ++i)
    EXPECT_GE(published[i].first - published[i - 1].first, 100ms) << i;
}

} // namespace
} // namespace vesk::dictation
