#pragma once
// The pages built into the executable: brotli streams generated at build time
// (vellacor_embed_pages, page_pack), looked up through a perfect-hash index,
// with the content-security hashes every served page's policy receives.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::desktop {

// Marks in a packed page that each response replaces with a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELLACOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELLACOR_STYLE_NONCE__";

enum class CspHashKind : std::uint8_t { script, style };

// A source ready for a policy directive: 'sha256-<44 base64 chars>'.
struct CspHash {
  CspHashKind kind;
  std::string_view value;
  bool operator==(const CspHash&) const = default;
};

struct PhfDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Hash-and-displace index: SipHash-1-3 (128-bit, key words 0 and `key`)
// of the lookup key picks a displacement pair, the pair picks the slot.
struct PhfIndex {
  std::uint64_t key = 0;
  std::span<const PhfDisplacement> displacements;
};

struct PageAsset {
  std::string_view key;  // path below the pages directory, with a leading "/"
  std::span<const std::uint8_t> compressed;
};

struct PageHashList {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// Static tables, laid out in slot order of their indexes.
struct PageTables {
  std::span<const PageAsset> assets;
  PhfIndex asset_index;
  std::span<const CspHash> script_hashes;  // apply to every page
  std::span<const PageHashList> pages;     // page-only hashes
  PhfIndex page_index;
};

// Read-only view over static tables; safe to use from any thread.
class EmbeddedPageStore {
 public:
  EmbeddedPageStore() = default;
  explicit EmbeddedPageStore(const PageTables& tables) : tables_(tables) {}

  // The asset's uncompressed bytes; nothing when the key is absent or its
  // stream does not decode. Every call decompresses again.
  std::optional<std::string> fetch_asset(std::string_view key) const;
  // Every entry in table order with its compressed bytes.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;
  // The hashes of every page, then those of this page alone.
  std::vector<CspHash> page_hashes(std::string_view page_key) const;

 private:
  PageTables tables_{};
};

// --- the perfect-hash function, shared with the build-time generator ---------

struct PhfHashes {
  std::uint32_t g, f1, f2;
};
PhfHashes phf_hash(std::string_view key, std::uint64_t hash_key);
// The slot of a key among `entries` slots; `displacements` must not be empty.
std::uint32_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> displacements, std::size_t entries);

struct PhfBuilt {
  std::uint64_t key = 0;
  std::vector<PhfDisplacement> displacements;
  std::vector<std::size_t> slots;  // slots[i] = the slot of keys[i]
};
// Finds a hash key and displacement pairs (about five keys per pair) that give
// every key its own slot. Deterministic for the same keys and seed.
std::optional<PhfBuilt> phf_build(std::span<const std::string> keys, std::uint64_t seed = 0x7665'6c6c'6163'6f72);

}  // namespace vellacor::desktop
