// Rendering an application icon for the controller: the workspace's 1024 x
// 1024 picture resampled to 64 x 64 and encoded as PNG. Icons are rendered
// on the main executor when a controller asks, so the goal is under 5 ms an
// icon.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "clients/mac/ApplicationIconRenderer.h"

namespace vesk::bench::mac_icon_benchmarks {

namespace {

// A picture with detail and soft edges, so that neither the resampling nor
// the compression meets a trivial case.
vesk::platform::RGBAImage sourceIcon(std::uint32_t side) {
  vesk::platform::RGBAImage image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t *pixel = image.pixels.data() + (std::size_t{y} * side + x) * 4;
      pixel[0] = static_cast<std::uint8_t>(x * 255 / side);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / side);
      pixel[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      const auto edge = std::min({x, y, side - 1 - x, side - 1 - y});
      pixel[3] = static_cast<std::uint8_t>(edge >= 64 ? 255 : edge * 4);
    }
  return image;
}

void renderIcon(benchmark::State &state) {
  const auto source = sourceIcon(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto png = vesk::clients::renderIconPNG(source, 64);
    if (!png)
      state.SkipWithError("the icon did not render");
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(renderIcon)->Arg(1024)->Arg(512)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::mac_icon_benchmarks
