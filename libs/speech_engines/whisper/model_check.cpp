/*
 * Walks a ggml Whisper model from front to back with one Reader and returns the first mismatch as
 * a message, or an empty success value when the whole file fits. The order follows the format:
 * magic, hyper-parameters, mel filters, vocabulary, then tensor records up to the end of the file.
 * The hyper-parameters are checked first because the rest depends on them: they size the filters,
 * cap the word count and give TensorTable the name, shape and type of each tensor. One bit per
 * table index catches duplicates, which lets a plain count of records show at the end whether a
 * tensor is missing.
 */
#include "speech_engines/whisper/model_check.hpp"

#include <ggml.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vellacor::speech_engines {

namespace {

// Compared with an integer read in host byte order, so on a little-endian machine the file starts
// with the bytes l, m, g, g.
constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// whisper.cpp's special tokens sit at fixed ids that assume at least the
// English-only vocabulary; a smaller one makes it index past the logits.
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kFftBins = 201;  // 1 + 400 / 2, fixed in the spectrogram code
// whisper.cpp sizes its token batch by the text context and fills it with up
// to half the context of prompt history plus four task tokens, or with one
// token per beam (at most 8): a smaller context overruns the batch.
constexpr std::int32_t kMinTextCtx = 8;
// Bounds the string allocated for a name before it is read. The longest name the table can accept
// has 49 bytes: 15 for "decoder.blocks.", up to 10 digits, a dot and 23 for
// "cross_attn.query.weight".
constexpr std::int32_t kMaxNameLength = 64;
// Smallest possible tensor record: 12 header bytes, a name byte, a data byte.
constexpr std::int64_t kMinRecordBytes = 14;

using Error = std::unexpected<std::string>;

// Forward-only cursor over a file that the caller owns and closes. offset_ moves only after a step
// has succeeded, and each length is held against the size given at construction, so a length taken
// from the file cannot carry the cursor past the end.
class Reader {
 public:
  Reader(std::FILE* f, std::int64_t size) : f_(f), size_(size) {}
  std::int64_t offset() const { return offset_; }
  std::int64_t remaining() const { return size_ - offset_; }

  bool read(void* out, std::int64_t n) {
    // Comparing n with what is left, instead of offset_ + n with size_, cannot overflow however
    // large n is.
    if (n < 0 || n > remaining()) return false;
    if (std::fread(out, 1, static_cast<std::size_t>(n), f_) != static_cast<std::size_t>(n)) return false;
    offset_ += n;
    return true;
  }
  template <class T>
  std::optional<T> get() {
    T v;
    if (!read(&v, sizeof v)) return std::nullopt;
    return v;
  }
  bool skip(std::int64_t n) {
    if (n < 0 || n > remaining()) return false;
    // Seeking past the end of a file succeeds, so without the test above a tensor with missing
    // data would go unnoticed.
    if (fseeko(f_, static_cast<off_t>(offset_ + n), SEEK_SET) != 0) return false;
    offset_ += n;
    return true;
  }

