/*
 * Reads tokenizer.json into a map from id to piece and a list of special ids, then decodes by
 * joining the bytes of the pieces. load() streams the file through a buffer and a single-pass
 * iterator into the JSON parser, and fails unless at least one usable id is found. decode() works
 * on raw bytes to the end, because one character may be spread over several ids.
 */
#include "speech_engines/moonshine/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace vellacor::speech_engines {

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("moonshine");
  return target;
}

constexpr std::string_view kNoVocabulary = "No vocabulary found in tokenizer.json";
constexpr std::string_view kWordMark = "▁";

// Only non-negative integers written without fraction or exponent are ids;
// the low 32 bits are kept.
std::optional<std::uint32_t> usable_id(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  // For example 4294967299, which is 2^32 + 3, becomes 3.
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xHH>" or "<0x+H>".
std::optional<char> byte_piece(std::string_view piece) {
  // The size check comes first and keeps the fixed indexes below in range. The prefix is
  // case-sensitive, so "<0X41>" stays ordinary text.
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece[5] != '>') return std::nullopt;
  const int low = hex_digit(piece[4]);
  if (low < 0) return std::nullopt;
  // "<0x+A>" gives the byte 10, a newline.
  if (piece[3] == '+') return static_cast<char>(low);
  const int high = hex_digit(piece[3]);
  if (high < 0) return std::nullopt;
  // "<0xE4>" gives 14 * 16 + 4 = 228.
  return static_cast<char>(high * 16 + low);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Feeds the JSON reader through an 8 KiB buffer.
class BufferedFile {
 public:
  explicit BufferedFile(std::FILE* f) : f_(f) {}
  bool next(char& c) {
    if (pos_ == len_) {
      len_ = std::fread(buffer_, 1, sizeof buffer_, f_);
      pos_ = 0;
      // A zero count means end of file or a read error; the two look alike here, so load() asks
      // ferror afterwards.
      if (len_ == 0) return false;
    }
    c = buffer_[pos_++];
    return true;
  }

 private:
  std::FILE* f_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class BufferedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BufferedIterator() = default;
  // Reads the first character at once, so that dereferencing works before any increment.
  explicit BufferedIterator(BufferedFile* file) : file_(file) { advance(); }
  const char& operator*() const { return c_; }
  BufferedIterator& operator++() {
    advance();
    return *this;
  }
  // The copy keeps its character but shares the file position with the original, so this is good
  // for a single pass only.
  BufferedIterator operator++(int) {
    auto copy = *this;
    advance();
    return copy;
  }
  // Compares the file pointers alone: advance() clears the pointer when input runs out, which
  // makes the iterator equal to a default-constructed one, the end.
  friend bool operator==(const BufferedIterator& a, const BufferedIterator& b) { return a.file_ == b.file_; }

 private:
  void advance() {
    if (file_ != nullptr && !file_->next(c_)) file_ = nullptr;
  }
  BufferedFile* file_ = nullptr;
  char c_ = 0;
};

}  // namespace

std::expected<MoonshineTokenizer, MoonshineError> MoonshineTokenizer::load(const std::filesystem::path& path) {
  if (!model_file_exists(path)) return std::unexpected(MoonshineError::tokenizer_not_found(path.string()));
  log::info(log_target(), "Loading tokenizer from {}...", path.string());

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::unexpected(
        MoonshineError::tokenization(std::string("Failed to open tokenizer: ") + std::strerror(errno)));
  }
  // Declared after file and therefore destroyed before it; the iterators hold plain pointers to
  // this object.
  auto buffered = std::make_unique<BufferedFile>(file.get());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(BufferedIterator(buffered.get()), BufferedIterator());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MoonshineError::tokenization(std::string("Failed to parse tokenizer JSON: ") + e.what()));
  }
  // A read error after a complete document looks like a normal end to the parser, so a successful
  // parse is not enough.
  if (std::ferror(file.get()) != 0) {
    return std::unexpected(MoonshineError::tokenization("Failed to parse tokenizer JSON: read error"));
  }

  const auto model = doc.is_object() ? doc.find("model") : doc.end();
  if (model == doc.end() || !model->is_object()) return std::unexpected(MoonshineError::tokenization(std::string(kNoVocabulary)));
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object() || vocab->empty()) {
    return std::unexpected(MoonshineError::tokenization(std::string(kNoVocabulary)));
  }

  MoonshineTokenizer tokenizer;
  // The reader's objects iterate in byte order of their keys; on a shared id
  // the key that sorts last wins.
  for (const auto& [key, value] : vocab->items()) {
    if (auto id = usable_id(value)) tokenizer.vocabulary_[*id] = key;
  }
  // The vocabulary object had entries, but none of them carried a usable id.
  if (tokenizer.vocabulary_.empty()) return std::unexpected(MoonshineError::tokenization(std::string(kNoVocabulary)));
  log::info(log_target(), "Loaded {} tokens from vocabulary", tokenizer.vocabulary_.size());

  const auto added = doc.find("added_tokens");
  if (added != doc.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      const auto special = token.find("special");
      // Only a JSON true counts; the text "true" is skipped.
      if (special == token.end() || !special->is_boolean() || !special->get<bool>()) continue;
      const auto id = token.find("id");
      if (id == token.end()) continue;
      if (auto usable = usable_id(*id)) tokenizer.special_ids_.push_back(*usable);
    }
  }
  log::debug(log_target(), "Found {} special tokens", tokenizer.special_ids_.size());
  return tokenizer;
}

std::string MoonshineTokenizer::decode(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (const std::int64_t raw : ids) {
    // Reduces ids the same way as usable_id(), so 2^32 + 3 finds piece 3, and -1 becomes
    // 4294967295.
    const auto id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw));
    if (std::find(special_ids_.begin(), special_ids_.end(), id) != special_ids_.end()) continue;
    const auto it = vocabulary_.find(id);
    if (it == vocabulary_.end()) continue;
    const std::string& piece = it->second;
    if (auto byte = byte_piece(piece)) {
      bytes += *byte;
      continue;
    }
    for (std::size_t i = 0; i < piece.size();) {
      if (std::string_view(piece).substr(i).starts_with(kWordMark)) {
        bytes += ' ';
        // The mark takes three bytes in UTF-8, and all of them are skipped for the one space
        // written.
        i += kWordMark.size();
      } else {
        bytes += piece[i++];
      }
    }
  }
  // Repair waits until all pieces are joined; done per piece, it would destroy characters built
  // from several byte pieces.
  std::string text = core::to_valid_utf8(bytes);
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace vellacor::speech_engines
