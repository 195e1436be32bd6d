#pragma once
// The tray's application resources: the icon images, generated at build time
// and carried inside the executable, decoded and checked before use, and
// written out as files for the desktop's tray host to read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::tray {

struct EmbeddedResource {
  std::string_view name;  // "resources/tray_idle.png"
  std::span<const std::uint8_t> bytes;
};

// Every resource built into the program.
std::span<const EmbeddedResource> embedded_resources();

// The bytes of the resource `name`, or an error naming it.
std::expected<std::span<const std::uint8_t>, std::string> resolve_resource(std::string_view name);

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, row by row
};

// Decodes PNG data completely (a truncated or corrupt image fails).
std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes);

// Writes `bytes` as `dir`/`file_name` unless the file already holds exactly
// them (atomically, creating `dir`); returns the file's path.
std::expected<std::filesystem::path, std::string> write_resource_file(const std::filesystem::path& dir,
                                                                      std::string_view file_name,
                                                                      std::span<const std::uint8_t> bytes);

}  // namespace vellacor::tray
