/*
 * Builds the application's configuration as one value and provides the parsing and ordering of
 * version texts. build_application_context fills the settings from the constants below, then adds
 * the pages, the icon and the permission tables; make_page_server takes its pages and policy from
 * the finished context. The version functions share the small text helpers: split keeps empty
 * parts, so that the validators can reject them.
 */
#include "app_context/app_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

#include "pages/app_pages.hpp"
#include "tray/window_icon.hpp"

namespace vellacor::app_context {

namespace {

constexpr std::string_view kProductName = "Vellacor";
constexpr std::string_view kVersion = "0.1.1";
constexpr std::string_view kIdentifier = "com.vellacor.app";
constexpr std::string_view kAuthors = "Orvella";
constexpr std::string_view kPackageName = "vellacor";
// script-src lacks 'unsafe-inline', so an inline script runs only if a nonce or hash admits it,
// while inline styles are allowed.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset:; "
    "font-src 'self' data: asset:; media-src 'self' blob: asset:; connect-src 'self' https: wss:";
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2". The parts are
// views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool identifiers_ok(std::string_view s) {
  for (auto part : split(s, '.')) {
    if (part.empty()) return false;
    // The cast matters: std::isalnum is undefined for the negative values a plain char can hold.
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid version: {}", text)); };
  Version v;
  std::string_view core = text;
  // Build metadata comes off first because it may contain a dash: in "1.2.3+a-b" the dash must not
  // start a pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return bad();
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return bad();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = parts[i];
    // A lone "0" is valid, but "01" is not.
    if (!numeric(p) || (p.size() > 1 && p.front() == '0')) return bad();
    // from_chars reports a number too large for 64 bits as an error, so it is rejected and does
    // not wrap.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // Must come before the split, which would turn an empty text into one empty part.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // a release outranks its pre-releases
  auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = numeric(pa[i]), nb = numeric(pb[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Two numbers compare by length, then by digits, so "9" sorts before "10" without a conversion
    // that could overflow. A number ranks below a text, and texts compare bytewise: rc.9, rc.10,
    // rc.x.
    if (na && nb)
      c = pa[i].size() != pb[i].size() ? pa[i].size() <=> pb[i].size() : pa[i].compare(pb[i]) <=> 0;
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = pa[i].compare(pb[i]) <=> 0;
    if (c != 0) return c;
  }
  // All shared parts are equal here, so the longer list wins: "rc" comes before "rc.1".
  return pa.size() <=> pb.size();
}

UpdaterSettings updater_settings() {
  constexpr std::string_view host = VELLACOR_UPDATE_HOST;
  return {host.empty() ? std::string() : fmt::format("https://{}/vellacor/latest.json", host), VELLACOR_UPDATE_PUBKEY};
}

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  auto& c = ctx.configuration;
  c.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};

  c.security.content_security_policy = std::string(kPolicy);
  // The pages need the recordings (history and file transcription players);
  // nothing else of the user's files is theirs to read.
  c.security.asset_scope.allow = {"$APPDATA/recordings/**"};

  c.build.pages_directory = "../dist";
  c.build.dev_server_url = std::string(kDevServerUrl);

  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};

  // The nested braces become {"desktop": {"schemes": ["vellacor"]}}.
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {"vellacor"}}}}};
  auto updater = updater_settings();
  auto endpoints = nlohmann::json::array();
  // Without an update host the list stays empty and does not hold an empty address.
  if (!updater.endpoint.empty()) endpoints.push_back(updater.endpoint);
  c.plugins["updater"] = {{"endpoints", std::move(endpoints)}, {"pubkey", updater.pubkey}};

  ctx.page_store = vellacor::pages::app_pages();
  ctx.default_window_icon = tray::window_icon_rgba();
  ctx.package.name = std::string(kProductName);
  // Dereferenced without a test, so kVersion must keep a form that parse_version accepts.
  ctx.package.version = *parse_version(kVersion);  // a constant that parses
  // These three fields are views; they stay valid in copies of the context because they point to
  // constants with static lifetime.
  ctx.package.authors = kAuthors;
  ctx.package.description = kProductName;
  ctx.package.package_name = kPackageName;
  ctx.manifests = shipped_manifest_catalogue();
  ctx.access_table = shipped_access_table();
  return ctx;
}

std::shared_ptr<const desktop::PageServer> make_page_server(const ApplicationContext& context) {
  return std::make_shared<desktop::PageServer>(context.page_store, context.configuration.security.content_security_policy);
}

}  // namespace vellacor::app_context
