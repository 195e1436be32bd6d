/*
 * Checks the perfect hash, the page store and the page server against packed pages whose source
 * files are read from disk, so expected bytes and hashes are worked out apart from the code under
 * test. HandTables packs small tables at run time for cases such as damaged streams or a missing
 * main page. The server tests send a path through serve, pull the policy out with header and split
 * it with directives, then compare its sources with the hashes the store lists and the nonce found
 * in the body.
 */
#include "desktop/page_store.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "desktop/page_server.hpp"
#include "pages/test_pages.hpp"

using namespace vellacor::desktop;
namespace fs = std::filesystem;

namespace {

const fs::path kPagesDir = fs::path(VELLACOR_SOURCE_DIR) / "libs/desktop/testdata/pages";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset:; "
    "font-src 'self' data: asset:; media-src 'self' blob: asset:; connect-src 'self' https: wss:";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> source_files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kPagesDir))
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), kPagesDir).generic_string()] = read_file(e.path());
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32-byte digest becomes 44 base64 characters. EVP_EncodeBlock also writes a terminating
  // NUL, so 45 of the 64 bytes are used; len leaves the NUL out.
  int len = EVP_EncodeBlock(b64, d, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

std::string brotli(const std::string& s) {
  std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Tables made at run time, for stores the generator would never produce.
struct HandTables {
  // In input order while the index is built, afterwards in slot order. assets and tables point
  // into the vectors of this object, so those must not change once it is built, and the object
  // must outlive the stores made from it.
  std::vector<std::string> keys;
  std::vector<std::string> bytes;  // compressed, in slot order
  std::vector<PageAsset> assets;
  std::vector<PhfDisplacement> disps;
  PageTables tables{};

  // Lets phf_build choose the slots, then moves each entry to its own: with slots {1, 0} the first
  // entry lands at index 1. Values must already be compressed and are not checked, which lets
  // broken streams in. script_hashes and pages stay empty.
  explicit HandTables(std::vector<std::pair<std::string, std::string>> entries) {
    for (auto& [k, v] : entries) keys.push_back(k);
    auto phf = phf_build(keys);
    EXPECT_TRUE(phf.has_value());
    disps = phf->displacements;
    bytes.resize(entries.size());
    std::vector<std::string> slot_keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bytes[phf->slots[i]] = entries[i].second;
      slot_keys[phf->slots[i]] = entries[i].first;
    }
    // Has to come before the loop below, which takes views of these strings.
    keys = slot_keys;
    for (std::size_t i = 0; i < keys.size(); ++i)
      assets.push_back({keys[i], {reinterpret_cast<const std::uint8_t*>(bytes[i].data()), bytes[i].size()}});
    tables.assets = assets;
    tables.asset_index = {phf->key, disps};
  }
  EmbeddedPageStore store() const { return EmbeddedPageStore(tables); }
};

// Maps each directive name to its sources: "default-src 'self'; img-src data:" gives "'self'"
// under default-src and "data:" under img-src. A repeated name keeps its last value.
std::map<std::string, std::string> directives(const std::string& header) {
  std::map<std::string, std::string> out;
  std::stringstream s(header);
  std::string part;
  while (std::getline(s, part, ';')) {
    auto b = part.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    part = part.substr(b);
    auto sp = part.find(' ');
    out[part.substr(0, sp)] = sp == std::string::npos ? "" : part.substr(sp + 1);
  }
  return out;
}

// Compares names by exact case; an absent header and an empty one look the same to callers.
std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

TEST(PagePerfectHash, EveryKeyGetsItsOwnSlotAndLookupsFindIt) {
  // Up to 5 keys need one pair, so 1, 2 and 3 test a lone bucket; 13, 64 and 500 need 3, 13 and
  // 100 pairs.
  for (std::size_t n : {1u, 2u, 3u, 13u, 64u, 500u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    auto phf = phf_build(keys);
    ASSERT_TRUE(phf.has_value()) << n;
    EXPECT_EQ(phf->displacements.size(), (n + 4) / 5) << "about five keys per displacement pair";
    std::set<std::size_t> slots(phf->slots.begin(), phf->slots.end());
    EXPECT_EQ(slots.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LT(phf->slots[i], n);
      // Takes the same path as a real lookup, which catches phf_build and phf_slot drifting apart.
      EXPECT_EQ(phf_slot(phf_hash(keys[i], phf->key), phf->displacements, n), phf->slots[i]);
    }
    auto again = phf_build(keys);
    EXPECT_EQ(again->key, phf->key) << "the generator is deterministic";
  }
  std::vector<std::string> dup{"/a", "/b", "/a"};
  EXPECT_FALSE(phf_build(dup).has_value());
  EXPECT_TRUE(phf_build(std::vector<std::string>{})->displacements.empty());
}

TEST(PageStore, HoldsEveryFileCompressedAndDecodesItBack) {
  auto store = vellacor::pages::test_pages();
  auto files = source_files();
  auto listed = store.list_assets();
  ASSERT_EQ(listed.size(), files.size());
  for (const auto& [key, compressed] : listed) {
    ASSERT_TRUE(files.contains(std::string(key))) << key;
    // The stored bytes are a brotli stream, not the page: decode them independently.
    std::string decoded(1 << 20, '\0');
    std::size_t size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS)
        << key;
    decoded.resize(size);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(compressed.data()), compressed.size()), decoded);
    auto fetched = store.fetch_asset(key);
    ASSERT_TRUE(fetched.has_value()) << key;
    EXPECT_EQ(*fetched, decoded);
    const std::string& original = files.at(std::string(key));
    if (!key.ends_with(".html")) {
      EXPECT_EQ(*fetched, original) << key;
      continue;
    }
    // Pages differ from their source only by the injected nonce placeholders.
    std::string stripped = std::regex_replace(*fetched, std::regex(R"( nonce="__VELLACOR_(STYLE|SCRIPT)_NONCE__")"), "");
    EXPECT_EQ(stripped, original) << key;
  }
  auto overlay = *store.fetch_asset("/src/overlay/index.html");
  EXPECT_NE(overlay.find("<style nonce=\"__VELLACOR_STYLE_NONCE__\">"), std::string::npos);
  auto main = *store.fetch_asset("/index.html");
  EXPECT_EQ(main.find("NONCE"), std::string::npos) << "external scripts get no nonce";
}