 private:
  std::FILE* f_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
};

// Filled by one raw read of 44 bytes, so the order of the members is the file's order. All are
// 32-bit, which leaves no padding; a member added, moved or widened would shift every value after
// it.
struct HParams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Mirrors the ftype switch of whisper.cpp's ggml, which aborts on a value it
// does not know instead of failing the load.
std::optional<wsp_ggml_type> weight_type(std::int32_t ftype) {
  if (ftype < 0) return std::nullopt;
  // A quantized file stores version * factor + type. With ggml's factor of 1000, 2029 leaves 29.
  const std::int32_t base = ftype % WSP_GGML_QNT_VERSION_FACTOR;
  // The two ranges leave a gap between Q4_1 and Q8_0; a value of 4 falls into it and is refused.
  if ((base >= WSP_GGML_FTYPE_ALL_F32 && base <= WSP_GGML_FTYPE_MOSTLY_Q4_1) ||
      (base >= WSP_GGML_FTYPE_MOSTLY_Q8_0 && base <= WSP_GGML_FTYPE_MOSTLY_Q2_0)) {
    return wsp_ggml_ftype_to_wsp_ggml_type(static_cast<wsp_ggml_ftype>(base));
  }
  return std::nullopt;
}

// The range test comes first because ggml looks a type up in a table by this number. Being in
// range is not enough: a removed type such as 4 keeps its slot with a block size of zero.
bool usable_type(std::int32_t t) {
  return t >= 0 && t < WSP_GGML_TYPE_COUNT && wsp_ggml_blck_size(static_cast<wsp_ggml_type>(t)) > 0 &&
         wsp_ggml_type_size(static_cast<wsp_ggml_type>(t)) > 0;
}

// Extents are innermost first and padded with ones, just as the record loop builds them, so the
// two arrays can be compared whole.
struct Expected {
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  wsp_ggml_type type = WSP_GGML_TYPE_F32;
  std::int64_t index = 0;  // position in the list of every tensor the model must have
};

// S is the model width. With the innermost extent first, Up is a matrix that takes S inputs to 4S
// outputs, and Down is the way back.
enum class Shape { Vec, WideVec, Square, Up, Down };  // [S], [4S], [S,S], [S,4S], [4S,S]

struct LayerTensor {
  std::string_view suffix;
  Shape shape;
  bool weight;  // a matrix in the weight type, else F32
};

// One list serves both stacks: an encoder layer searches the first 15 entries, a decoder layer all
// 24. The position of an entry is its index within the layer, so decoder-only entries must stay at
// the end and the counts below must change with the list.
constexpr LayerTensor kLayerTensors[] = {
    {"mlp_ln.weight", Shape::Vec, false},         {"mlp_ln.bias", Shape::Vec, false},
    {"mlp.0.weight", Shape::Up, true},            {"mlp.0.bias", Shape::WideVec, false},
    {"mlp.2.weight", Shape::Down, true},          {"mlp.2.bias", Shape::Vec, false},
    {"attn_ln.weight", Shape::Vec, false},        {"attn_ln.bias", Shape::Vec, false},
    {"attn.query.weight", Shape::Square, true},   {"attn.query.bias", Shape::Vec, false},
    {"attn.key.weight", Shape::Square, true},     {"attn.value.weight", Shape::Square, true},
    {"attn.value.bias", Shape::Vec, false},       {"attn.out.weight", Shape::Square, true},
    {"attn.out.bias", Shape::Vec, false},
    // decoder only
    {"cross_attn_ln.weight", Shape::Vec, false},  {"cross_attn_ln.bias", Shape::Vec, false},
    {"cross_attn.query.weight", Shape::Square, true}, {"cross_attn.query.bias", Shape::Vec, false},
    {"cross_attn.key.weight", Shape::Square, true},   {"cross_attn.value.weight", Shape::Square, true},
    {"cross_attn.value.bias", Shape::Vec, false},     {"cross_attn.out.weight", Shape::Square, true},
    {"cross_attn.out.bias", Shape::Vec, false},
};
constexpr std::int64_t kEncoderLayerTensors = 15;
constexpr std::int64_t kDecoderLayerTensors = 24;
// With one layer in each stack the model has 11 + 15 + 24 = 50 tensors.
constexpr std::int64_t kFixedTensors = 11;

// The tensors whisper.cpp creates for these hyper-parameters, looked up by
// name without building the whole list (its length is only bounded by the
// file size).
class TensorTable {
 public:
  TensorTable(const HParams& hp, wsp_ggml_type wtype) : hp_(hp), wtype_(wtype) {
    // The convolution weights are never quantized: for any weight type other than F32 they are
    // F16.
    vtype_ = wtype == WSP_GGML_TYPE_F32 ? WSP_GGML_TYPE_F32 : WSP_GGML_TYPE_F16;
  }

  std::int64_t count() const {
    // The 64-bit constants make the products 64-bit too, so even 2147483647 layers in both stacks
    // do not overflow.
    return kFixedTensors + kEncoderLayerTensors * hp_.n_audio_layer + kDecoderLayerTensors * hp_.n_text_layer;
  }

