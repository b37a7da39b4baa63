/*
 * Scales an RGBA image to a given size and encodes it as PNG in memory. `renderIconPNG` chains the
 * two steps, and an invalid image, a zero size or a libpng error comes out as no value. Scaling
 * works one axis at a time from weights computed beforehand, on colours multiplied by their alpha,
 * which are divided out again at the end.
 */
#include "clients/mac/ApplicationIconRenderer.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <vector>

#include <png.h>

namespace vesk::clients {

namespace {

struct Tap {
  std::uint32_t index = 0;
  float weight = 0;
};

// For each target position along one axis, the source positions it draws
// from and their weights (summing to 1).
std::vector<std::vector<Tap>> axisTaps(std::uint32_t sourceSize, std::uint32_t targetSize) {
  std::vector<std::vector<Tap>> taps(targetSize);
  const double scale = static_cast<double>(sourceSize) / targetSize;
  for (std::uint32_t target = 0; target < targetSize; ++target) {
    auto &out = taps[target];
    if (scale > 1) {
      // The source span the target pixel covers, each source pixel weighted
      // by how much of it lies inside.
      const double begin = target * scale;
      const double end = begin + scale;
      // Shrinking 5 pixels to 2 gives a scale of 2.5: target 0 covers 0 to 2.5 and takes pixels 0,
      // 1 and 2 with weights 0.4, 0.4 and 0.2. The test against `sourceSize` keeps a rounded-up
      // `end` from reaching past the last pixel.
      for (auto index = static_cast<std::uint32_t>(begin); index < sourceSize && index < end; ++index) {
        double covered = std::min<double>(end, index + 1.0) - std::max<double>(begin, index);
        if (covered > 0)
          out.push_back({index, static_cast<float>(covered / scale)});
      }
    } else {
      // Enlarging interpolates between pixel centres, hence the two halves. From 2 pixels to 4,
      // target 1 lands at 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1; target 0 would land
      // at -0.25 and is clamped to the edge. At equal sizes each target gets its own pixel with
      // weight 1.
      double centre = std::clamp((target + 0.5) * scale - 0.5, 0.0, static_cast<double>(sourceSize - 1));
      auto low = static_cast<std::uint32_t>(centre);
      auto high = std::min(low + 1, sourceSize - 1);
      auto fraction = static_cast<float>(centre - low);
      out.push_back({low, 1 - fraction});
      if (high != low && fraction > 0)
        out.push_back({high, fraction});
    }
  }
  return taps;
}

// libpng reports a fatal error by jumping back to the setjmp in
// writePNGRows, so that function holds nothing whose destructor a jump
// would skip; the bytes collect in a vector owned by its caller.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The vector needs no flushing, but a null flush function would make libpng fall back to its
// default, which takes the io pointer for a FILE.
void flushNothing(png_structp) {}

// On failure `out` may already hold part of the file, so the caller must discard it.
bool writePNGRows(const platform::RGBAImage &image, png_bytep *rows, std::vector<std::uint8_t> *out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png)
    return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // This is zero on the first pass and nonzero when libpng jumps back. It must come before the
  // calls that can report an error, and `png` and `info` are not reassigned in between, so they
  // can still be destroyed here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendBytes, flushNothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

} // namespace

std::optional<platform::RGBAImage> resampleImage(const platform::RGBAImage &source, std::uint32_t width,
                                                 std::uint32_t height) {
  if (!source.isValid() || width == 0 || height == 0)
    return std::nullopt;
  // The weights depend on the position along one axis alone, so one list serves all rows and
  // another all columns.
  const auto columns = axisTaps(source.width, width);
  const auto rows = axisTaps(source.height, height);

  // Premultiplied colour, one pass across each row, then one down each column.
  std::vector<float> across(std::size_t{source.height} * width * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t *sourceRow = source.pixels.data() + std::size_t{y} * source.width * 4;
    float *outRow = across.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (const Tap &tap : columns[x]) {
        const std::uint8_t *pixel = sourceRow + std::size_t{tap.index} * 4;
        // Weighting colour by alpha keeps the hidden colour of transparent pixels out of the
        // result: half opaque red and half fully transparent gives an alpha of 127.5 and, after
        // the division below, still pure red.
        const float alpha = pixel[3] * tap.weight;
        r += pixel[0] * alpha;
        g += pixel[1] * alpha;
        b += pixel[2] * alpha;
        a += alpha;
      }
      float *out = outRow + std::size_t{x} * 4;
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }

  platform::RGBAImage result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  auto toByte = [](float value) {
    // Rounds to nearest; the clamp catches sums that float error pushes just outside a byte.
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (const Tap &tap : rows[y]) {
        // `across` already has the target's width but still the source's height, so a tap's index
        // picks a source row here.
        const float *pixel = across.data() + (std::size_t{tap.index} * width + x) * 4;
        r += pixel[0] * tap.weight;
        g += pixel[1] * tap.weight;
        b += pixel[2] * tap.weight;
        a += pixel[3] * tap.weight;
      }
      std::uint8_t *out = result.pixels.data() + (std::size_t{y} * width + x) * 4;
      // A fully transparent pixel keeps the zeros the vector was filled with, which avoids
      // dividing by zero.
      if (a > 0) {
        out[0] = toByte(r / a);
        out[1] = toByte(g / a);
        out[2] = toByte(b / a);
      }
      out[3] = toByte(a);
    }
  }
  return result;
}

std::optional<core::Data> encodePNG(const platform::RGBAImage &image) {
  if (!image.isValid())
    return std::nullopt;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    // libpng only reads the rows it is given to write.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  std::vector<std::uint8_t> bytes;
  if (!writePNGRows(image, rows.data(), &bytes))
    return std::nullopt;
  return core::Data(std::move(bytes));
}

std::optional<core::Data> renderIconPNG(const platform::RGBAImage &source, std::uint32_t side) {
  // Width and height are scaled independently, so a source that is not square is stretched to fill
  // the square.
  auto resampled = resampleImage(source, side, side);
  if (!resampled)
    return std::nullopt;
  return encodePNG(*resampled);
}

} // namespace vesk::clients
