// Build-time tool: packs a directory of built pages into a C++ source with
// one brotli stream per file, the perfect-hash indexes, and the
// content-security hashes of every script.
//
//   page_pack --dir <pages> --name <function> --cpp <out.cpp> --hpp <out.hpp> [--quality 0-11]
//
// Inline <style> and <script> elements of the HTML pages get a nonce
// placeholder that the page server replaces with a fresh nonce per response.
#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/page_store.hpp"

namespace fs = std::filesystem;
using namespace vellacor::desktop;

namespace {

struct Asset {
  std::string key;
  std::string bytes;  // as served (placeholders injected)
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

void write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_file(p) == text) return;
  fs::create_directories(p.parent_path());
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Adds nonce="<placeholder>" to every inline <style> and every <script>
// without a src attribute that carries no nonce yet.
std::string inject_nonces(const std::string& html) {
  std::string out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = low.find('<', pos);
    if (open == std::string::npos) break;
    std::string_view placeholder;
    std::size_t name_len = 0;
    auto is_tag = [&](std::string_view name) {
      if (low.compare(open + 1, name.size(), name) != 0) return false;
      char next = open + 1 + name.size() < low.size() ? low[open + 1 + name.size()] : '\0';
      return next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/';
    };
    if (is_tag("style")) {
      placeholder = kStyleNoncePlaceholder;
      name_len = 5;
    } else if (is_tag("script")) {
      placeholder = kScriptNoncePlaceholder;
      name_len = 6;
    }
    std::size_t close = low.find('>', open);
    if (placeholder.empty() || close == std::string::npos) {
      std::size_t next = close == std::string::npos ? low.size() : close + 1;
      out.append(html, pos, next - pos);
      pos = next;
      if (close == std::string::npos) break;
      continue;
    }
    std::string_view attrs(low.data() + open + 1 + name_len, close - open - 1 - name_len);
    bool has_nonce = attrs.find("nonce=") != std::string_view::npos;
    bool external = name_len == 6 && attrs.find("src=") != std::string_view::npos;
    out.append(html, pos, open + 1 + name_len - pos);
    if (!has_nonce && !external) out += fmt::format(" nonce=\"{}\"", placeholder);
    out.append(html, open + 1 + name_len, close + 1 - (open + 1 + name_len));
    pos = close + 1;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::string csp_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)));
}

std::string compress(const std::string& bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal; octal escapes cannot run into the next character.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c >= 0x20 && c < 0x7f && c != '?')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\{:03o}", c);
  }
  return out + "\"";
}

std::string byte_array(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::vector<std::string> displacements(const PhfBuilt& phf) {
  std::vector<std::string> out;
  for (const auto& d : phf.displacements) out.push_back(fmt::format("{{{}u, {}u}}", d.d1, d.d2));
  return out;
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--dir", "--name", "--cpp", "--hpp"})
    if (!args.contains(required)) {
      std::fprintf(stderr, "page_pack: missing %s\n", required);
      return 2;
    }
  const fs::path dir = args["--dir"];
  const std::string name = args["--name"];
  const int quality = args.contains("--quality") ? std::stoi(args["--quality"]) : BROTLI_MAX_QUALITY;
  if (!fs::is_directory(dir)) {
    std::fprintf(stderr, "page_pack: %s is not a directory\n", dir.c_str());
    return 1;
  }

  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    Asset a;
    a.key = "/" + fs::relative(entry.path(), dir).generic_string();
    a.bytes = read_file(entry.path());
    if (ends_with(a.key, ".html")) a.bytes = inject_nonces(a.bytes);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::vector<std::string> pages;
  for (auto& a : assets) {
    a.compressed = compress(a.bytes, quality);
    if (ends_with(a.key, ".js") || ends_with(a.key, ".mjs")) script_hashes.push_back(csp_sha256(a.bytes));
    if (ends_with(a.key, ".html")) pages.push_back(a.key);
  }

  std::vector<std::string> keys;
  for (const auto& a : assets) keys.push_back(a.key);
  auto asset_phf = phf_build(keys);
  auto page_phf = phf_build(pages);
  if (!asset_phf || !page_phf) {
    std::fprintf(stderr, "page_pack: no perfect hash found\n");
    return 1;
  }
  std::vector<const Asset*> by_slot(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) by_slot[asset_phf->slots[i]] = &assets[i];
  std::vector<std::string> pages_by_slot(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) pages_by_slot[page_phf->slots[i]] = pages[i];

  std::string cpp = fmt::format(
      "// Generated by page_pack from {}; do not edit.\n"
      "#include \"pages/{}.hpp\"\n\n#include <cstdint>\n\nnamespace {{\nusing namespace vellacor::desktop;\n\n",
      dir.generic_string(), name);
  for (std::size_t i = 0; i < by_slot.size(); ++i)
    cpp += fmt::format("// {}: {} bytes, {} compressed\nconstexpr std::uint8_t kAsset{}[] = {{\n{}}};\n",
                       by_slot[i]->key, by_slot[i]->bytes.size(), by_slot[i]->compressed.size(), i,
                       byte_array(by_slot[i]->compressed));
  auto table = [&](std::string_view type, std::string_view var, const std::vector<std::string>& rows) {
    if (rows.empty()) return fmt::format("constexpr std::span<const {}> {}{{}};\n", type, var);
    std::string out = fmt::format("constexpr {} {}[] = {{\n", type, var);
    for (const auto& r : rows) out += "    " + r + ",\n";
    return out + "};\n";
  };
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < by_slot.size(); ++i)
    rows.push_back(fmt::format("{{{}, kAsset{}}}", literal(by_slot[i]->key), i));
  cpp += table("PageAsset", "kAssets", rows);
  rows.clear();
  for (const auto& h : script_hashes) rows.push_back(fmt::format("{{CspHashKind::script, {}}}", literal(h)));
  cpp += table("CspHash", "kScriptHashes", rows);
  rows.clear();
  for (const auto& p : pages_by_slot) rows.push_back(fmt::format("{{{}, {{}}}}", literal(p)));
  cpp += table("PageHashList", "kPages", rows);
  cpp += table("PhfDisplacement", "kAssetDisplacements", displacements(*asset_phf));
  cpp += table("PhfDisplacement", "kPageDisplacements", displacements(*page_phf));
  cpp += fmt::format(
      "constexpr PageTables kTables{{kAssets, {{0x{:x}ULL, kAssetDisplacements}}, kScriptHashes, kPages,\n"
      "                            {{0x{:x}ULL, kPageDisplacements}}}};\n}}  // namespace\n\n"
      "namespace vellacor::pages {{\nvellacor::desktop::EmbeddedPageStore {}() {{ return "
      "vellacor::desktop::EmbeddedPageStore(kTables); }}\n}}  // namespace vellacor::pages\n",
      asset_phf->key, page_phf->key, name);

  std::string hpp = fmt::format(
      "// Generated by page_pack; do not edit.\n#pragma once\n#include \"desktop/page_store.hpp\"\n\n"
      "namespace vellacor::pages {{\n// The pages packed from {}.\nvellacor::desktop::EmbeddedPageStore {}();\n}}\n",
      dir.generic_string(), name);

  write_if_changed(args["--cpp"], cpp);
  write_if_changed(args["--hpp"], hpp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_pack: %s\n", e.what());
    return 1;
  }
}
