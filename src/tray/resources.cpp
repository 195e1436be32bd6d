/*
 * Finds embedded image bytes by name, checks that they decode as PNG, and puts them on disk for
 * another process to read. The three functions share no state and hand failures back as text. A
 * lookup result is a view of the embedded bytes, while a decoded image owns its pixels.
 */
#include "tray/resources.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vellacor::tray {

namespace fs = std::filesystem;

std::expected<std::span<const std::uint8_t>, std::string> resolve_resource(std::string_view name) {
  // Linear search by exact match, so "tray_idle.png" does not find "resources/tray_idle.png".
  for (const auto& r : embedded_resources())
    if (r.name == name) return r.bytes;
  return std::unexpected(fmt::format("resource not found: {}", name));
}

std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(fmt::format("not a PNG image: {}", image.message));
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  // The size macro depends on the format, which therefore has to be set first: 64 by 64 pixels in
  // RGBA need 64 * 64 * 4 = 16384 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(fmt::format("the PNG image cannot be decoded: {}", message));
  }
  if (out.width == 0 || out.height == 0) return std::unexpected(std::string("the PNG image is empty"));
  return out;
}

std::expected<fs::path, std::string> write_resource_file(const fs::path& dir, std::string_view file_name,
                                                         std::span<const std::uint8_t> bytes) {
  auto path = dir / std::string(file_name);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::vector<char> current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The cast makes bytes above 127 compare equal where char is signed. Different lengths also
      // count as a difference.
      if (std::ranges::equal(current, bytes, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        return path;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // The temporary file sits in the target's own directory, because rename() replaces a file
  // atomically only within one file system.
  auto tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for data that never
  // reached the disk. From here on the first error is the one kept and reported.
  if (::fsync(fd) != 0 && !err) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  return path;
}

}  // namespace vellacor::tray
