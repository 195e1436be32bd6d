/*
 * Parses minisign keys and signatures and checks data against them. Both parsers take the same
 * path: strip a possible base64 layer, split into lines, decode the base64 lines, and test the
 * length before copying at fixed offsets. `verify` and `verify_file` differ only in how they
 * obtain the bytes that were signed; both end in `check`, which compares the key ids and verifies
 * two signatures. Failures come back as message texts in `std::expected`, and each public function
 * makes sure libsodium has started before it goes on.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace vellacor::updater {

namespace {

// `sodium_init` returns 0 on the first start, 1 if already started and -1 on failure, hence `>=
// 0`. The static keeps the outcome, so a failed start is not tried again.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Room for every full group of four characters plus one spare group: 56 characters give 45
  // bytes, of which a public key uses 42. The string is cut to the decoded length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // White space between characters is skipped. The decoder can stop early at a foreign character
  // and still succeed, so `end` must also have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("not valid base64"));
  out.resize(len);
  return out;
}

// The views point into `text`, so its owner must outlive them. Empty lines at the end are dropped
// but those in between count: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix: the signed comment starts right after it, and an additional
// leading space would break the global signature.
constexpr std::string_view kTrusted = "trusted comment: ";

// The file text itself, or the file text wrapped in base64.
std::expected<std::string, std::string> unwrap(std::string_view text) {
  // Only the front needs trimming for the prefix test; white space at the end is handled by
  // `split_lines` or skipped by the base64 decoder.
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.front())) trimmed.remove_prefix(1);
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  // Just one layer is removed: the decoded text itself has to start with the comment line.
  auto decoded = base64_decode(trimmed);
  if (!decoded || !std::string_view(*decoded).starts_with(kUntrusted))
    return std::unexpected(std::string("not a minisign file"));
  return *decoded;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  auto file = unwrap(text);
  if (!file) return std::unexpected("The public key is " + file.error());
  auto lines = split_lines(*file);
  if (lines.size() != 2) return std::unexpected(std::string("The public key does not have two lines"));
  auto raw = base64_decode(lines[1]);
  // 42 bytes are the two-letter tag, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below. The length test must come before the copies.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("The public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  auto file = unwrap(text);
  if (!file) return std::unexpected("The signature is " + file.error());
  auto lines = split_lines(*file);
  // Comment, signature, trusted comment, global signature. The count is tested first, so that
  // `lines[2]` exists.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("The signature does not have the four lines of a minisign signature"));
  auto raw = base64_decode(lines[1]);
  // 2 bytes of tag, 8 of key id and 64 of signature. The tag decides later whether the message or
  // its hash is verified.
  if (!raw || raw->size() != 74) return std::unexpected(std::string("The signature line is malformed"));
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("The signature algorithm is not supported"));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("The trusted comment signature is malformed"));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

namespace {

// `message` is what the signature covers directly: the data in legacy mode, else its 64-byte hash.
// The trusted comment is returned only after both signatures hold.
std::expected<std::string, std::string> check(const MinisignPublicKey& key, const MinisignSignature& sig,
                                              const unsigned char* message, std::size_t length) {
  // The id is just a label that gives a clearer message; a different key with an equal id still
  // fails at the signature below.
  if (key.key_id != sig.key_id)
    return std::unexpected(std::string("The signature was made with another key"));
  if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
    return std::unexpected(std::string("The signature does not match the data"));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("The trusted comment does not match its signature"));
  return sig.trusted_comment;
}

}  // namespace

std::expected<std::string, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                               std::string_view data) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return check(key, sig, bytes, data.size());
  // `crypto_generichash` is BLAKE2b; the maximum output is 64 bytes, the length the prehashed
  // format signs. No hash key is used.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check(key, sig, hash.data(), hash.size());
}

std::expected<std::string, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                    const std::filesystem::path& file) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("The downloaded package could not be read"));
  if (!sig.prehashed) {
    // A legacy signature covers the message itself, so the whole file has to be in memory at once.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("The downloaded package could not be read"));
    return verify(key, sig, all);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and puts the stream in a failed state, yet its bytes
  // count. They are hashed inside the loop, before `in` is tested again.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end also sets the fail bit, so only `bad` tells a read error from a normal end.
  if (in.bad()) return std::unexpected(std::string("The downloaded package could not be read"));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check(key, sig, hash.data(), hash.size());
}

}  // namespace vellacor::updater
