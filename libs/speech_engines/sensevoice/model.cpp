/*
 * Turns audio samples into text with an ONNX speech model, in two phases. The open step fills one
 * model object from the session, the metadata and the token file, and decides early whether the
 * model is of the Nano kind, because that choice selects which metadata is read, which inputs are
 * fed and whether tokens are base64. The transcribe step then uses those stored values without
 * changing them: features, optional normalisation, one session run, greedy decoding, and joining
 * of the token strings. Failures travel back as error values, with runtime calls wrapped so that
 * their errors join the same path.
 */
#include "speech_engines/sensevoice/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>
#include <ranges>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "speech_engines/common/session.hpp"
#include "speech_engines/sensevoice/decoder.hpp"
#include "speech_engines/sensevoice/features.hpp"

namespace vellacor::speech_engines {

using namespace sense_voice;

namespace {

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised.
const std::string& log_target() {
  static const std::string target = engine_log_target("sense_voice::model");
  return target;
}

// The decoded ids of a normal model start with this many tags.
constexpr std::size_t kTagCount = 4;
constexpr std::string_view kWordMark = "\u2581";

// Makes one pass from left to right and never rescans what it has inserted. `from` must not be
// empty: an empty match would be found at position 0 again and again and the loop would not end.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

// Metadata values by key; a missing key reads as nullopt.
class MetadataReader {
 public:
  // Fetching the metadata can throw, which is why the reader itself is constructed inside
  // ort_call.
  explicit MetadataReader(const Ort::Session& session) : meta_(session.GetModelMetadata()) {}

  // Has three outcomes: an error from the runtime, an empty optional for a missing key, or the
  // value. The string is copied out because the allocated buffer is released when the lambda
  // returns.
  std::expected<std::optional<std::string>, SenseVoiceError> text(const char* key) {
    auto value = ort_call([&]() -> std::optional<std::string> {
      auto v = meta_.LookupCustomMetadataMapAllocated(key, allocator_);
      if (!v) return std::nullopt;
      return std::string(v.get());
    });
    if (!value) return std::unexpected(SenseVoiceError::ort(std::move(value.error())));
    return std::move(*value);
  }

  // read_metadata_int: a missing key takes the default, or fails when there is none.
  std::expected<std::int32_t, SenseVoiceError> integer(const char* key, std::optional<std::int32_t> fallback) {
    auto value = text(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
      if (fallback) return *fallback;
      return std::unexpected(SenseVoiceError::metadata(fmt::format("Missing required metadata key: {}", key)));
    }
    // The fallback covers only a missing key; a value that is present but malformed is an error
    // even where a default exists.
    return parse_metadata_int(key, **value);
  }

  // read_metadata_floats: a missing key is the empty list.
  std::expected<std::vector<float>, SenseVoiceError> floats(const char* key) {
    auto value = text(key);
    if (!value) return std::unexpected(std::move(value.error()));
    // Missing and empty differ: a key that is present with an empty value goes to the parser,
    // which rejects it.
    if (!*value) return std::vector<float>{};
    return parse_metadata_floats(key, **value);
  }

 private:
  Ort::AllocatorWithDefaultOptions allocator_;
  Ort::ModelMetadata meta_;
};

}  // namespace

namespace sense_voice {

// Checks the characters first, then accumulates the magnitude without its sign in 64 bits, so that
// both ends of the 32-bit range can be tested after the sign is applied.
std::expected<std::int32_t, SenseVoiceError> parse_metadata_int(std::string_view key, std::string_view value) {
  auto failure = [&](std::string_view why) {
    return std::unexpected(SenseVoiceError::metadata(fmt::format("Failed to parse '{}': {}", key, why)));
  };
  if (value.empty()) return failure("cannot parse integer from empty string");
  std::string_view digits = value;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A sign alone leaves no digits and fails here, as does a second sign.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return failure("invalid digit found in string");
  }
  std::int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    // Stops long digit strings before they can overflow 64 bits. The limit is one above the
    // maximum because -2147483648 is valid: its magnitude 2147483648 passes here, and only the
    // signed checks below tell it from the positive number, which is too large.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<std::int32_t>::max()) return failure("number too large to fit in target type");
  if (v < std::numeric_limits<std::int32_t>::min()) return failure("number too small to fit in target type");
  return static_cast<std::int32_t>(v);
}

// Walks the list comma by comma and gives up at the first bad piece, so no partial list is
// returned. A trailing comma, as in "1,2,", leaves an empty last piece and fails.
std::expected<std::vector<float>, SenseVoiceError> parse_metadata_floats(std::string_view key,
                                                                         std::string_view value) {
  auto failure = [&](std::string_view why) {
    return std::unexpected(SenseVoiceError::metadata(fmt::format("Failed to parse float in '{}': {}", key, why)));
  };
  std::vector<float> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    std::string_view piece = trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (piece.empty()) return failure("cannot parse float from empty string");
    std::string_view number = piece;
    // from_chars accepts a leading minus but no plus, so the plus is removed by hand. Without the
    // second check "+-1" would then parse as -1.
    if (number.front() == '+') {
      number.remove_prefix(1);
      if (number.empty() || number.front() == '-') return failure("invalid float literal");
    }
    float f = 0.0f;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), f);
    // The whole piece must be consumed: "1.5x" stops at the x and fails, although 1.5 was read.
    if (end != number.data() + number.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return failure("invalid float literal");
    }
    // Out of range saturates to infinity or underflows to zero.
    if (ec == std::errc::result_out_of_range) f = std::strtof(std::string(number).c_str(), nullptr);
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace sense_voice

