#include "desktop/asset.hpp"
#include "desktop/asset_server.hpp"

#include <gtest/gtest.h>

using namespace vellacor::desktop;

TEST(AssetScheme, RangeRequests) {
  struct Case {
    std::optional<std::string> range;
    std::uint64_t size;
    int status;
    std::uint64_t offset, length;
    std::optional<std::string> content_range;
  } cases[] = {
      {std::nullopt, 100, 200, 0, 100, std::nullopt},
      {"bytes=0-9", 100, 206, 0, 10, "bytes 0-9/100"},           // first bytes
      {"bytes=40-59", 100, 206, 40, 20, "bytes 40-59/100"},      // a middle range
      {"bytes=-10", 100, 206, 90, 10, "bytes 90-99/100"},        // suffix
      {"bytes=-500", 100, 206, 0, 100, "bytes 0-99/100"},        // suffix longer than the file
      {"bytes=90-", 100, 206, 90, 10, "bytes 90-99/100"},        // open end
      {"bytes=0-", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=50-200", 100, 206, 50, 50, "bytes 50-99/100"},     // end past the file
      {"bytes=100-", 100, 416, 0, 0, "bytes */100"},             // past the end
      {"bytes=150-160", 100, 416, 0, 0, "bytes */100"},
      {"bytes=-0", 100, 416, 0, 0, "bytes */100"},
      {"bytes=0-0", 0, 416, 0, 0, "bytes */0"},
      {"  bytes=1-2 ", 100, 206, 1, 2, "bytes 1-2/100"},
      {"bytes=5-3", 100, 200, 0, 100, std::nullopt},             // not a range: the whole file
      {"bytes=0-1,5-6", 100, 200, 0, 100, std::nullopt},
      {"items=0-1", 100, 200, 0, 100, std::nullopt},
      {"bytes=a-b", 100, 200, 0, 100, std::nullopt},
      {"bytes=0-99999999999", 1ull << 32, 206, 0, kAssetMaxRangeBytes,
       "bytes 0-" + std::to_string(kAssetMaxRangeBytes - 1) + "/4294967296"},  // a bounded range is capped
  };
  for (const auto& c : cases) {
    auto plan = plan_asset_response("/r/a.wav", c.size, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
    const std::string what = c.range.value_or("(no range)");
    EXPECT_EQ(plan.status, c.status) << what;
    EXPECT_EQ(plan.offset, c.offset) << what;
    EXPECT_EQ(plan.length, c.length) << what;
    std::optional<std::string> content_range;
    bool accepts = false;
    for (const auto& [k, v] : plan.headers) {
      if (k == "Content-Range") content_range = v;
      if (k == "Accept-Ranges") accepts = v == "bytes";
    }
    EXPECT_EQ(content_range, c.content_range) << what;
    EXPECT_TRUE(accepts) << what;
    EXPECT_EQ(plan.content_type, "audio/wav");
  }
}

TEST(AssetScheme, PathsAndTypes) {
  EXPECT_EQ(asset_file_path("/%2Fhome%2Fu%2Frec%20one.wav"), std::filesystem::path("/home/u/rec one.wav"));
  EXPECT_EQ(asset_file_path("//home/u/a.wav"), std::filesystem::path("/home/u/a.wav"));
  EXPECT_EQ(asset_file_path("/home/u/a.wav"), std::filesystem::path("/home/u/a.wav"));
  EXPECT_FALSE(asset_file_path("relative%2Fno"));
  EXPECT_FALSE(asset_file_path("/%2Fa%00.wav")) << "no NUL byte";
  EXPECT_FALSE(asset_file_path("/%2Fa%2"));
  EXPECT_FALSE(asset_file_path("/%zz"));
  EXPECT_FALSE(asset_file_path(""));
  struct Case {
    const char* name;
    const char* type;
  } types[] = {{"a.wav", "audio/wav"},  {"a.MP3", "audio/mpeg"}, {"a.m4a", "audio/mp4"}, {"a.mp4", "video/mp4"},
               {"a.ogg", "audio/ogg"},  {"a.flac", "audio/flac"}, {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"},
               {"a.mov", "video/quicktime"}, {"a.bin", "application/octet-stream"}, {"noext", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(asset_content_type(t.name), t.type) << t.name;
}

TEST(AssetScheme, MediaOriginJoinsThePagePolicy) {
  const std::string policy = "default-src 'self'; img-src 'self' data:; media-src 'self' blob: asset:; connect-src 'self'";
  EXPECT_EQ(add_policy_source(policy, "media-src", "http://127.0.0.1:4321"),
            "default-src 'self'; img-src 'self' data:; media-src 'self' blob: asset: http://127.0.0.1:4321; connect-src 'self'");
  EXPECT_EQ(add_policy_source("default-src 'self'", "media-src", "http://127.0.0.1:1"),
            "default-src 'self'; media-src http://127.0.0.1:1");
  // A directive whose name only begins the same is another directive.
  EXPECT_EQ(add_policy_source("media-srcx a; media-src b", "media-src", "c"), "media-srcx a; media-src b c");
}
