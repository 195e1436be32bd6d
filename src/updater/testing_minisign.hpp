/*
 * Builds throwaway key pairs and the key and signature texts that go with them. A pair comes from
 * generate(), which also sets up libsodium; public_file() and sign() then write the same key id
 * into both texts, so that a signature can be matched to its key. Pairs share no state with each
 * other.
 */
#pragma once
// Test support: minisign key pairs and signatures made with libsodium in the
// file format minisign writes.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace vellacor::updater::test_support {

inline std::string b64(std::string_view bytes) {
  // The length libsodium gives counts the NUL: 3 bytes need 5 characters, of which 4 remain.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestKeyPair {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static TestKeyPair generate() {
    // A repeated call returns 1, so just a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    TestKeyPair k;
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  std::string id_hex() const {
    std::string out;
    // Read from the last byte to the first, as a little-endian number is printed: 01 02 up to 08
    // gives 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02X", *it);
      out += buf;
    }
    return out;
  }

  // The ".pub" file text.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key " + id_hex() + "\n" + b64(raw) + "\n";
  }

  std::string raw_sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // The ".minisig" file text; `prehashed` gives the "ED" form.
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:1 file:package",
                   bool prehashed = true) const {
    std::string message(data);
    if (prehashed) {
      std::string hash(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message = hash;
    }
    std::string sig = raw_sign(message);
    // The line holds 2 + 8 + 64 = 74 bytes before base64: mark, key id, signature.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line += sig;
    // The second signature covers the first one's 64 bytes followed by the comment, so neither can
    // be exchanged alone.
    std::string global = raw_sign(sig + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + b64(global) + "\n";
  }
};

}  // namespace vellacor::updater::test_support