TEST(PageStore, AbsentKeysAndBrokenStreamsAnswerNothing) {
  auto store = vellacor::pages::test_pages();
  // The store compares keys exactly; turning "/" or an unknown path into /index.html is the
  // server's work, so near misses find nothing here.
  for (std::string_view key : {"", "/", "index.html", "/index.htm", "/assets/missing.js", "/INDEX.HTML"})
    EXPECT_FALSE(store.fetch_asset(key).has_value()) << key;

  // One sound stream beside three bad ones shows that the failures come from the streams and not
  // from the table. Half a stream ends still wanting input; "xyz" leaves 3 unread bytes after a
  // successful decode.
  std::string good = brotli("<p>hello</p>");
  HandTables hand({{"/good.html", good},
                   {"/cut.html", good.substr(0, good.size() / 2)},
                   {"/trailing.html", good + "xyz"},
                   {"/garbage.html", "not a brotli stream at all"}});
  auto s = hand.store();
  EXPECT_EQ(s.fetch_asset("/good.html"), "<p>hello</p>");
  EXPECT_FALSE(s.fetch_asset("/cut.html").has_value());
  EXPECT_FALSE(s.fetch_asset("/trailing.html").has_value());
  EXPECT_FALSE(s.fetch_asset("/garbage.html").has_value());
  EXPECT_FALSE(EmbeddedPageStore().fetch_asset("/good.html").has_value()) << "an empty table answers absent";
}

TEST(PageStore, ScriptHashesCoverEveryScriptForEveryKey) {
  auto store = vellacor::pages::test_pages();
  std::set<std::string> expected;
  for (const auto& [key, bytes] : source_files())
    if (key.ends_with(".js")) expected.insert(sha256_source(bytes));
  ASSERT_EQ(expected.size(), 3u);
  for (std::string_view key : {"/index.html", "/src/overlay/index.html", "/assets/main.js", "/nope"}) {
    auto hashes = store.page_hashes(key);
    std::set<std::string> got;
    for (const auto& h : hashes) {
      EXPECT_EQ(h.kind, CspHashKind::script);
      // 8 characters for the opening quote and sha256-, 44 of base64 and the closing quote.
      EXPECT_EQ(h.value.size(), 53u);
      got.insert(std::string(h.value));
    }
    // The length of the list is checked as well, because the set would hide a duplicate.
    EXPECT_EQ(hashes.size(), expected.size()) << key;
    EXPECT_EQ(got, expected) << key;
  }
}