  // The index runs over the fixed tensors first, then the encoder layers, then the decoder layers.
  // With one audio layer, decoder.blocks.0.mlp.0.weight is entry 2 of its layer and gets 11 + 15 +
  // 2 = 28. Each name maps to its own index below count(), which the caller relies on for its
  // bitmap.
  std::optional<Expected> find(std::string_view name) const {
    const std::int64_t s = hp_.n_audio_state;
    struct Fixed {
      std::string_view name;
      std::array<std::int64_t, 4> ne;
      wsp_ggml_type type;
    };
    // A convolution bias is [1, S], not [S], so that ggml can broadcast it along the time axis.
    const Fixed fixed[kFixedTensors] = {
        {"encoder.positional_embedding", {s, hp_.n_audio_ctx, 1, 1}, WSP_GGML_TYPE_F32},
        {"encoder.conv1.weight", {3, hp_.n_mels, s, 1}, vtype_},
        {"encoder.conv1.bias", {1, s, 1, 1}, WSP_GGML_TYPE_F32},
        {"encoder.conv2.weight", {3, s, s, 1}, vtype_},
        {"encoder.conv2.bias", {1, s, 1, 1}, WSP_GGML_TYPE_F32},
        {"encoder.ln_post.weight", {s, 1, 1, 1}, WSP_GGML_TYPE_F32},
        {"encoder.ln_post.bias", {s, 1, 1, 1}, WSP_GGML_TYPE_F32},
        {"decoder.positional_embedding", {s, hp_.n_text_ctx, 1, 1}, WSP_GGML_TYPE_F32},
        {"decoder.token_embedding.weight", {s, hp_.n_vocab, 1, 1}, wtype_},
        {"decoder.ln.weight", {s, 1, 1, 1}, WSP_GGML_TYPE_F32},
        {"decoder.ln.bias", {s, 1, 1, 1}, WSP_GGML_TYPE_F32},
    };
    for (std::int64_t i = 0; i < kFixedTensors; ++i) {
      if (fixed[i].name == name) return Expected{fixed[i].ne, fixed[i].type, i};
    }
    if (auto e = layer_tensor(name, "encoder.blocks.", hp_.n_audio_layer, kEncoderLayerTensors)) {
      e->index += kFixedTensors;
      return e;
    }
    if (auto e = layer_tensor(name, "decoder.blocks.", hp_.n_text_layer, kDecoderLayerTensors)) {
      e->index += kFixedTensors + kEncoderLayerTensors * hp_.n_audio_layer;
      return e;
    }
    return std::nullopt;
  }

 private:
  std::optional<Expected> layer_tensor(std::string_view name, std::string_view prefix, std::int32_t layers,
                                       std::int64_t per_layer) const {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // The layer number as whisper.cpp formats it: decimal, no leading zero.
    std::size_t digits = 0;
    std::int64_t layer = 0;
    // Ten digits hold any 32-bit layer number and cannot overflow the 64-bit sum. An eleventh
    // digit is left standing where the dot must be, so the name is refused below.
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 10) {
      layer = layer * 10 + (name[digits] - '0');
      ++digits;
    }
    // "0" passes but "00" does not. The length test has to come before name[digits] is read, for a
    // name that ends in its digits.
    if (digits == 0 || (digits > 1 && name[0] == '0') || layer >= layers || digits >= name.size() ||
        name[digits] != '.') {
      return std::nullopt;
    }
    name.remove_prefix(digits + 1);
    const std::int64_t s = hp_.n_audio_state;
    // The limit of per_layer is what makes a cross_attn name unknown in an encoder block.
    for (std::int64_t k = 0; k < per_layer; ++k) {
      const auto& t = kLayerTensors[k];
      if (t.suffix != name) continue;
      Expected e;
      switch (t.shape) {
        case Shape::Vec: e.ne = {s, 1, 1, 1}; break;
        case Shape::WideVec: e.ne = {4 * s, 1, 1, 1}; break;
        case Shape::Square: e.ne = {s, s, 1, 1}; break;
        case Shape::Up: e.ne = {s, 4 * s, 1, 1}; break;
        case Shape::Down: e.ne = {4 * s, s, 1, 1}; break;
      }
      e.type = t.weight ? wtype_ : WSP_GGML_TYPE_F32;
      e.index = layer * per_layer + k;
      return e;
    }
    return std::nullopt;
  }

  HParams hp_;
  wsp_ggml_type wtype_;
  wsp_ggml_type vtype_;
};

