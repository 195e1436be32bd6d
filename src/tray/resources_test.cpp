// The built-in tray images: present, real PNGs of the expected look, and
// written out for the tray host only when the file differs.
#include "tray/resources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tray/tray.hpp"

using namespace vellacor::tray;
namespace fs = std::filesystem;

namespace {

struct Coverage {
  std::size_t opaque = 0;       // alpha 255
  std::size_t transparent = 0;  // alpha 0
  double mean_luma = 0;         // over opaque pixels
};

Coverage coverage(const DecodedImage& img) {
  Coverage c;
  double luma = 0;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    if (img.rgba[i + 3] == 255) {
      ++c.opaque;
      luma += 0.299 * img.rgba[i] + 0.587 * img.rgba[i + 1] + 0.114 * img.rgba[i + 2];
    }
    if (img.rgba[i + 3] == 0) ++c.transparent;
  }
  c.mean_luma = c.opaque ? luma / c.opaque : 0;
  return c;
}

}  // namespace

TEST(TrayResources, BothIdleImagesAreTheSameGlyphInContrastingColours) {
  auto light = resolve_resource(kIdleIcon);
  auto dark = resolve_resource(kIdleIconDark);
  ASSERT_TRUE(light) << light.error();
  ASSERT_TRUE(dark) << dark.error();
  auto a = decode_png(*light);
  auto b = decode_png(*dark);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->width, 64u);
  EXPECT_EQ(a->height, 64u);
  EXPECT_EQ(b->width, 64u);
  EXPECT_EQ(b->height, 64u);

  auto ca = coverage(*a), cb = coverage(*b);
  const std::size_t pixels = 64 * 64;
  // A glyph on a transparent ground: some solid ink, mostly background.
  EXPECT_GT(ca.opaque, pixels / 10);
  EXPECT_GT(ca.transparent, pixels / 2);
  EXPECT_GT(ca.mean_luma, 240) << "the idle image is for dark panels";
  EXPECT_LT(cb.mean_luma, 60) << "the dark image is for a light theme";
  // The same shape: identical alpha everywhere.
  for (std::size_t i = 3; i < a->rgba.size(); i += 4) ASSERT_EQ(a->rgba[i], b->rgba[i]) << "pixel " << i / 4;
  // Corners are background.
  EXPECT_EQ(a->rgba[3], 0);
  EXPECT_EQ(a->rgba.back(), 0);
}

TEST(TrayResources, UnknownNamesAndBrokenImagesAreErrors) {
  auto missing = resolve_resource("resources/tray_recording.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "resource not found: resources/tray_recording.png");
  EXPECT_FALSE(resolve_resource("tray_idle.png")) << "names are whole resource paths";

  auto png = *resolve_resource(kIdleIcon);
  std::vector<std::uint8_t> bytes(png.begin(), png.end());
  EXPECT_FALSE(decode_png(std::span(bytes).first(bytes.size() / 2))) << "truncated";
  EXPECT_FALSE(decode_png(std::span(bytes).first(8))) << "signature only";
  std::vector<std::uint8_t> garbage(200, 0x42);
  EXPECT_FALSE(decode_png(garbage));
  auto flipped = bytes;
  flipped[bytes.size() / 2] ^= 0xff;  // inside the compressed image data
  EXPECT_FALSE(decode_png(flipped));
}

TEST(TrayResources, FileIsWrittenOnceAndReplacedWhenItDiffers) {
  std::string tmpl = (fs::temp_directory_path() / "vel-trayres-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  auto dir = root / "a" / "tray";
  auto png = *resolve_resource(kIdleIcon);

  auto path = write_resource_file(dir, "tray_idle.png", png);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "tray_idle.png");
  EXPECT_EQ(fs::file_size(*path), png.size());

  // Same content: left alone (its time stays what we set).
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(*path, old_time);
  ASSERT_TRUE(write_resource_file(dir, "tray_idle.png", png));
  EXPECT_EQ(fs::last_write_time(*path), old_time);

  // Different content (a damaged file): replaced, no temporary file left.
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << "damaged";
  ASSERT_TRUE(write_resource_file(dir, "tray_idle.png", png));
  EXPECT_EQ(fs::file_size(*path), png.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(write_resource_file(root / "file" / "tray", "tray_idle.png", png));
  fs::remove_all(root);
}
