// Cost of the adapter bundle digest, which every listing and every launch
// computes again. Over a bundle of 64 MiB (the most a bundle may hold) it
// should take at most 1.5 times one plain loop that reads and hashes the
// same files with EVP: the walk, the sort and the framing may cost little
// beside the reading and the hashing themselves.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/AdapterProcess.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/HookInbox.h"
#include "core/EventLoop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::adapter_benchmarks {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t fileCount = 16;

struct BenchBundle {
  vesk::testing::TemporaryDirectory temporary;
  fs::path bundle = temporary / "bench.vesknimboclient";
  std::vector<fs::path> files;

  BenchBundle() {
    adapters::testing::writeAdapterBundle(bundle, adapters::testing::sampleAdapterManifest());
    std::uint64_t used = fs::file_size(bundle / "adapter.json") + fs::file_size(bundle / "bin/adapter");
    const std::uint64_t each = (67'108'864 - used) / fileCount;
    // Real bytes, not holes: the page cache holds them after the first pass.
    std::string contents(each, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i)
      contents[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::size_t i = 0; i < fileCount; ++i) {
      fs::path file = bundle / "data" / ("part" + std::to_string(i));
      adapters::testing::writeBytes(file, contents);
      files.push_back(file);
    }
    files.push_back(bundle / "adapter.json");
    files.push_back(bundle / "bin/adapter");
  }
};

BenchBundle &benchBundle() {
  static BenchBundle bundle;
  return bundle;
}

void BM_AdapterBundleDigest(benchmark::State &state) {
  const auto &bundle = benchBundle();
  for (auto _ : state) {
    auto digest = adapters::adapterBundleDigest(bundle.bundle);
    if (!digest)
      state.SkipWithError("the digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67'108'864);
}
BENCHMARK(BM_AdapterBundleDigest)->Unit(benchmark::kMillisecond);

// The reference: the same files read and hashed in one loop, no walk.
void BM_PlainReadAndHash(benchmark::State &state) {
  const auto &bundle = benchBundle();
  auto buffer = std::make_unique<unsigned char[]>(256 * 1024);
  for (auto _ : state) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (const auto &file : bundle.files) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.get(), 256 * 1024)) > 0)
        EVP_DigestUpdate(context, buffer.get(), static_cast<std::size_t>(got));
      ::close(fd);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67'108'864);
}
BENCHMARK(BM_PlainReadAndHash)->Unit(benchmark::kMillisecond);

} // namespace

// Cost of one "adapter.execute" round trip through the adapter process to
// the test adapter and back, checks included: within 4 times the same
// child answering the same line over pipes that the benchmark thread
// drives itself, so that the actor's hops, the channel's queue and the
// coding cost little beside the child's own turn.

