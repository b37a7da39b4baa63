#pragma once

// Application icons for the controller: the workspace's picture of a bundle,
// whatever its size, resampled smoothly to a small square and encoded as
// PNG. Icons are rendered on the main executor when a controller asks, so the
// work is bounded by the source's pixel count and nothing else.

#include <cstdint>
#include <optional>

#include "core/Base64.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// The picture at `width` x `height`: each target pixel averages the source
// pixels it covers when shrinking, and blends its four nearest when
// growing, with colours weighted by their alpha so that transparent pixels
// lend no colour to their neighbours. None for an invalid source or size.
std::optional<platform::RGBAImage> resampleImage(const platform::RGBAImage &source, std::uint32_t width,
                                                 std::uint32_t height);

// An 8-bit RGBA PNG of the picture; none when it is invalid or libpng fails.
std::optional<core::Data> encodePNG(const platform::RGBAImage &image);

// Both: the picture as a `side` x `side` PNG.
std::optional<core::Data> renderIconPNG(const platform::RGBAImage &source, std::uint32_t side);

} // namespace vesk::clients
