// Cost of the adapter bundle digest, which every listing and every launch
// computes again. Over a bundle of 64 MiB (the most a bundle may hold) it
// should take at most 1.5 times one plain loop that reads and hashes the
// same files with EVP: the walk, the sort and the framing may cost little
// beside the reading and the hashing themselves.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/testing/AdapterTestSupport.h"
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