namespace {

nlohmann::json executeScenario() {
  return {{"methods",
           {{"adapter.execute",
             {{"result", {{"requestID", "$params.requestID"}, {"clientID", "com.example.tool"}, {"success", true}}}}}}}};
}

template <class T>
T await(core::Executor &executor, core::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  core::start(executor, std::move(task), [promise](core::TaskResult<T> result) {
    if constexpr (std::is_void_v<T>)
      promise->set_value();
    else
      promise->set_value(std::move(*result));
  });
  return future.get();
}

void BM_AdapterExecuteRoundTrip(benchmark::State &state) {
  adapters::testing::TestAdapterBundle bundle(executeScenario());
  core::SerialQueue queue("adapter process bench");
  core::SerialQueue main("adapter bench main");
  auto process = adapters::AdapterProcess::make(bundle.installed(), bundle.dataDirectory(),
                                                std::make_shared<adapters::testing::RecordingTechniqueHandler>(),
                                                adapters::AdapterProcessDependencies(queue, main, main));
  if (!await(main, process->start())) {
    state.SkipWithError("the adapter did not start");
    return;
  }
  domain::ClientAction action;
  action.clientID = domain::ClientID("com.example.tool");
  action.behaviorID = "tool.open";
  for (auto _ : state) {
    auto result = await(main, process->execute(action, core::Uuid::random()));
    if (!result)
      state.SkipWithError("the execute failed");
  }
  await(main, process->stop());
  process.reset();
  queue.sync();
}
BENCHMARK(BM_AdapterExecuteRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same round trip with the benchmark thread as the main executor, as
// the program's core loop calls the process: without the two hops between
// a waiting thread and a main queue that the one above adds.
void BM_AdapterExecuteRoundTripOnTheCoreLoop(benchmark::State &state) {
  adapters::testing::TestAdapterBundle bundle(executeScenario());
  core::SerialQueue queue("adapter process bench");
  core::EventLoop loop;
  auto process = adapters::AdapterProcess::make(bundle.installed(), bundle.dataDirectory(),
                                                std::make_shared<adapters::testing::RecordingTechniqueHandler>(),
                                                adapters::AdapterProcessDependencies(queue, loop, loop));
  // Runs the loop until the task has ended.
  auto run = [&loop]<class T>(core::Task<T> task) {
    std::optional<core::TaskResult<T>> outcome;
    core::start(loop, std::move(task), [&](core::TaskResult<T> result) {
      outcome.emplace(std::move(result));
      loop.stop();
    });
    loop.run();
    return std::move(*outcome);
  };
  auto started = run(process->start());
  if (!started || !*started) {
    state.SkipWithError("the adapter did not start");
    return;
  }
  domain::ClientAction action;
  action.clientID = domain::ClientID("com.example.tool");
  action.behaviorID = "tool.open";
  for (auto _ : state) {
    auto result = run(process->execute(action, core::Uuid::random()));
    if (!result || !*result)
      state.SkipWithError("the execute failed");
  }
  (void)run(process->stop());
  process.reset();
  queue.sync();
}
BENCHMARK(BM_AdapterExecuteRoundTripOnTheCoreLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same child, the same request line, written and read
// back by this thread over plain pipes.
void BM_PipeEchoRoundTrip(benchmark::State &state) {
  adapters::testing::TestAdapterBundle bundle(executeScenario());
  int toChild[2];
  int fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::string executable = (bundle.bundle() / bundle.manifest().executable).string();
  std::string data = "VESK_NIMBO_ADAPTER_DATA_DIR=" + bundle.dataDirectory().string();
  std::string path = "PATH=/usr/bin:/bin";
  char *arguments[] = {executable.data(), nullptr};
  char *environment[] = {path.data(), data.data(), nullptr};
  std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(bundle.bundle());
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, arguments, environment);
  std::filesystem::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (spawned != 0) {
    state.SkipWithError("no child");
    return;
  }
  std::string buffer;
  char chunk[65536];
  for (auto _ : state) {
    std::string id = core::Uuid::random().string();
    std::string line = R"({"id":")" + id +
                       R"(","method":"adapter.execute","params":{"requestID":")" + id +
                       R"(","action":{"clientID":"com.example.tool","behaviorID":"tool.open","interaction":{"type":"activate"}}}})"
                       "\n";
    if (::write(toChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("the write failed");
      break;
    }
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      ssize_t got = ::read(fromChild[0], chunk, sizeof chunk);
      if (got <= 0)
        break;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (end == std::string::npos) {
      state.SkipWithError("the child went away");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    buffer.erase(0, end + 1);
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_PipeEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// What the hook intake holds and spends under an adapter that floods it.
//
// Bytes: 16 inboxes, 100 events of 786 KB each (the largest a reply
// can carry), never drained. The host once read and kept them all, 1.3 GB;
// now what it holds is its bound, 4 MiB a broker (and 16 MiB across
// brokers), counted before a file is read: "peakHeldMiB" over
// "boundMiB" must stay at or under 1, and the rest stays on disk.
//
// Work: 100,000 files the intake refuses (each larger than the inbox takes)
// and then 1,000 pokes of the folder (a file made and deleted), then one
// real event. The intake once listed the folder and opened every file again
// at each change, its own deletions included; now each refused file is
// looked at when it is named (or listed after the kernel's queue
// overflowed) and a poke costs a name it skips. "cpuSeconds" is the host's
// processor time for all of it, which must stay under 2 s; the reference,
// "listingSeconds", is one listing of that folder with a stat of each file,
// which the old intake spent at every poke (and then opened every file):
// "listings", the intake's cost in such listings, stays a handful where the
// old intake's was over a thousand.

namespace {

// Done by a child, so that the host's processor time is the intake's
// alone. The child of a process with threads only makes system calls: every
// name it uses is made before.
template <class Work>
bool inChild(Work work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string createHookInbox(adapters::testing::SimulatedTechniqueBroker &fixture,
                            std::string_view request = R"({"operation":"create"})") {
  auto made = fixture.serve("technique.hooks", adapters::testing::clientValue(request));
  if (!made || !made->asObject())
    return {};
  const auto found = made->asObject()->find("commandPath");
  return found == made->asObject()->end() || !found->second.asString() ? std::string()
                                                                         : fs::path(*found->second.asString()).parent_path().string();
}

// As the script drops an event: written under a hidden name, moved in.
bool dropHookEvent(const std::string &hidden, const std::string &named, const std::string &bytes) {
  const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written && ::rename(hidden.c_str(), named.c_str()) == 0;
}
bool dropHookEvent(const fs::path &folder, const std::string &name, const std::string &bytes) {
  return dropHookEvent((folder / ("." + name)).string(), (folder / name).string(), bytes);
}

double processSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_HookIntakeHeldBytes(benchmark::State &state) {
  constexpr int inboxCount = 16;
  constexpr int eventsEach = 100;
  // The largest a reply to a request with a UUID for its id can carry.
  constexpr std::size_t eventBytes = 786'000;
  for (auto _ : state) {
    adapters::testing::SimulatedTechniqueBroker fixture;
    std::vector<fs::path> folders;
    for (int i = 0; i < inboxCount; ++i)
      folders.emplace_back(createHookInbox(fixture));
    const std::string bytes(eventBytes, 'e');
    for (int event = 0; event < eventsEach; ++event)
      for (const auto &folder : folders)
        if (!dropHookEvent(folder, "event." + std::to_string(event) + ".bench.json", bytes))
          return state.SkipWithError("an event could not be written");
    const auto &held = fixture.broker->hookEventBytes();
    // Everything the bound lets in has arrived once the count settles.
    const std::size_t fits = held.bound() / eventBytes;
    fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() >= fits; });
    state.counters["peakHeldMiB"] = static_cast<double>(held.peak()) / (1 << 20);
    state.counters["boundMiB"] = static_cast<double>(held.bound()) / (1 << 20);
    state.counters["eventsHeld"] = static_cast<double>(fixture.broker->hookEventsReceived());
    state.counters["eventsWritten"] = inboxCount * eventsEach;
  }
}
BENCHMARK(BM_HookIntakeHeldBytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HookIntakeRefusedFilesAndPokes(benchmark::State &state) {
  constexpr int refusedCount = 100'000;
  constexpr int pokeCount = 1'000;
  for (auto _ : state) {
    adapters::testing::SimulatedTechniqueBroker fixture;
    // Events of one byte at most: each file of two is refused, as a file
    // too large for a reply would be, after a look at its size.
    const fs::path folder = createHookInbox(fixture, R"({"operation":"create","maximumBytes":1})");
    std::vector<std::string> refused;
    std::vector<std::string> refusedHidden;
    for (int i = 0; i < refusedCount; ++i) {
      refused.push_back((folder / ("event." + std::to_string(i) + ".large.json")).string());
      refusedHidden.push_back((folder / (".event." + std::to_string(i) + ".large.json")).string());
    }
    std::vector<std::string> pokes;
    for (int i = 0; i < pokeCount; ++i)
      pokes.push_back((folder / ("poke." + std::to_string(i))).string());
    const std::string freshHidden = (folder / ".event.fresh.bench.json").string();
    const std::string fresh = (folder / "event.fresh.bench.json").string();
    const std::string freshBytes = "1";
    const std::string twoBytes = "{}";
    const double began = processSeconds();
    const bool made = inChild([&] {
      for (std::size_t i = 0; i < refused.size(); ++i)
        if (!dropHookEvent(refusedHidden[i], refused[i], twoBytes))
          ::_exit(1);
      for (const auto &poke : pokes) {
        ::close(::open(poke.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::unlink(poke.c_str());
        ::usleep(1000);
      }
      if (!dropHookEvent(freshHidden, fresh, freshBytes))
        ::_exit(1);
    });
    if (!made)
      return state.SkipWithError("the folder could not be filled");
    if (!fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() == 1u; }))
      return state.SkipWithError("the fresh event was not delivered");
    state.counters["cpuSeconds"] = processSeconds() - began;

    // The reference: one listing of the folder, a stat of each file.
    const double listingBegan = processSeconds();
    std::size_t listed = 0;
    if (DIR *entries = ::opendir(folder.c_str())) {
      while (const dirent *entry = ::readdir(entries)) {
        struct stat info {};
        if (::fstatat(::dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
          ++listed;
      }
      ::closedir(entries);
    }
    benchmark::DoNotOptimize(listed);
    state.counters["listingSeconds"] = processSeconds() - listingBegan;
    state.counters["listings"] = state.counters["cpuSeconds"] / state.counters["listingSeconds"];
  }
}
BENCHMARK(BM_HookIntakeRefusedFilesAndPokes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files found by a listing (the watch starting, or the kernel's
// queue of events overflowing): oldest first, at most
// HookInbox::maximumListedFiles at a time, each listing taking up after
// the last file the one before handed over.
void BM_HookInboxListingOfRefusedFiles(benchmark::State &state) {
  const auto files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vesk::testing::TemporaryDirectory temporary;
    const fs::path folder = temporary / "inbox";
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i)
      std::ofstream(folder / ("event." + std::to_string(i) + ".large.json")) << "{}";
    std::size_t looks = 0;
    automation::HookInbox inbox(folder, [&looks](const automation::HookEventFile &file) {
      ++looks;
      // As the broker refuses a file over its size: a look at it, no read.
      platform::UniqueFd fd = file.open();
      struct stat info {};
      ::fstat(fd.get(), &info);
      return automation::HookIntake::refused;
    });
    const double began = processSeconds();
    if (!inbox.start())
      return state.SkipWithError("the inbox did not start");
    state.counters["cpuSeconds"] = processSeconds() - began;
    state.counters["looks"] = static_cast<double>(looks);
  }
}
BENCHMARK(BM_HookInboxListingOfRefusedFiles)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace vesk::bench::adapter_benchmarks