// Only takes over the session; the other fields keep their defaults until open fills them.
SenseVoiceModel::SenseVoiceModel(Ort::Session session)
    : session_(std::move(session)), drop_notice_(log_target(), "Dropping SenseVoiceModel") {}

std::expected<SenseVoiceModel, SenseVoiceError> SenseVoiceModel::open(const std::filesystem::path& model_file,
                                                                       const std::filesystem::path& tokens_file) {
  auto session = open_engine_session(model_file);
  if (!session) return std::unexpected(SenseVoiceError::ort(std::move(session.error())));
  // Created before the metadata is read so that each step can write straight into its fields. An
  // early error return discards the half-filled object.
  SenseVoiceModel model(std::move(*session));

  auto listed = ort_call([&] {
    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::Session& s = model.session_;
    for (std::size_t i = 0; i < s.GetInputCount(); ++i) {
      std::string name = s.GetInputNameAllocated(i, allocator).get();
      log::info(log_target(), "Model input: name={}, type={}", name, describe_type(s.GetInputTypeInfo(i)));
      // The order is kept because transcribe pairs names with tensors by position: features,
      // length, language, text normalisation. The move comes after the log line that still needs
      // the name.
      model.input_names_.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < s.GetOutputCount(); ++i) {
      std::string name = s.GetOutputNameAllocated(i, allocator).get();
      log::info(log_target(), "Model output: name={}, type={}", name, describe_type(s.GetOutputTypeInfo(i)));
      // Later outputs are logged but not stored; a transcription asks for the first one alone.
      if (i == 0) model.output_name_ = std::move(name);
    }
  });
  if (!listed) return std::unexpected(SenseVoiceError::ort(std::move(listed.error())));
  log::debug(log_target(), "Model inputs: [{}]", fmt::join(model.input_names_ | std::views::transform([](const auto& n) {
                                                   return fmt::format("{:?}", n);
                                                 }),
                                                 ", "));

  auto reader = ort_call([&] { return MetadataReader(model.session_); });
  if (!reader) return std::unexpected(SenseVoiceError::ort(std::move(reader.error())));
  MetadataReader& meta = *reader;

  auto comment = meta.text("comment");
  if (!comment) return std::unexpected(std::move(comment.error()));
  // A case-sensitive search; a model without a comment counts as not Nano.
  model.is_nano_ = comment->has_value() && (*comment)->find("Nano") != std::string::npos;

  struct IntField {
    const char* key;
    std::optional<std::int32_t> fallback;
    std::int32_t* out;
  };
  // An entry without a default makes its key mandatory, here just vocab_size. The null target
  // marks the one field stored as bool, for which any nonzero value means true. The pointers refer
  // to the local model, so the table must be used before that object is moved out.
  const std::array<IntField, 5> common_fields{{
      {"vocab_size", std::nullopt, &model.vocab_size_},
      {"blank_id", 0, &model.blank_id_},
      {"lfr_window_size", 7, &model.lfr_window_size_},
      {"lfr_window_shift", 6, &model.lfr_window_shift_},
      {"normalize_samples", 0, nullptr},
  }};
  for (const auto& field : common_fields) {
    auto v = meta.integer(field.key, field.fallback);
    if (!v) return std::unexpected(std::move(v.error()));
    if (field.out != nullptr) {
      *field.out = *v;
    } else {
      model.normalize_samples_ = *v != 0;
    }
  }

  // Nano models skip this block, leaving the language map and both normalisation lists empty;
  // transcribe does not consult them for such models.
  if (!model.is_nano_) {
    for (auto [key, fallback, out] : std::array<IntField, 2>{{{"with_itn", 14, &model.with_itn_},
                                                              {"without_itn", 15, &model.without_itn_}}}) {
      auto v = meta.integer(key, fallback);
      if (!v) return std::unexpected(std::move(v.error()));
      *out = *v;
    }
    constexpr std::array<std::pair<const char*, const char*>, 6> kLanguageKeys{{{"lang_auto", "auto"},
                                                                                {"lang_zh", "zh"},
                                                                                {"lang_en", "en"},
                                                                                {"lang_ja", "ja"},
                                                                                {"lang_ko", "ko"},
                                                                                {"lang_yue", "yue"}}};
    for (const auto& [key, code] : kLanguageKeys) {
      // Any failure of a language key only leaves that language out.
      auto v = meta.integer(key, std::nullopt);
      if (v) model.language_ids_.emplace(code, *v);
    }
    // The built-in ids apply only if no language key could be read. A model that supplies just
    // lang_en therefore accepts "en" alone, and "auto" is reported as unknown.
    if (model.language_ids_.empty()) {
      model.language_ids_ = {{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
    }
    // A missing key gives an empty list, and an empty neg_mean turns normalisation off. With
    // neg_mean present but inv_stddev missing, loading succeeds and transcribe reports the
    // mismatch.
    auto neg_mean = meta.floats("neg_mean");
    if (!neg_mean) return std::unexpected(std::move(neg_mean.error()));
    model.neg_mean_ = std::move(*neg_mean);
    auto inv_stddev = meta.floats("inv_stddev");
    if (!inv_stddev) return std::unexpected(std::move(inv_stddev.error()));
    model.inv_stddev_ = std::move(*inv_stddev);
  }
  log::info(log_target(), "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
            model.vocab_size_, model.lfr_window_size_, model.lfr_window_shift_, model.is_nano_);

  auto tokens = load_tokens(tokens_file);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  model.tokens_ = std::move(*tokens);
  log::info(log_target(), "Loaded {} tokens from {:?}", model.tokens_.size(),
            core::to_valid_utf8(tokens_file.string()));
  // Must follow both the metadata and the token table, since it rewrites the loaded strings in
  // place.
  if (model.is_nano_) {
    log::info(log_target(), "FunASR Nano model detected, applying base64 decode to tokens");
    decode_base64_tokens(model.tokens_);
  }
  return model;
}

std::expected<SenseVoiceResult, SenseVoiceError> SenseVoiceModel::transcribe(std::span<const float> samples,
                                                                             std::string_view language,
                                                                             bool use_itn) {
  // A malformed model must not divide by zero or read past its lists.
  if (lfr_window_size_ < 0) {
    return std::unexpected(SenseVoiceError::metadata(fmt::format("'lfr_window_size' is negative: {}", lfr_window_size_)));
  }
  if (lfr_window_shift_ < 1) {
    return std::unexpected(
        SenseVoiceError::metadata(fmt::format("'lfr_window_shift' must be at least 1, not {}", lfr_window_shift_)));
  }
  // The casts rely on the checks above: a negative value would become a huge unsigned one.
  const auto m = static_cast<std::size_t>(lfr_window_size_);
  const auto n = static_cast<std::size_t>(lfr_window_shift_);

  FeatureMatrix features;
  try {
    features = apply_lfr(compute_fbank(samples, normalize_samples_), m, n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SenseVoiceError::ort(OrtError{ORT_FAIL, "out of memory"}));
  }
  // Audio too short for one stacked row is a success with empty text. With a window of 7 that
  // means fewer than 1360 samples, or 85 ms. This return precedes the language lookup, so an
  // unknown code goes unreported for such input.
  if (features.rows == 0) return SenseVoiceResult{};

  // The call inside the condition does the work, changing the features in place; it is reached
  // only for non-Nano models that carry means. A window of 7 needs 7 * 80 = 560 values in each
  // list.
  if (!is_nano_ && !neg_mean_.empty() && !apply_cmvn(features, neg_mean_, inv_stddev_)) {
    return std::unexpected(SenseVoiceError::metadata(
        fmt::format("'neg_mean' and 'inv_stddev' need {} values each, the model has {} and {}", features.cols,
                    neg_mean_.size(), inv_stddev_.size())));
  }

  std::int32_t language_id = 0;
  if (!is_nano_) {
    const auto found = language_ids_.find(std::string(language));
    if (found == language_ids_.end()) return std::unexpected(SenseVoiceError::unknown_language(std::string(language)));
    language_id = found->second;
  }
  // Guards the indexing of input_names_ below, where one name is taken per tensor.
  const std::size_t needed_inputs = is_nano_ ? 1 : 4;
  if (input_names_.size() < needed_inputs || output_name_.empty()) {
    return std::unexpected(SenseVoiceError::ort(OrtError{
        ORT_INVALID_ARGUMENT, fmt::format("the model has {} inputs and {} output name, needs {} inputs and an output",
                                          input_names_.size(), output_name_.empty() ? "no" : "an", needed_inputs)}));
  }

  // Two layers of failure come back: the outer one from runtime calls that throw, the inner one
  // from reading the output as floats. Both are checked after the call.
  auto raw = ort_call([&]() -> std::expected<FloatOutput, OrtError> {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 3> feature_shape{1, static_cast<std::int64_t>(features.rows),
                                                    static_cast<std::int64_t>(features.cols)};
    const std::array<std::int64_t, 1> scalar_shape{1};
    // The tensors refer to these arrays and to the feature buffer without copying, so all of them
    // must live until Run has returned. The length counts stacked rows, not 10 ms frames.
    std::array<std::int32_t, 1> length{static_cast<std::int32_t>(features.rows)};
    std::array<std::int32_t, 1> lang{language_id};
    std::array<std::int32_t, 1> text_norm{use_itn ? with_itn_ : without_itn_};
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, features.values.data(), features.values.size(),
                                                     feature_shape.data(), feature_shape.size()));
    if (!is_nano_) {
      // The order here fixes which input receives which value, because names are matched by
      // position.
      for (auto* scalar : {&length, &lang, &text_norm}) {
        inputs.push_back(Ort::Value::CreateTensor<std::int32_t>(memory, scalar->data(), 1, scalar_shape.data(),
                                                                scalar_shape.size()));
      }
    }
    std::vector<const char*> names;
    for (std::size_t i = 0; i < inputs.size(); ++i) names.push_back(input_names_[i].c_str());
    const char* output_name = output_name_.c_str();
    auto outputs =
        session_.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output_name, 1);
    return float_output(std::move(outputs), output_name_);
  });
  if (!raw) return std::unexpected(SenseVoiceError::ort(std::move(raw.error())));
  if (!*raw) return std::unexpected(SenseVoiceError::ort(std::move(raw->error())));
  const auto& shape = (*raw)->shape;
  if (shape.size() != 3) {
    return std::unexpected(SenseVoiceError::shape(
        fmt::format("expected 3 dimensions [batch, frames, classes], got [{}]", fmt::join(shape, ", "))));
  }
  log::debug(log_target(), "Logits shape: [{}]", fmt::join(shape, ", "));

  // A negative dimension counts as zero, so it cannot turn into a huge size in the product below.
  const auto dim = [&](std::size_t i) { return static_cast<std::size_t>(std::max<std::int64_t>(shape[i], 0)); };
  LogitsView view;
  view.batch = dim(0);
  view.frames = dim(1);
  view.classes = dim(2);
  const float* data = (*raw)->value.GetTensorData<float>();
  view.data = std::span<const float>(data, data == nullptr ? 0 : view.batch * view.frames * view.classes);
  const std::size_t skipped = is_nano_ ? 0 : kTagCount;
  // The tags take up output frames of their own, so 16 feature rows correspond to 20 frames. Nano
  // output has no tags and uses its own frame count.
  auto decoded = ctc_greedy_decode(view, is_nano_ ? view.frames : features.rows + kTagCount, blank_id_);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  SenseVoiceResult result;
  std::string text;
  // Feature frames are 10 ms apart, so a shift of 6 makes each row last 0.06 s.
  const float seconds_per_row = static_cast<float>(lfr_window_shift_) * 0.01f;
  // If no more ids than tags were decoded, the loop does not run and the result stays empty.
  for (std::size_t i = skipped; i < decoded->ids.size(); ++i) {
    const auto found = tokens_.find(decoded->ids[i]);
    // An id missing from the table yields an empty string instead of being skipped, which keeps
    // tokens and timestamps at equal length.
    const std::string token = found == tokens_.end() ? std::string() : found->second;
    text += replace_all(token, kWordMark, " ");
    result.tokens.push_back(token);
    // Removes the tag frames from the time axis: frame 10 becomes (10 - 4) * 0.06 = 0.36 s. The
    // subtraction is signed because an unsigned one would wrap for a frame below the tag count.
    const auto offset = static_cast<std::int64_t>(decoded->frames[i]) - static_cast<std::int64_t>(skipped);
    result.timestamps.push_back(static_cast<float>(offset) * seconds_per_row);
  }
  // Closes the gap that a word mark leaves before an apostrophe, so "it 's" becomes "it's".
  result.text = replace_all(trim(text), " '", "'");
  log::trace(log_target(), "Decoded {} ids into {:?}", decoded->ids.size(), result.text);
  return result;
}

}  // namespace vellacor::speech_engines
