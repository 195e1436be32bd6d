/*
 * Turns a request path into a stored page: the path is percent-decoded, tried against a fixed list
 * of candidate keys, and the first asset found becomes the body. For HTML, the nonce placeholders
 * in the body are replaced first, because the same nonces must then appear in the policy header.
 * The configured policy is parsed into directives, extended with those nonces and the page's
 * hashes, and rendered back to text. The configured text itself stays unchanged, so each response
 * starts from the same policy.
 */
#include "desktop/page_server.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/entropy.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace vellacor::desktop {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::desktop::pages";

// Returns -1 for a non-hex character, which makes the decoder keep the '%' as plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = core::decode_utf8(s, i);
  return c.valid ? c.len : 0;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';' and then at blanks: the first word of a part is the directive's name, the rest are
// its sources. Empty parts, as after a trailing ';', yield no directive.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t p = 0;
    while (p < part.size()) {
      while (p < part.size() && (part[p] == ' ' || part[p] == '\t' || part[p] == '\n')) ++p;
      std::size_t q = p;
      while (q < part.size() && part[q] != ' ' && part[q] != '\t' && part[q] != '\n') ++q;
      if (q > p) {
        if (d.name.empty())
          d.name = std::string(part.substr(p, q - p));
        else
          d.sources.emplace_back(part.substr(p, q - p));
      }
      p = q;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

// Replaces every placeholder in `body` by its own fresh nonce.
std::vector<std::string> replace_placeholders(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    nonces.push_back(fresh_nonce());
    body.replace(pos, placeholder.size(), nonces.back());
    // Continue behind the inserted nonce, so the search does not rescan replaced text.
    pos += nonces.back().size();
  }
  return nonces;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& add) {
  if (add.empty()) return;
  for (auto& d : directives)
    if (d.name == name) {
      d.sources.insert(d.sources.end(), add.begin(), add.end());
      return;
    }
  // The directive is absent: start from what default-src allowed, as a
  // browser would fall back to it, so that adding sources only widens.
  Directive d{std::string(name), {}};
  // With "default-src 'self'" and an added 'nonce-5', the new directive becomes "script-src 'self'
  // 'nonce-5'".
  for (auto& other : directives)
    if (other.name == "default-src") d.sources = other.sources;
  d.sources.insert(d.sources.end(), add.begin(), add.end());
  directives.push_back(std::move(d));
}

std::string render_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}
}  // namespace

// Works in two passes because one character may span several escapes: "%C3%A9" must become two
// bytes before they can be checked as one UTF-8 character. An incomplete or non-hex escape such as
// "%zz" stays as it is.
std::string percent_decode_lossy(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(in[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advance by one byte only, so a valid sequence right after a bad byte is still recognised.
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // The dot must follow the last slash: "/v1.2/readme" has no extension and gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = key.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string fresh_nonce() {
  std::uint64_t value = 0;
  // The value has at most 20 digits, and digits need no escaping in an HTML attribute or in the
  // policy.
  core::fill_entropy(&value, sizeof value);
  return fmt::format("{}", value);
}

PageResponse PageServer::serve(std::string_view raw) const {
  // Drops one trailing slash, so "/docs/" and "/docs" resolve alike and "/" ends up as index.html.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The last
  // entry answers unknown paths with the root page, so a 404 arises only when that is absent too.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  std::optional<std::string> body;
  std::string key;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0)
      log::debug(kTarget, "asset `{}` not found; fallback to {}", candidates[i - 1], candidates[i]);
    body = store_.fetch_asset(candidates[i]);
    if (body) {
      // Keep the key that matched, not the requested path: after a fallback, the content type and
      // hashes must belong to the page actually served.
      key = candidates[i];
      break;
    }
  }

  PageResponse r;
  if (!body) {
    // Not found is a 404 (a plain fault to call it a server error).
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "asset not found: " + path;
    return r;
  }
  r.key = key;
  r.content_type = std::string(content_type_for(key));
  r.body = std::move(*body);
  if (r.content_type == "text/html") {
    // Each occurrence gets its own nonce, and all of them must reach the policy, or the browser
    // would block the elements whose nonce is missing.
    auto script_nonces = replace_placeholders(r.body, kScriptNoncePlaceholder);
    auto style_nonces = replace_placeholders(r.body, kStyleNoncePlaceholder);
    std::vector<std::string> script_sources, style_sources;
    for (const auto& n : script_nonces) script_sources.push_back("'nonce-" + n + "'");
    for (const auto& n : style_nonces) style_sources.push_back("'nonce-" + n + "'");
    for (const auto& h : store_.page_hashes(key))
      (h.kind == CspHashKind::script ? script_sources : style_sources).emplace_back(h.value);
    auto directives = parse_policy(policy_);
    // Without nonces or hashes of a kind, its directive is left untouched.
    add_sources(directives, "script-src", script_sources);
    add_sources(directives, "style-src", style_sources);
    r.headers.emplace_back("Content-Security-Policy", render_policy(directives));
  }
  return r;
}

}  // namespace vellacor::desktop
