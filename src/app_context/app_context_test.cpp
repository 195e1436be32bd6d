/*
 * Each test builds the application context and pins one part of it: the identity and package data,
 * the window icon, the content security policy, the plugin settings, the asset scope or the pages
 * served. Expected values are written out literally, so a change to the configuration has to be
 * repeated here. Two tests go past plain comparison: one takes the update key apart down to its
 * bytes, the other puts a real directory tree with a symlink on disk for the asset scope to judge.
 * Versions are checked against the package's own version, the way an update announcement would be.
 */
#include "app_context/app_context.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <regex>

using namespace vellacor::app_context;
namespace fs = std::filesystem;

namespace {
// Four characters decode to three bytes, so a buffer as long as the input is large enough. The
// 152-character update key has one padding sign: it decodes to 114 bytes and is cut to 113.
// Malformed input gives an empty string, which fails the checks that follow.
std::string base64_decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}
}  // namespace

TEST(AppContext, IdentityAndPackage) {
  auto ctx = build_application_context();
  const auto& id = ctx.configuration.identity;
  EXPECT_EQ(id.product_name, "Vellacor");
  EXPECT_EQ(id.version, "0.1.1");
  EXPECT_EQ(id.identifier, "com.vellacor.app");
  EXPECT_EQ(ctx.package.name, "Vellacor");
  EXPECT_EQ(ctx.package.description, "Vellacor");
  EXPECT_EQ(ctx.package.package_name, "vellacor");
  EXPECT_EQ(ctx.package.authors.size(), 7u);
  // The two empty strings are part of the comparison, so a package version that gained a
  // pre-release or build tag would fail.
  EXPECT_EQ(ctx.package.version, (Version{0, 1, 1, "", ""}));
  EXPECT_EQ(ctx.configuration.build.pages_directory, "../dist");
  EXPECT_EQ(ctx.configuration.packaging.icons.front(), "icons/32x32.png");
  EXPECT_FALSE(ctx.configuration.security.freeze_prototype);
  EXPECT_FALSE(ctx.configuration.security.global_page_api);
  EXPECT_TRUE(ctx.configuration.security.rewrite_page_policy);
}

TEST(AppContext, DefaultWindowIconIsTheBadgeDrawnAtBuildTime) {
  auto ctx = build_application_context();
  const auto icon = ctx.default_window_icon;
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  // Four bytes per pixel, rows of 32 pixels, alpha last: the pixel (16, 2) has its alpha at (2 *
  // 32 + 16) * 4 + 3 = 323.
  auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "round: the corners are clear";
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255) << "rows top to bottom, the badge filled";
  EXPECT_EQ(alpha(16, 16), 255);
  // The glyph is lighter than the badge around it.
  int light = 0;
  // Only the first colour byte is looked at, and only in fully opaque pixels, so the softened rim
  // of the badge does not count as glyph.
  for (int i = 0; i < 32 * 32; ++i) light += icon[i * 4] > 0x80 && icon[i * 4 + 3] == 255;
  // A missing glyph would give no light pixels; a light badge would give more than half of the
  // 1024.
  EXPECT_GT(light, 20);
  EXPECT_LT(light, 32 * 32 / 2);
}

TEST(AppContext, PolicyIsTheOneTextOfTheConfiguration) {
  auto ctx = build_application_context();
  const auto& policy = ctx.configuration.security.content_security_policy;
  // The two checks below see only the start and the end of the policy; the length catches text
  // added or lost in the middle.
  EXPECT_EQ(policy.size(), 199u);
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';"));
  EXPECT_TRUE(policy.ends_with("connect-src 'self' https: wss:"));
}