// Bytes of a tensor of this type and shape, or nothing on overflow.
std::optional<std::int64_t> tensor_bytes(const Expected& e) {
  const std::int64_t blck = wsp_ggml_blck_size(e.type);
  // ggml stores a row in whole blocks. A Q4_0 block is 32 elements in 18 bytes, so [64, 64] takes
  // 18 * 2 * 64 = 2304 bytes.
  if (e.ne[0] % blck != 0) return std::nullopt;
  std::int64_t bytes = static_cast<std::int64_t>(wsp_ggml_type_size(e.type));
  for (std::int64_t factor : {e.ne[0] / blck, e.ne[1], e.ne[2], e.ne[3]}) {
    if (__builtin_mul_overflow(bytes, factor, &bytes)) return std::nullopt;
  }
  return bytes;
}

std::expected<void, std::string> check_hparams(const HParams& hp) {
  if (hp.n_vocab < kMinVocab) return Error(fmt::format("vocabulary of {} tokens is too small", hp.n_vocab));
  const std::pair<std::int32_t, const char*> positive[] = {
      {hp.n_audio_ctx, "audio context"}, {hp.n_audio_state, "audio width"}, {hp.n_audio_head, "audio heads"},
      {hp.n_audio_layer, "audio layers"}, {hp.n_text_ctx, "text context"}, {hp.n_text_state, "text width"},
      {hp.n_text_head, "text heads"},    {hp.n_text_layer, "text layers"},  {hp.n_mels, "mel bands"},
  };
  // Has to run before the divisibility test below, where zero heads would divide by zero.
  for (const auto& [value, what] : positive) {
    if (value <= 0) return Error(fmt::format("{} must be positive, is {}", what, value));
  }
  if (hp.n_text_ctx < kMinTextCtx) {
    return Error(fmt::format("text context of {} is below whisper.cpp's minimum of {}", hp.n_text_ctx, kMinTextCtx));
  }
  // TensorTable uses the audio width for the decoder's tensors as well, which holds only while the
  // two are equal.
  if (hp.n_audio_state != hp.n_text_state) {
    return Error(fmt::format("audio width {} differs from text width {}", hp.n_audio_state, hp.n_text_state));
  }
  if (hp.n_audio_state % hp.n_audio_head != 0 || hp.n_text_state % hp.n_text_head != 0) {
    return Error("the width is not a multiple of the number of heads");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error(fmt::format("cannot open the file: {}", std::strerror(errno)));
  struct stat st {};
  // A directory can be opened for reading on Linux, so the type is tested here. Asking the open
  // handle, not the path, gives the size of the very file that is read.
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  Reader r(file.get(), st.st_size);

  auto magic = r.get<std::uint32_t>();
  if (!magic || *magic != kMagic) return Error("not a ggml Whisper model (bad magic)");

  HParams hp{};
  if (!r.read(&hp, sizeof hp)) return Error("truncated header");
  if (auto ok = check_hparams(hp); !ok) return ok;
  const auto wtype = weight_type(hp.ftype);
  if (!wtype) return Error(fmt::format("unknown weight type {}", hp.ftype));
  // Each matrix in the weight type has S or 4S as its innermost extent, so one test covers them
  // all. A width of 384 fits blocks of 32 but not blocks of 256.
  if (hp.n_audio_state % wsp_ggml_blck_size(*wtype) != 0) {
    return Error("the width does not fit the block size of the weight type");
  }

  auto n_mel = r.get<std::int32_t>();
  auto n_fft = r.get<std::int32_t>();
  if (!n_mel || !n_fft) return Error("truncated mel filters");
  if (*n_mel != hp.n_mels || *n_fft != kFftBins) {
    return Error(fmt::format("mel filters of {} x {} do not match {} bands x {} bins", *n_mel, *n_fft, hp.n_mels,
                             kFftBins));
  }
  // Widened before multiplying, since the band count is bounded only by int32. 80 bands give 80 *
  // 201 * 4 = 64320 bytes of floats.
  if (!r.skip(std::int64_t{*n_mel} * *n_fft * 4)) return Error("truncated mel filters");

  auto n_words = r.get<std::int32_t>();
  if (!n_words) return Error("truncated vocabulary");
  // whisper.cpp requires exactly n_vocab tokens once it has named the missing
  // special ones; more stored words than that stops it on an assertion.
  if (*n_words < 0 || *n_words > hp.n_vocab) {
    return Error(fmt::format("vocabulary of {} words for {} tokens", *n_words, hp.n_vocab));
  }
  // Each word takes at least its 4 length bytes, so a count that is too high ends at the end of
  // the file. A word of length zero is accepted.
  for (std::int32_t i = 0; i < *n_words; ++i) {
    auto len = r.get<std::uint32_t>();
    if (!len || !r.skip(*len)) return Error(fmt::format("truncated vocabulary at word {}", i));
  }

  TensorTable table(hp, *wtype);
  // Must precede the bitmap: the layer counts come from the header and could ask for billions of
  // bits. Afterwards the bitmap is bounded by the file size.
  if (table.count() > r.remaining() / kMinRecordBytes) {
    return Error(fmt::format("{} tensors cannot fit in the rest of the file", table.count()));
  }
  std::vector<bool> seen(static_cast<std::size_t>(table.count()), false);
  std::int64_t loaded = 0;
  while (r.remaining() > 0) {
    const auto at = r.offset();
    std::int32_t head[3];  // dimensions, name length, stored type
    if (!r.read(head, sizeof head)) return Error(fmt::format("truncated tensor header at byte {}", at));
    const auto [n_dims, name_len, ttype] = head;
    if (n_dims < 0 || n_dims > 4) return Error(fmt::format("tensor at byte {} has {} dimensions", at, n_dims));
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    std::int64_t elements = 1;
    for (std::int32_t i = 0; i < n_dims; ++i) {
      auto v = r.get<std::int32_t>();
      if (!v) return Error(fmt::format("truncated tensor header at byte {}", at));
      if (*v <= 0) return Error(fmt::format("tensor at byte {} has a dimension of {}", at, *v));
      ne[static_cast<std::size_t>(i)] = *v;
      // The product so far and the new extent both fit in 31 bits, so this cannot overflow 64
      // bits. That holds because the limit is tested after every factor, not once at the end.
      elements *= *v;
      // whisper.cpp counts elements in an int.
      if (elements > std::numeric_limits<std::int32_t>::max()) {
        return Error(fmt::format("tensor at byte {} is too large", at));
      }
    }
    if (name_len <= 0 || name_len > kMaxNameLength) {
      return Error(fmt::format("tensor at byte {} has a name of {} bytes", at, name_len));
    }
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read(name.data(), name_len)) return Error(fmt::format("truncated tensor name at byte {}", at));
    const auto expected = table.find(name);
    if (!expected) return Error(fmt::format("unknown tensor '{}'", name));
    if (seen[static_cast<std::size_t>(expected->index)]) return Error(fmt::format("tensor '{}' appears twice", name));
    seen[static_cast<std::size_t>(expected->index)] = true;
    // The padding takes part, so a record that spells out trailing extents of 1 matches one that
    // leaves them off.
    if (ne != expected->ne) {
      return Error(fmt::format("tensor '{}' has shape [{}], expected [{}]", name, fmt::join(ne, ", "),
                               fmt::join(expected->ne, ", ")));
    }
    if (!usable_type(ttype)) return Error(fmt::format("tensor '{}' has unknown type {}", name, ttype));
    const auto bytes = tensor_bytes(*expected);
    if (!bytes) return Error(fmt::format("tensor '{}' does not fit its type", name));
    // whisper.cpp's own size test, with the stored element size against the
    // block size of the type it allocated; it then reads `bytes`.
    const auto stored = elements * static_cast<std::int64_t>(wsp_ggml_type_size(static_cast<wsp_ggml_type>(ttype)));
    // For a Q4_0 matrix of [64, 64], 4096 * 18 / 32 gives the expected 2304. An F16 matrix of that
    // shape needs 8192 bytes, but stored as F32 it comes to 16384 and is refused.
    if (stored / wsp_ggml_blck_size(expected->type) != *bytes) {
      return Error(fmt::format("tensor '{}' is stored as type {}, expected {}", name, ttype,
                               static_cast<int>(expected->type)));
    }
    if (!r.skip(*bytes)) return Error(fmt::format("tensor '{}' is truncated", name));
    ++loaded;
  }
  // Unknown and repeated names have already been refused, so equal counts mean that every tensor
  // is present.
  if (loaded != table.count()) {
    return Error(fmt::format("{} of {} tensors are missing", table.count() - loaded, table.count()));
  }
  return {};
}

}  // namespace vellacor::speech_engines