TEST(PageServer, ResolvesPathsWithThePageFallback) {
  PageServer server(vellacor::pages::test_pages(), std::string(kPolicy));
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  };
  // Unknown paths, even a missing script or invalid UTF-8, get the main page with status 200 and
  // an HTML type. A path without its extension or its index.html still finds the page, and
  // escapes, %2F for the slash included, are decoded before the lookup.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/src/overlay/", "/src/overlay/index.html", "text/html"},
      {"/src/overlay", "/src/overlay/index.html", "text/html"},
      {"/src%2Foverlay%2Findex.html", "/src/overlay/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/assets/main.js", "/assets/main.js", "text/javascript"},
      {"/assets/main.css", "/assets/main.css", "text/css"},
      {"/assets/%6Dain.css", "/assets/main.css", "text/css"},
      {"/%FF%FE", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = server.serve(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    bool html = c.type == "text/html";
    EXPECT_EQ(!header(r, "Content-Security-Policy").empty(), html) << c.path << ": only pages carry a policy";
    EXPECT_EQ(r.headers.size(), html ? 1u : 0u) << c.path << ": the configuration adds no other header";
    if (!html) {
      // substr drops the leading "/", since joining an absolute path would discard kPagesDir. HTML
      // bodies are left out because placeholders and nonces make some differ from their source.
      EXPECT_EQ(r.body, read_file(kPagesDir / std::string(c.key).substr(1))) << c.path;
    }
  }
}

// The table holds a script alone, so the fallback to /index.html fails too. The message names the
// path without its outer slashes, and "/" as index.html.
TEST(PageServer, MissingMainPageIsNotFound) {
  HandTables hand({{"/app.js", brotli("1")}});
  PageServer server(hand.store(), std::string(kPolicy));
  auto r = server.serve("/settings/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: settings");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(PageServer(EmbeddedPageStore(), "").serve("/").body, "asset not found: index.html");
}

TEST(PageServer, PolicyCarriesHashesAndFreshNonces) {
  PageServer server(vellacor::pages::test_pages(), std::string(kPolicy));
  auto store = vellacor::pages::test_pages();
  std::string hashes;
  for (const auto& h : store.page_hashes("/index.html")) hashes += " " + std::string(h.value);

  auto main = server.serve("/");
  auto md = directives(header(main, "Content-Security-Policy"));
  // The hashes follow the directive's own sources, in the order page_hashes lists them.
  EXPECT_EQ(md["script-src"], "'self'" + hashes);
  EXPECT_EQ(md["style-src"], "'self' 'unsafe-inline'") << "the main page has no inline style: nothing added";
  EXPECT_EQ(md["default-src"], "'self'");
  EXPECT_EQ(md["connect-src"], "'self' https: wss:");
  EXPECT_EQ(md.size(), 7u);

  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto r = server.serve("/src/overlay/");
    EXPECT_EQ(r.body.find("__VELLACOR_STYLE_NONCE__"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re(<style nonce="(\d+)">)re")));
    std::string nonce = m[1];
    auto d = directives(header(r, "Content-Security-Policy"));
    // Body and header must carry the same nonce: once a policy has a nonce, browsers ignore
    // 'unsafe-inline', so a mismatch would block the style.
    EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline' 'nonce-" + nonce + "'");
    EXPECT_EQ(d["script-src"], "'self'" + hashes);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2u) << "every response draws its own nonce";
}

// Browsers consult default-src only while the specific directive is absent, so an added script-src
// or style-src must repeat the default sources or the page would lose them.
TEST(PageServer, AbsentDirectiveStartsFromDefaultSources) {
  PageServer server(vellacor::pages::test_pages(), "default-src 'self' data:");
  auto d = directives(header(server.serve("/src/overlay/index.html"), "Content-Security-Policy"));
  EXPECT_EQ(d["default-src"], "'self' data:");
  EXPECT_TRUE(d["script-src"].starts_with("'self' data: 'sha256-"));
  EXPECT_TRUE(d["style-src"].starts_with("'self' data: 'nonce-"));
}

TEST(PageServer, PercentDecodingReplacesInvalidSequences) {
  // Malformed escapes stay as text, while bytes that form no valid UTF-8 become U+FFFD: the
  // cut-off sequence gives one, and the encoded surrogate ED A0 80 gives three, one per byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%20b", "/a b"},           {"%41%42", "AB"},          {"%zz", "%zz"},   {"%4", "%4"},
      {"%E2%9C%93", "\u2713"},      {"%FF", "\uFFFD"},         {"a%C3", "a\uFFFD"}, {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
      {"plain/path.js", "plain/path.js"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(PageServer, NoncesAreDecimal64BitValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = fresh_nonce();
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(\d{1,20})"))) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50u);
}