TEST(AppContext, VersionsCompareAsSemanticVersions) {
  auto ctx = build_application_context();
  // True when the announced version ranks above the package's 0.1.1. A text that does not parse
  // records a failure and counts as not newer, which also keeps the empty optional from being
  // dereferenced.
  auto newer = [&](std::string_view announced) {
    auto v = parse_version(announced);
    EXPECT_TRUE(v.has_value()) << announced;
    return v && compare_versions(*v, ctx.package.version) > 0;
  };
  EXPECT_FALSE(newer("0.1.1")) << "an update announcing this very version is not newer";
  EXPECT_FALSE(newer("0.1.1+build.7"));
  // A pre-release ranks below its own release, so 0.1.1-rc.1 is older than 0.1.1.
  EXPECT_FALSE(newer("0.1.1-rc.1"));
  EXPECT_FALSE(newer("0.1.0"));
  EXPECT_TRUE(newer("0.1.2"));
  EXPECT_TRUE(newer("0.2.0"));
  EXPECT_TRUE(newer("1.0.0-alpha"));
  // With equal leading identifiers, the version with more of them ranks higher.
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0-alpha"), *parse_version("1.0.0-alpha.1")) < 0);
  // Numeric identifiers compare as numbers: as text, "10" would sort before "2".
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0-2"), *parse_version("1.0.0-10")) < 0);
  // A numeric identifier ranks below an alphanumeric one.
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0-10"), *parse_version("1.0.0-alpha")) < 0);
  for (std::string_view bad : {"", "0.1", "0.1.1.1", "01.1.1", "a.b.c", "1.2.3-", "1.2.3+", "1.2.3-a..b", "-1.2.3"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

TEST(AppContext, PluginSettingsHoldTheDeepLinkSchemeAndTheUpdater) {
  auto ctx = build_application_context();
  const auto& plugins = ctx.configuration.plugins;
  ASSERT_EQ(plugins.size(), 2u) << "only deep-link and updater have settings";
  // The nested braces build {"desktop": {"schemes": ["vellacor"]}}: lists of name and value pairs
  // become objects, the lone string an array.
  EXPECT_EQ(plugins.at("deep-link"), (nlohmann::json{{"desktop", {{"schemes", {"vellacor"}}}}}));
  const auto& updater = plugins.at("updater");
  // The manifest's one address on the build's update host; a build without
  // one has none and looks for no updates.
  if (std::string_view(VELLACOR_UPDATE_HOST).empty()) {
    EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array());
    EXPECT_EQ(updater_settings().endpoint, "");
  } else {
    // Asserted before the element is read, because indexing a const json array past its end is
    // undefined.
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater["endpoints"][0];
    EXPECT_EQ(endpoint, "https://" VELLACOR_UPDATE_HOST "/vellacor/latest.json");
  }

  // The key: base64 of a minisign public key file.
  std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  std::smatch m;
  // The match keeps iterators into file, so file has to stay unchanged while m is read below.
  ASSERT_TRUE(std::regex_match(file, m, std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\n([A-Za-z0-9+/=]{56})\n")))
      << file;
  std::string key = base64_decode(m[2]);
  // Two bytes of algorithm, eight of key id and 32 of Ed25519 key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed") << "an Ed25519 minisign key";
  std::string id;
  // The id is stored lowest byte first in bytes 2 to 9 and printed highest first, hence the loop
  // downwards. Without the cast, bytes from 0x80 up could format as negative numbers.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
  EXPECT_EQ(id, m[1].str()) << "the comment names the key's id";
}

TEST(AppContext, AssetScopeCoversTheRecordingsOnly) {
  // The process id keeps test runs at the same time out of each other's tree.
  auto base = fs::temp_directory_path() / ("vellacor-scope-" + std::to_string(::getpid()));
  auto home = base / "home";
  auto data = home / ".local/share/com.vellacor.app";
  fs::create_directories(data / "recordings/.hidden");
  fs::create_directories(data / "recordings/sub");
  std::ofstream(data / "history.db") << "x";
  std::ofstream(data / "recordings/a.wav") << "x";
  // The link's own name lies inside the recordings and ends in .wav; only its target lies outside,
  // so matching the name alone would let it through.
  fs::create_symlink("/etc/hostname", data / "recordings/link.wav");
  // Values for the $ variables in the scope's patterns, passed in so that the result does not
  // depend on the real environment.
  std::map<std::string, fs::path> vars{{"HOME", home}, {"APPDATA", data}};
  auto scope = build_application_context().configuration.security.asset_scope;
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {data / "recordings/a.wav", true},
      {data / "recordings/vellacor-1700000000.wav", true},  // need not exist yet
      {data / "recordings/.hidden/b.wav", false},  // wildcards never reach hidden names
      {data / "recordings/sub/c.wav", true},
      {data / "history.db", false},
      {data / "recordings/../history.db", false},
      {data / "recordings/link.wav", false},  // leads out through a link
      {home / "notes.txt", false},
      {"/etc/passwd", false},
      {"recordings/a.wav", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path, vars), c.allowed) << c.path;
  EXPECT_FALSE(scope.allows(data / "recordings/a.wav", {{"HOME", home}})) << "an unknown variable matches nothing";
  // The first list allows and the second denies; a.wav matches only the first.
  FileScope denying{{"$APPDATA/**"}, {"$APPDATA/recordings/.hidden/**"}};
  EXPECT_TRUE(denying.allows(data / "recordings/a.wav", vars));
  EXPECT_FALSE(denying.allows(data / "recordings/.hidden/b.wav", vars)) << "deny wins";
  // Removes the symlink itself, not the file it points to.
  fs::remove_all(base);
}

TEST(AppContext, PagesOfTheThreeWindowsAreServed) {
  auto ctx = build_application_context();
  auto server = make_page_server(ctx);
  struct Case {
    std::string_view path, key, title;
    bool style_nonce;
  };
  // A path that ends in a slash is answered with the index.html below it, and the key names the
  // page actually served.
  const Case cases[] = {
      {"/", "/index.html", "<title>Vellacor</title>", false},
      {"/src/overlay/index.html", "/src/overlay/index.html", "<title>Recording Overlay</title>", true},
      {"/src/chat/", "/src/chat/index.html", "<title>Chat</title>", true},
  };
  for (const auto& c : cases) {
    auto r = server->serve(c.path);
    EXPECT_EQ(r.key, c.key);
    EXPECT_NE(r.body.find(c.title), std::string::npos) << c.path;
    // Asserted because the next line reads the first header without a bounds check.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second.find("'nonce-") != std::string::npos, c.style_nonce) << c.path;
  }
}
