#pragma once
// Turns the ids a Moonshine model emits back into text, from the vocabulary
// and the special tokens of the model directory's tokenizer.json. It only
// decodes: the engine never encodes text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech_engines/moonshine/error.hpp"

namespace vellacor::speech_engines {

class MoonshineTokenizer {
 public:
  static std::expected<MoonshineTokenizer, MoonshineError> load(const std::filesystem::path& path);

  // Special ids and ids outside the vocabulary vanish; byte pieces such as
  // "<0xE4>" contribute one byte and "▁" becomes a space; invalid UTF-8
  // becomes U+FFFD and one leading space is dropped.
  std::string decode(std::span<const std::int64_t> ids) const;

  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  const std::vector<std::uint32_t>& special_ids() const { return special_ids_; }

 private:
  std::unordered_map<std::uint32_t, std::string> vocabulary_;
  std::vector<std::uint32_t> special_ids_;  // file order, duplicates kept
};

}  // namespace vellacor::speech_engines
