/*
 * Turns the two texts a request brings, its path and its Range header, into an absolute file path
 * and a plan of status, offset, length and headers. Nothing here opens or checks a file: the
 * caller decodes the path, finds the size itself and passes it in. The functions share no mutable
 * state. Planning starts from a full 200 answer and moves to 206 or 416 only once the range has
 * parsed.
 */
#include "desktop/asset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace vellacor::desktop {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text, a character other than a digit, and a value beyond 64 bits all give nothing, so
// callers need a single test for an unusable number.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::filesystem::path> asset_file_path(std::string_view request_path) {
  std::string out;
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/%2Fa%2" the last '%' is at 5 and the size is 7,
      // so 5 + 2 fails.
      if (i + 2 >= request_path.size()) return std::nullopt;
      int hi = hex(request_path[i + 1]), lo = hex(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" is caught like a raw NUL, which would cut the name short in
    // system calls.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  // The URL's own path separator comes first: "//home/a.wav" or "/home/a.wav".
  if (out.starts_with("//")) out.erase(0, 1);
  if (out.empty() || out.front() != '/') return std::nullopt;
  return std::filesystem::path(out);
}

std::string asset_content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".aac", "audio/aac"},        {".avi", "video/x-msvideo"}, {".css", "text/css"},
      {".flac", "audio/flac"},      {".gif", "image/gif"},       {".html", "text/html"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},      {".js", "text/javascript"},
      {".json", "application/json"}, {".m4a", "audio/mp4"},      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},  {".mp3", "audio/mpeg"},      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},        {".ogg", "audio/ogg"},       {".opus", "audio/opus"},
      {".pdf", "application/pdf"},  {".png", "image/png"},       {".svg", "image/svg+xml"},
      {".txt", "text/plain"},       {".wav", "audio/wav"},       {".weba", "audio/webm"},
      {".webm", "video/webm"},      {".webp", "image/webp"},     {".wma", "audio/x-ms-wma"},
      {".woff2", "font/woff2"},
  };
  std::string ext = path.extension().string();
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

AssetPlan plan_asset_response(const std::filesystem::path& path, std::uint64_t size,
                              std::optional<std::string_view> range) {
  AssetPlan plan;
  plan.content_type = asset_content_type(path);
  plan.headers.emplace_back("Accept-Ranges", "bytes");
  plan.length = size;
  // From here until the status is set to 206, returning the plan unchanged means the whole file
  // with 200.
  if (!range) return plan;
  std::string_view r = trim(*range);
  if (!r.starts_with("bytes=") || r.find(',') != std::string_view::npos) return plan;
  r = trim(r.substr(6));
  auto dash = r.find('-');
  if (dash == std::string_view::npos) return plan;
  auto first_text = trim(r.substr(0, dash)), last_text = trim(r.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    // The last n bytes.
    auto n = number(last_text);
    if (!n) return plan;
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (*n == 0 || size == 0) {
      plan = AssetPlan{416, 0, 0, plan.content_type, plan.headers};
      plan.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return plan;
    }
    // The clamp keeps the subtraction from wrapping: "-500" of 100 bytes starts at 0, "-10" at 90.
    first = size - std::min(*n, size);
    last = size - 1;
  } else {
    auto f = number(first_text);
    if (!f) return plan;
    std::optional<std::uint64_t> l;
    if (!last_text.empty()) {
      l = number(last_text);
      // Checked before the size, so a reversed range such as "150-120" of 100 bytes is ignored
      // instead of answered with 416.
      if (!l || *l < *f) return plan;
    }
    // Also catches size 0, which makes size - 1 sound below.
    if (*f >= size) {
      plan = AssetPlan{416, 0, 0, plan.content_type, plan.headers};
      plan.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return plan;
    }
    first = *f;
    last = l ? std::min(*l, size - 1) : size - 1;
    // A bounded range answers at most the cap; an open one streams from disk.
    if (l && last - first + 1 > kAssetMaxRangeBytes) last = first + kAssetMaxRangeBytes - 1;
  }
  plan.status = 206;
  plan.offset = first;
  // Both ends are inclusive, hence the 1: 40-59 is 20 bytes.
  plan.length = last - first + 1;
  plan.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  return plan;
}

}  // namespace vellacor::desktop
