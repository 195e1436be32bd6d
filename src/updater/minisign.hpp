#pragma once
// Verification of minisign signatures with libsodium: the public key and the
// signature files as minisign writes them (each possibly wrapped once more in
// base64, as configurations and update manifests carry them), Ed25519 over the
// BLAKE2b-512 prehash ("ED") or over the message itself (legacy "Ed"), and the
// trusted comment, which the global signature covers.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellacor::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a ".pub" file, or that text in base64.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);
// The text of a ".minisig" file, or that text in base64.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Whether `data` carries a valid signature of `key`. On success the trusted
// comment comes back.
std::expected<std::string, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                               std::string_view data);
// The same for a file, read in pieces for prehashed signatures.
std::expected<std::string, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                    const std::filesystem::path& file);

}  // namespace vellacor::updater
