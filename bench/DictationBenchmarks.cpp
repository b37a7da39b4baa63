// A 64 MiB model download from a loopback HTTPS server: the transfer is
// written to its file as it arrives, so the process's peak resident memory
// grows by far less than the model (the counter, in MiB; the run fails at
// 4 MiB or more). The time is the whole download, install included.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <unistd.h>

#include "core/EventLoop.h"
#include "dictation/engines/WhisperModelDownloader.h"
#include "test_support/LoopbackHttpsServer.h"

namespace vesk::bench::dictation_benchmarks {

namespace {


constexpr std::size_t modelSize = 64u << 20;
constexpr dictation::WhisperModelCatalog::Entry model{"bench", "Bench", "ggml-bench.bin", modelSize};

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DownloadOf64MiBWritesAsItArrives(benchmark::State &state) {
  char pattern[] = "/tmp/vesk-dictation-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  ::setenv("TMPDIR", folder.c_str(), 1);
  vesk::testing::LoopbackHttpsServer server(folder);
  vesk::testing::ScriptedResponse response;
  response.generatedSize = modelSize;
  server.respond(response);
  core::SerialQueue main("bench.main");
  dictation::WhisperModelDownloader::Options options;
  options.baseURL = server.baseURL();
  options.trustedCertificates = server.certificateFile();
  auto downloader = dictation::WhisperModelDownloader::make(main, folder / "models", options);

  long growth = 0;
  for (auto _ : state) {
    std::promise<std::optional<std::string>> ended;
    long before = peakResidentKiB();
    main.post([&] {
      downloader->setOnChange([&](const std::optional<dictation::WhisperModelDownloader::Progress> &progress) {
        if (!progress || progress->failure)
          ended.set_value(progress ? progress->failure : std::nullopt);
      });
      downloader->start(model);
    });
    auto failure = ended.get_future().get();
    growth = std::max(growth, peakResidentKiB() - before);
    if (failure) {
      state.SkipWithError(failure->c_str());
      break;
    }
    main.sync();
  }
  main.post([&] { downloader.reset(); });
  main.sync();
  state.counters["peakResidentGrowthMiB"] = static_cast<double>(growth) / 1024.0;
  if (growth >= 4 * 1024)
    state.SkipWithError("peak resident memory grew by 4 MiB or more");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DownloadOf64MiBWritesAsItArrives)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

} // namespace vesk::bench::dictation_benchmarks
