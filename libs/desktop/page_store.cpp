/*
 * Looks up brotli-packed assets in static tables by perfect hashing, and builds the indexes such
 * tables need. A lookup hashes the key once, takes a displacement pair from the index, computes
 * one slot and compares the key stored there, so it never probes further. phf_build searches for a
 * hash key and pairs that leave no collisions; it must compute hashes and slots exactly as the
 * lookup does, or the tables stop matching. fetch_asset unpacks the entry found, while page_hashes
 * joins the shared hashes with those of one page.
 */
#include "desktop/page_store.hpp"

#include <brotli/decode.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>

namespace vellacor::desktop {

namespace {

EVP_MAC* siphash_mac() {
  // Fetched once: the provider lookup is far dearer than one hash.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

// SipHash-1-3, 128-bit output, key words (0, k1); returns (lower, upper).
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::string_view data, std::uint64_t k1) {
  EVP_MAC* mac = siphash_mac();
  if (!mac) std::abort();  // OpenSSL without SipHash cannot serve any page
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  unsigned char key[16] = {};
  // Writes k1 low byte first into the second half; the first half stays zero. A k1 of 0x0102 gives
  // key[8] = 2 and key[9] = 1.
  for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  std::size_t size = 16;
  // OpenSSL defaults to SipHash-2-4, so both round counts are passed. params keeps pointers to
  // these locals, which must live until EVP_MAC_init has read them.
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  unsigned char out[16];
  std::size_t out_len = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), key, sizeof key, params) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) || out_len != 16)
    std::abort();
  std::uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) {
    lo = (lo << 8) | out[i];
    hi = (hi << 8) | out[8 + i];
  }
  return {lo, hi};
}

// entries must lie in the slot order of index. An absent key also lands on some slot, hence the
// final comparison; the early return keeps both modulo operations in phf_slot away from zero.
template <typename Entry, typename KeyOf>
const Entry* phf_find(std::span<const Entry> entries, const PhfIndex& index, std::string_view key, KeyOf key_of) {
  if (entries.empty() || index.displacements.empty()) return nullptr;
  auto slot = phf_slot(phf_hash(key, index.key), index.displacements, entries.size());
  const Entry& e = entries[slot];
  return key_of(e) == key ? &e : nullptr;
}

// Steps state by a fixed odd number, then mixes it with reversible operations, so the attempts of
// phf_build each get a different hash key.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

PhfHashes phf_hash(std::string_view key, std::uint64_t hash_key) {
  auto [lo, hi] = siphash13_128(key, hash_key);
  return {static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

// With 7 entries, the pair (1, 2), f1 = 10 and f2 = 5, v is 2 + 10 + 5 = 17 and the slot is 3.
std::uint32_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> displacements, std::size_t entries) {
  const auto& d = displacements[h.g % displacements.size()];
  std::uint32_t v = d.d2 + h.f1 * d.d1 + h.f2;  // 32-bit wrapping on purpose
  return v % static_cast<std::uint32_t>(entries);
}

std::optional<PhfBuilt> phf_build(std::span<const std::string> keys, std::uint64_t seed) {
  constexpr std::size_t kKeysPerPair = 5;
  PhfBuilt out;
  const std::size_t n = keys.size();
  if (n == 0) return out;
  // Equal keys hash alike under any hash key, so no attempt could part them.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != n) return std::nullopt;
  // Rounds up: 13 keys get 3 pairs, and a single key still gets one.
  const std::size_t pairs = (n + kKeysPerPair - 1) / kKeysPerPair;
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t hash_key = splitmix64(state);
    std::vector<PhfHashes> hashes;
    hashes.reserve(n);
    for (const auto& k : keys) hashes.push_back(phf_hash(k, hash_key));
    std::vector<std::vector<std::size_t>> buckets(pairs);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
    std::vector<std::size_t> order(pairs);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets go first, while many slots are free, because all their keys must fit under one
    // pair. The stable sort keeps ties in index order, which the repeatable result relies on.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<PhfDisplacement> disps(pairs, PhfDisplacement{0, 0});
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> slots(n, 0);
    bool ok = true;
    for (std::size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) continue;
      bool placed = false;
      std::vector<std::uint32_t> tried(bucket.size());
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          bool fits = true;
          for (std::size_t j = 0; j < bucket.size() && fits; ++j) {
            const auto& h = hashes[bucket[j]];
            // Must equal phf_slot bit for bit, 32-bit wrapping included, or lookups miss the slots
            // recorded here.
            std::uint32_t s = (d2 + h.f1 * d1 + h.f2) % static_cast<std::uint32_t>(n);
            // taken covers the buckets placed before; tried covers the keys of this bucket already
            // checked under the same pair, which taken does not know yet.
            if (taken[s] || std::find(tried.begin(), tried.begin() + static_cast<long>(j), s) !=
                                tried.begin() + static_cast<long>(j))
              fits = false;
            tried[j] = s;
          }
          if (!fits) continue;
          for (std::size_t j = 0; j < bucket.size(); ++j) {
            taken[tried[j]] = true;
            slots[bucket[j]] = tried[j];
          }
          disps[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.key = hash_key;
      out.displacements = std::move(disps);
      out.slots = std::move(slots);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> EmbeddedPageStore::fetch_asset(std::string_view key) const {
  const PageAsset* a =
      phf_find(tables_.assets, tables_.asset_index, key, [](const PageAsset& e) { return e.key; });
  if (!a) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out(a->compressed.size(), '\0');
  std::size_t avail_in = a->compressed.size();
  const std::uint8_t* next_in = a->compressed.data();
  std::size_t written = 0;
  for (;;) {
    // Grows only when full: a 1000-byte stream starts with 1000 bytes of room, then gets 4096,
    // then 8192. The floor also gets an empty stream off zero, which doubling could not.
    if (written == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
    std::size_t avail_out = out.size() - written;
    // Recomputed each round, since resize may move the buffer; avail_in and next_in carry over
    // instead.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    auto r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the asset is not what was packed.
      if (avail_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or a stream cut short
  }
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedPageStore::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(tables_.assets.size());
  for (const auto& a : tables_.assets) out.emplace_back(a.key, a.compressed);
  return out;
}

// A key without an entry of its own still gets the shared hashes.
std::vector<CspHash> EmbeddedPageStore::page_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(tables_.script_hashes.begin(), tables_.script_hashes.end());
  if (const PageHashList* p =
          phf_find(tables_.pages, tables_.page_index, page_key, [](const PageHashList& e) { return e.page; }))
    out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

}  // namespace vellacor::desktop
