#pragma once
// The "asset" scheme: local files a page may load (recordings, the files the
// user chose) served with their media types and HTTP range requests, so that
// a player streams a long recording instead of reading it whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellacor::desktop {

inline constexpr std::string_view kAssetScheme = "asset";
// A single response carries at most this many bytes of a bounded range; the
// player asks for the rest.
inline constexpr std::uint64_t kAssetMaxRangeBytes = 16u << 20;

// The file path an asset URL names: "asset://localhost/%2Fhome%2Fa.wav" has
// the request path "/%2Fhome%2Fa.wav", which names "/home/a.wav". Nothing for
// a path that does not decode to an absolute path.
std::optional<std::filesystem::path> asset_file_path(std::string_view request_path);

// The media type by file extension (case-blind); application/octet-stream
// when unknown.
std::string asset_content_type(const std::filesystem::path& path);

struct AssetPlan {
  int status = 200;  // 200, 206, 403, 404 or 416
  std::uint64_t offset = 0;  // first byte to send
  std::uint64_t length = 0;  // bytes to send
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What to answer for a file of `size` bytes and the request's Range header
// (nothing when absent). Only single "bytes=" ranges are honoured; a header
// of another form is ignored and the whole file is sent.
AssetPlan plan_asset_response(const std::filesystem::path& path, std::uint64_t size,
                              std::optional<std::string_view> range);

}  // namespace vellacor::desktop
