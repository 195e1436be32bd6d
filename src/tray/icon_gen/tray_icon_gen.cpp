// Draws the tray icons (a microphone glyph, light for dark panels and dark for
// light ones) and writes them as PNG data into a C++ source, plus the PNG
// files themselves for a look. With a third argument it also draws the
// default window icon (the glyph on a round badge) as icons/32x32.png in the
// PNG directory, and writes that PNG's decoded pixels into a second source.
//
//   tray_icon_gen <out.cpp> <png-dir> [<window-icon.cpp>]
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 64;          // pixels; hosts scale down
constexpr double kGrid = 24.0;     // the glyph is designed on a 24-unit grid
constexpr int kSamples = 4;        // per axis, for edge coverage

struct Vec {
  double x, y;
};
double length(Vec v) { return std::hypot(v.x, v.y); }

double segment_distance(Vec p, Vec a, Vec b) {
  Vec ab{b.x - a.x, b.y - a.y}, ap{p.x - a.x, p.y - a.y};
  double t = std::clamp((ap.x * ab.x + ap.y * ab.y) / (ab.x * ab.x + ab.y * ab.y), 0.0, 1.0);
  return length({ap.x - t * ab.x, ap.y - t * ab.y});
}

// Signed distance to the glyph in grid units (negative inside).
double glyph(Vec p) {
  constexpr double stroke = 1.9;
  // Capsule of the microphone head.
  double head = segment_distance(p, {12, 6.2}, {12, 10.8}) - 3.6;
  // The U-shaped holder below and around it, with round ends.
  constexpr Vec c{12, 11};
  constexpr double r = 6.6;
  double holder = p.y >= c.y ? std::abs(length({p.x - c.x, p.y - c.y}) - r) - stroke / 2
                             : std::min(length({p.x - (c.x - r), p.y - c.y}), length({p.x - (c.x + r), p.y - c.y})) -
                                   stroke / 2;
  double stem = segment_distance(p, {12, 17.6}, {12, 20.6}) - stroke / 2;
  double base = segment_distance(p, {8.4, 20.9}, {15.6, 20.9}) - stroke / 2;
  return std::min({head, holder, stem, base});
}

std::vector<std::uint8_t> draw(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          Vec p{(x + (sx + 0.5) / kSamples) * kGrid / kSize, (y + (sy + 0.5) / kSamples) * kGrid / kSize};
          if (glyph(p) <= 0) ++inside;
        }
      auto* px = &rgba[(y * kSize + x) * 4];
      px[0] = r;
      px[1] = g;
      px[2] = b;
      px[3] = static_cast<std::uint8_t>(std::lround(255.0 * inside / (kSamples * kSamples)));
    }
  return rgba;
}

// The window icon: a light glyph on a dark round badge, so that it reads on
// light and dark title bars and task lists alike.
constexpr int kWindowIconSize = 32;
std::vector<std::uint8_t> draw_window_icon() {
  constexpr int n = kWindowIconSize;
  std::vector<std::uint8_t> rgba(n * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int badge = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          Vec p{(x + (sx + 0.5) / kSamples) * kGrid / n, (y + (sy + 0.5) / kSamples) * kGrid / n};
          if (length({p.x - 12, p.y - 12}) <= 11.5) ++badge;
          // The glyph a little smaller, centred on the badge.
          if (glyph({12 + (p.x - 12) / 0.78, 13.4 + (p.y - 12) / 0.78}) <= 0) ++mark;
        }
      const double a = static_cast<double>(badge) / (kSamples * kSamples);
      const double m = static_cast<double>(std::min(mark, badge)) / std::max(badge, 1);
      auto* px = &rgba[(y * n + x) * 4];
      for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<std::uint8_t>(std::lround(0x21 + m * (0xff - 0x21)));
      px[3] = static_cast<std::uint8_t>(std::lround(255.0 * a));
    }
  return rgba;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int side = kSize) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  return rgba;
}

bool write_atomically(const std::string& path, const std::string& text) {
  auto tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  std::filesystem::rename(tmp, path);
  return true;
}

// The window icon's PNG for a look, and its decoded pixels as a source.
bool write_window_icon(const std::filesystem::path& png_dir, const std::string& cpp_path) {
  auto png = encode_png(draw_window_icon(), kWindowIconSize);
  auto rgba = decode_png(png);
  if (png.empty() || rgba.size() != kWindowIconSize * kWindowIconSize * 4) return false;
  std::filesystem::create_directories(png_dir / "icons");
  std::ofstream(png_dir / "icons" / "32x32.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::string cpp =
      "// Generated by tray_icon_gen at build time; do not edit.\n"
      "#include \"tray/window_icon.hpp\"\n\n"
      "namespace vellacor::tray {\n\nnamespace {\n"
      "const std::uint8_t kWindowIcon[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 16 == 0) cpp += "\n    ";
    cpp += std::to_string(rgba[i]) + ",";
  }
  cpp +=
      "\n};\n}  // namespace\n\n"
      "std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon; }\n\n"
      "}  // namespace vellacor::tray\n";
  return write_atomically(cpp_path, cpp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <out.cpp> <png-dir> [<window-icon.cpp>]\n", argv[0]);
    return 2;
  }
  if (argc == 4 && !write_window_icon(argv[2], argv[3])) {
    std::fprintf(stderr, "Writing the window icon failed\n");
    return 1;
  }
  struct Icon {
    const char* name;
    const char* symbol;
    std::uint8_t r, g, b;
  };
  // The light glyph suits dark panels; the dark one is for a light theme.
  const Icon icons[] = {{"resources/tray_idle.png", "kTrayIdle", 0xff, 0xff, 0xff},
                        {"resources/tray_idle_dark.png", "kTrayIdleDark", 0x21, 0x21, 0x21}};

  std::filesystem::create_directories(argv[2]);
  std::string cpp =
      "// Generated by tray_icon_gen at build time; do not edit.\n"
      "#include \"tray/resources.hpp\"\n\n"
      "namespace vellacor::tray {\n\nnamespace {\n";
  for (const auto& icon : icons) {
    auto png = encode_png(draw(icon.r, icon.g, icon.b));
    if (png.empty()) {
      std::fprintf(stderr, "PNG encoding failed for %s\n", icon.name);
      return 1;
    }
    std::ofstream(std::filesystem::path(argv[2]) / std::filesystem::path(icon.name).filename(), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    cpp += std::string("const std::uint8_t ") + icon.symbol + "[] = {";
    for (std::size_t i = 0; i < png.size(); ++i) {
      if (i % 16 == 0) cpp += "\n    ";
      cpp += std::to_string(png[i]) + ",";
    }
    cpp += "\n};\n";
  }
  cpp += "\nconst EmbeddedResource kResources[] = {\n";
  for (const auto& icon : icons)
    cpp += std::string("    {\"") + icon.name + "\", {" + icon.symbol + ", sizeof(" + icon.symbol + ")}},\n";
  cpp +=
      "};\n\n}  // namespace\n\n"
      "std::span<const EmbeddedResource> embedded_resources() { return kResources; }\n\n"
      "}  // namespace vellacor::tray\n";

  auto tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << cpp;
    if (!out) return 1;
  }
  std::filesystem::rename(tmp, argv[1]);
  return 0;
}
