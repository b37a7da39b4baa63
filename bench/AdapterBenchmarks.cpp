// Cost of the adapter bundle digest, which every listing and every launch
// computes again. Over a bundle of 64 MiB (the most a bundle may hold) it
// should take at most 1.5 times one plain loop that reads and hashes the
// same files with EVP: the walk, the sort and the framing may cost little
// beside the reading and the hashing themselves.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/AdapterProcess.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "core/EventLoop.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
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
