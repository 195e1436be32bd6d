/*
 * Turns a whole recording into token ids with five ONNX graphs, and ids into text with a tokenizer
 * read from a binary file. Loading takes the config first, then the sessions in a fixed order,
 * then the tokenizer, and stops at the first failure. A transcription sends the audio through the
 * frontend in chunks, encodes the collected frames, adapts them into decoder memory, derives the
 * cross keys and values from it and then picks one token per step. All working data sits in a
 * State made for that call. Input tensors point into its vectors, so these must stay unchanged
 * until the graph has run.
 */
#include "speech_engines/moonshine_streaming/model.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "speech_engines/common/engine.hpp"
#include "speech_engines/common/session.hpp"

namespace vellacor::speech_engines {

namespace {

// The target is built on first use and then shared, which keeps it independent of the order in
// which statics are initialised.
const std::string& log_target() {
  static const std::string target = engine_log_target("moonshine_streaming");
  return target;
}

// Serves only to turn a sample count into seconds for the token limit; audio is not resampled
// here.
constexpr std::size_t kSampleRate = 16000;
// Samples carried from one frontend call to the next. A frontend that returns fewer is reported as
// a shape error.
constexpr std::size_t kSampleBuffer = 79;
// Values kept per channel in both convolution buffers: with d_model_frontend 3 and c1 2 they hold
// 12 and 8 values.
constexpr std::size_t kConvWidth = 4;
// Encoder frames of left context per decoder layer.
constexpr std::int64_t kContextPerLayer = 16;

// Reads the file in binary mode, since the tokenizer records hold arbitrary bytes that must arrive
// unchanged.
std::expected<std::string, MoonshineError> read_file(const std::filesystem::path& path) {
  // Cleared first so that the message can't show an error left over from an earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(MoonshineError::io(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(MoonshineError::io(fmt::format("cannot read {}", path.string())));
  return bytes;
}

using Outputs = std::map<std::string, Ort::Value>;

// Runs `session` asking for every output it has, so that a missing one is
// reported by name rather than by the runtime.
Outputs run_all(Ort::Session& session, const std::vector<const char*>& names, std::vector<Ort::Value>& inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> out_names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    // The allocated name is freed at the end of this statement, so its text is copied into a
    // string.
    out_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  // Pointers are taken only once the list of names is complete. Adding a name later could move the
  // strings and leave these pointers dangling.
  std::vector<const char*> out_c;
  for (const auto& n : out_names) out_c.push_back(n.c_str());
  // Names and inputs are matched by position, so callers must build both in the same order. The
  // runtime throws on failure, which is why these calls belong inside ort_call, as in transcribe.
  auto values = session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), out_c.data(),
                            out_c.size());
  Outputs out;
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace(out_names[i], std::move(values[i]));
  return out;
}

// A borrowed view of one output. The data belongs to the Ort::Value in the Outputs map, so the map
// must outlive it and whatever is to be kept has to be copied.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::size_t count = 0;
  const void* data = nullptr;
};

// The output `name` as a tensor of `type`.
std::expected<Tensor, MoonshineError> output(Outputs& outputs, const std::string& name,
                                             ONNXTensorElementDataType type) {
  // Checks presence, then that the value is a tensor, then its element type. The order matters,
  // because shape and type can be asked only of a tensor.
  const auto it = outputs.find(name);
  if (it == outputs.end()) return std::unexpected(MoonshineError::output_not_found(name));
  if (!it->second.IsTensor()) {
    return std::unexpected(MoonshineError::ort({ORT_INVALID_ARGUMENT, fmt::format("{} is not a tensor", name)}));
  }
  auto info = it->second.GetTensorTypeAndShapeInfo();
  // The views below cast the raw pointer without looking at the type, so a mismatch has to be
  // stopped here.
  if (info.GetElementType() != type) {
    return std::unexpected(
        MoonshineError::ort({ORT_INVALID_ARGUMENT, fmt::format("{} has element type {}", name,
                                                               static_cast<int>(info.GetElementType()))}));
  }
  Tensor t;
  t.shape = info.GetShape();
  t.count = info.GetElementCount();
  t.data = it->second.GetTensorRawData();
  return t;
}

// Valid only for a Tensor fetched from output with the matching element type.
std::span<const float> floats(const Tensor& t) { return {static_cast<const float*>(t.data), t.count}; }
std::span<const std::int64_t> ints(const Tensor& t) { return {static_cast<const std::int64_t*>(t.data), t.count}; }

// The first `count` values of `t`, or a shape error when it holds fewer.
std::expected<std::span<const float>, MoonshineError> first(const Tensor& t, std::size_t count,
                                                            std::string_view name) {
  // Extra values are accepted and left out. Callers compute the count from the config or a
  // reported shape, so this keeps them from reading past the buffer.
  if (t.count < count) {
    return std::unexpected(MoonshineError::shape(fmt::format("{} holds {} values, {} needed", name, t.count, count)));
  }
  return floats(t).first(count);
}

// The tensor refers to the vector's memory and does not copy it: the vector must live, and must
// not be resized, until the run is over. An empty vector may have a null data pointer, so a static
// float stands in for it with a length of 0. The first decoder step needs this, as its self cache
// has no positions yet.
Ort::Value float_tensor(const Ort::MemoryInfo& memory, std::vector<float>& data, std::vector<std::int64_t> shape) {
  static float empty = 0.0f;
  return Ort::Value::CreateTensor<float>(memory, data.empty() ? &empty : data.data(), data.size(), shape.data(),
                                         shape.size());
}

// Also refers to the caller's memory, so a single number passed this way needs a variable that
// outlives the run.
Ort::Value int_tensor(const Ort::MemoryInfo& memory, std::int64_t* data, std::size_t count,
                      std::vector<std::int64_t> shape) {
  return Ort::Value::CreateTensor<std::int64_t>(memory, data, count, shape.data(), shape.size());
}

// Config sizes are unsigned while tensor shapes are signed.
std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Walks forward twice, because characters have varying byte lengths. The first pass finds the
// start; the second remembers the end of the last character that isn't white space. For " a  Hi! a
// " that gives 1 and 9, hence "a  Hi! a". Invalid bytes count as text, and a string of white space
// alone becomes empty.
std::string trim_white_space(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto ch = core::decode_utf8(s, begin);
    if (!ch.valid || !core::is_unicode_white_space(ch.cp)) break;
    begin += ch.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto ch = core::decode_utf8(s, i);
    // Advances before the test so that the end falls behind the character, not in front of it.
    i += ch.len;
    if (!ch.valid || !core::is_unicode_white_space(ch.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

// Fails with ModelNotFound when the file is absent, with an I/O error when it can't be read, and
// with a Tokenization error when the JSON is malformed or an essential size is 0.
std::expected<StreamingConfig, MoonshineError> StreamingConfig::load(const std::filesystem::path& directory) {
  const auto path = directory / "streaming_config.json";
  if (!model_file_exists(path)) return std::unexpected(MoonshineError::model_not_found(path.string()));
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        MoonshineError::tokenization(std::string("Failed to parse streaming_config.json: ") + e.what()));
  }
  // Reads a missing, negative, fractional or textual value as 0, and so does a document that isn't
  // an object. A misspelt field is therefore noticed only if 0 is refused below.
  const auto field = [&](const char* name) -> std::uint64_t {
    if (!doc.is_object()) return 0;
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
  };
  StreamingConfig c;
  c.encoder_dim = field("encoder_dim");
  c.decoder_dim = field("decoder_dim");
  c.depth = field("depth");
  c.nheads = field("nheads");
  c.head_dim = field("head_dim");
  c.vocab_size = field("vocab_size");
  c.bos_id = field("bos_id");
  c.eos_id = field("eos_id");
  c.frame_len = field("frame_len");
  c.total_lookahead = field("total_lookahead");
  c.d_model_frontend = field("d_model_frontend");
  c.c1 = field("c1");
  c.c2 = field("c2");
  c.max_seq_len = field("max_seq_len");
  // Zero can't mean "no limit": absent and 0 both become 448.
  if (c.max_seq_len == 0) c.max_seq_len = 448;
  // These three are the only sizes that are refused when 0. A JSON array also ends here, as all
  // its fields read as 0.
  if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0) {
    return std::unexpected(
        MoonshineError::tokenization("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"));
  }
  return c;
}

// Doubled braces print as single ones. A log test compares the whole line, so field names and
// their order are fixed.
std::string StreamingConfig::debug() const {
  return fmt::format(
      "StreamingConfig {{ encoder_dim: {}, decoder_dim: {}, depth: {}, nheads: {}, head_dim: {}, vocab_size: {}, "
      "bos_id: {}, eos_id: {}, frame_len: {}, total_lookahead: {}, d_model_frontend: {}, c1: {}, c2: {}, "
      "max_seq_len: {} }}",
      encoder_dim, decoder_dim, depth, nheads, head_dim, vocab_size, bos_id, eos_id, frame_len, total_lookahead,
      d_model_frontend, c1, c2, max_seq_len);
}

// Splits the bytes into length-prefixed records; the position of a record is its token id. A
// record that is cut short ends the parse, since the start of the next one can't be known, and the
// tokens before it are kept.
std::vector<std::string> BinTokenizer::parse(std::string_view bytes) {
  std::vector<std::string> tokens;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[offset]);
    std::size_t length = 0;
    std::size_t header = 1;
    // A first byte below 128 is the length itself. Otherwise the length takes two bytes, low part
    // first: 85 01 is 5 + 128 x 1 = 133. The longest possible token has 127 + 128 x 255 = 32767
    // bytes.
    if (b >= 0x80) {
      if (offset + 1 >= bytes.size()) break;
      length = (b - 0x80u) + 128u * static_cast<unsigned char>(bytes[offset + 1]);
      header = 2;
    } else {
      length = b;
    }
    // Both header bytes are known to be present at this point, so the unsigned subtraction can't
    // wrap.
    if (length > bytes.size() - offset - header) break;
    // A length of 0 still adds an empty token; skipping it would shift every later id.
    tokens.emplace_back(bytes.substr(offset + header, length));
    offset += header + length;
  }
  return tokens;
}

std::expected<BinTokenizer, MoonshineError> BinTokenizer::load(const std::filesystem::path& directory) {
  const auto path = directory / "tokenizer.bin";
  if (!model_file_exists(path)) return std::unexpected(MoonshineError::tokenizer_not_found(path.string()));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  BinTokenizer t;
  t.tokens_ = parse(*bytes);
  // Covers an empty file as well as one whose first record is already cut short.
  if (t.tokens_.empty()) return std::unexpected(MoonshineError::tokenization("No tokens found in tokenizer.bin"));
  log::info(log_target(), "Loaded {} tokens from {}", t.tokens_.size(), path.string());
  return t;
}

// Joins the raw bytes of all tokens before looking at characters, because one character may be
// spread over several tokens.
std::string BinTokenizer::decode(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (const std::int64_t id : ids) {
    // The sign is tested before the cast, which would turn -1 into a huge index. Unknown ids are
    // passed over without an error.
    if (id < 0 || static_cast<std::uint64_t>(id) >= tokens_.size()) continue;
    const std::string& token = tokens_[static_cast<std::size_t>(id)];
    if (token.empty()) continue;
    // Drops markers such as "<s>" and "<unk>". The size test lets a literal "<>" through.
    if (token.size() >= 3 && token.front() == '<' && token.back() == '>') continue;
    bytes += token;
  }
  // Has to follow the joining: repairing each token alone would destroy characters split between
  // two of them. A lone lead byte ends up as a replacement character.
  std::string text = core::to_valid_utf8(bytes);
  std::string spaced;
  constexpr std::string_view kWordMark = "▁";
  // Copying byte by byte is fine for other characters, since in valid UTF-8 the mark can't match
  // from the middle of one.
  for (std::size_t i = 0; i < text.size();) {
    if (std::string_view(text).substr(i).starts_with(kWordMark)) {
      spaced += ' ';
      i += kWordMark.size();
    } else {
      spaced += text[i++];
    }
  }
  // Trimmed last, because a mark at the beginning has just become a leading space.
  return trim_white_space(spaced);
}

// Prefers the .ort file and turns to .onnx only when the first doesn't exist. A broken .ort file
// is an error even if a good .onnx lies beside it.
std::expected<Ort::Session, MoonshineError> StreamingMoonshineModel::load_session(
    const std::filesystem::path& directory, std::string_view name) {
  const std::string base(name);
  std::filesystem::path path = directory / (base + ".ort");
  if (!model_file_exists(path)) path = directory / (base + ".onnx");
  if (!model_file_exists(path)) {
    return std::unexpected(MoonshineError::model_not_found(
        fmt::format("{}.ort or {}.onnx not found in {}", base, base, directory.string())));
  }
  // Logged before the session is opened, so the last such line names the graph that failed.
  log::info(log_target(), "Loading session '{}' from {} (threads={})", base, path.string(), 0);
  auto session = open_engine_session(path, SessionRecipe{.parallel = false, .intra_op_threads = 0});
  if (!session) return std::unexpected(MoonshineError::ort(std::move(session.error())));
  return std::move(*session);
}

// Expects five sessions in the order of the name list in load. They all have the same type, so a
// swap would compile and show up only when a graph runs.
StreamingMoonshineModel::StreamingMoonshineModel(std::vector<Ort::Session> sessions, BinTokenizer tokenizer,
                                                 StreamingConfig config)
    : frontend_(std::move(sessions[0])),
      encoder_(std::move(sessions[1])),
      adapter_(std::move(sessions[2])),
      cross_kv_(std::move(sessions[3])),
      decoder_kv_(std::move(sessions[4])),
      tokenizer_(std::move(tokenizer)),
      config_(config) {}

// Returns a complete model or an error. Sessions opened before a failure are released with the
// local vector.
std::expected<StreamingMoonshineModel, MoonshineError> StreamingMoonshineModel::load(
    const std::filesystem::path& directory) {
  auto config = StreamingConfig::load(directory);
  if (!config) return std::unexpected(std::move(config.error()));
  log::info(log_target(), "Loaded streaming config: {}", config->debug());
  std::vector<Ort::Session> sessions;
  // This order is what the constructor relies on; a change here needs the same change there.
  for (const char* name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    auto session = load_session(directory, name);
    if (!session) return std::unexpected(std::move(session.error()));
    sessions.push_back(std::move(*session));
  }
  auto tokenizer = BinTokenizer::load(directory);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return StreamingMoonshineModel(std::move(sessions), std::move(*tokenizer), *config);
}

// The working data of one transcription, created anew for each call so that recordings can't
// influence one another. The matrices are flat vectors, and their lengths are tracked in the
// counters beside them.
struct StreamingMoonshineModel::State {
  // This and the fields down to frame_count are fed to the frontend and replaced by what it
  // returns.
  std::vector<float> sample_buffer;
  std::int64_t sample_len = 0;
  std::vector<float> conv1_buffer;
  std::vector<float> conv2_buffer;
  std::int64_t frame_count = 0;
  // All frames so far, one after another, with encoder_dim values each; total_frames counts them.
  std::vector<float> features;
  std::int64_t total_frames = 0;
  // Frames already turned into memory. The difference to total_frames is what is left to encode.
  std::int64_t encoded_frames = 0;
  // Adapter output with decoder_dim values for each of memory_len positions.
  std::vector<float> memory;
  std::int64_t memory_len = 0;
  std::vector<float> k_cross;
  std::vector<float> v_cross;
  std::int64_t cross_len = 0;
  // Says whether the cross keys and values match the present memory. Adding to the memory must
  // clear it.
  bool cross_valid = false;
  // The decoder's own cache, which every step replaces; self_len is its number of positions.
  std::vector<float> k_self;
  std::vector<float> v_self;
  std::int64_t self_len = 0;
};

// Runs the cross_kv graph over the whole memory and copies both results into the state. An empty
// memory is an error here, so transcribe returns early in that case.
std::expected<void, MoonshineError> StreamingMoonshineModel::compute_cross_kv(State& state) {
  if (state.memory_len == 0) return std::unexpected(MoonshineError::invalid_state("Memory is empty, cannot compute cross K/V"));
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  inputs.push_back(float_tensor(memory, state.memory, {1, state.memory_len, i64(config_.decoder_dim)}));
  const std::vector<const char*> names{"memory"};
  auto outputs = run_all(cross_kv_, names, inputs);
  // Floats that one position takes across all layers and heads: 2 x 2 x 2 = 8 in a model with
  // depth, nheads and head_dim of 2.
  const std::size_t per_position = config_.depth * config_.nheads * config_.head_dim;
  std::int64_t cross_len = 0;
  for (const char* name : {"k_cross", "v_cross"}) {
    auto t = output(outputs, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->shape.size() != 5) {
      return std::unexpected(
          MoonshineError::invalid_state(fmt::format("Expected 5D cross KV tensor, got {}D", t->shape.size())));
    }
    // The length is the fourth dimension, after depth, batch and heads. A negative value is taken
    // as 0, so that the cast to an unsigned size stays sensible.
    cross_len = std::max<std::int64_t>(t->shape[3], 0);
    auto values = first(*t, static_cast<std::size_t>(cross_len) * per_position, name);
    if (!values) return std::unexpected(std::move(values.error()));
    auto& target = std::string_view(name) == "k_cross" ? state.k_cross : state.v_cross;
    // Copied because the graph's outputs are freed when this method returns.
    target.assign(values->begin(), values->end());
  }
  state.cross_len = cross_len;
  // Set only after both tensors have been stored, so an early error never marks them as valid.
  state.cross_valid = true;
  log::trace(log_target(), "compute_cross_kv: cross_len={}", cross_len);
  return {};
}

// Returns the ids without start or end token; rate is the number of tokens allowed per second of
// audio. A recording that is empty or too short for a frame gives an empty list, not an error.
std::expected<std::vector<std::int64_t>, MoonshineError> StreamingMoonshineModel::transcribe(
    std::span<const float> samples, float rate) {
  // The results are nested: the outer one tells of a failure in the runtime, the inner one of a
  // model error found by the checks here. Both are unpacked at the end.
  auto run = ort_call([&]() -> std::expected<std::vector<std::int64_t>, MoonshineError> {
    const auto& c = config_;
    const auto memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    State state;
    // The first chunk has no predecessor, so the carried buffers start as zeros.
    state.sample_buffer.assign(kSampleBuffer, 0.0f);
    state.conv1_buffer.assign(c.d_model_frontend * kConvWidth, 0.0f);
    state.conv2_buffer.assign(c.c1 * kConvWidth, 0.0f);

    // 1. Frontend, chunk by chunk, carrying its state.
    const std::vector<const char*> frontend_names{"audio_chunk", "sample_buffer", "sample_len",
                                                  "conv1_buffer", "conv2_buffer", "frame_count"};
    for (std::size_t at = 0; at < samples.size();) {
      // The last chunk may be shorter and isn't padded: 16000 samples in chunks of 1280 make
      // twelve full ones and one of 640.
      const std::size_t n = std::min(kChunk, samples.size() - at);
      // Copied because the samples are const and float_tensor wants a vector it may refer to as
      // mutable.
      std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      std::vector<Ort::Value> inputs;
      // The inputs follow the order of frontend_names. Most of them refer straight to the state,
      // which must not change before the run ends.
      inputs.push_back(float_tensor(memory_info, chunk, {1, i64(n)}));
      inputs.push_back(float_tensor(memory_info, state.sample_buffer, {1, i64(kSampleBuffer)}));
      inputs.push_back(int_tensor(memory_info, &state.sample_len, 1, {1}));
      inputs.push_back(float_tensor(memory_info, state.conv1_buffer, {1, i64(c.d_model_frontend), i64(kConvWidth)}));
      inputs.push_back(float_tensor(memory_info, state.conv2_buffer, {1, i64(c.c1), i64(kConvWidth)}));
      inputs.push_back(int_tensor(memory_info, &state.frame_count, 1, {1}));
      auto outputs = run_all(frontend_, frontend_names, inputs);

      auto features = output(outputs, "features", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!features) return std::unexpected(std::move(features.error()));
      // A chunk can end before a frame is complete, and then neither the shape nor the count
      // matters.
      if (features->count > 0) {
        if (features->shape.size() != 3) {
          return std::unexpected(MoonshineError::shape(
              fmt::format("features must have 3 dimensions, got {}", features->shape.size())));
        }
        const auto f = floats(*features);
        state.features.insert(state.features.end(), f.begin(), f.end());
        // The second dimension is the number of new frames. It has to grow together with the
        // features, as the encoding stage checks one against the other.
        state.total_frames += features->shape[1];
      }

      auto sample_buffer = output(outputs, "sample_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!sample_buffer) return std::unexpected(std::move(sample_buffer.error()));
      auto sb = first(*sample_buffer, kSampleBuffer, "sample_buffer_out");
      if (!sb) return std::unexpected(std::move(sb.error()));
      auto sample_len = output(outputs, "sample_len_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
      if (!sample_len) return std::unexpected(std::move(sample_len.error()));
      auto conv1 = output(outputs, "conv1_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!conv1) return std::unexpected(std::move(conv1.error()));
      auto conv2 = output(outputs, "conv2_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!conv2) return std::unexpected(std::move(conv2.error()));
      auto frame_count = output(outputs, "frame_count_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
      if (!frame_count) return std::unexpected(std::move(frame_count.error()));
      // Both counts are read at index 0 further down, which needs at least one value.
      if (sample_len->count == 0 || frame_count->count == 0) {
        return std::unexpected(MoonshineError::shape("the frontend returned an empty sample or frame count"));
      }
      state.sample_buffer.assign(sb->begin(), sb->end());
      state.sample_len = ints(*sample_len)[0];
      // Fewer values than the state holds: the rest stays zero.
      for (auto [out, target] : {std::pair{&*conv1, &state.conv1_buffer}, std::pair{&*conv2, &state.conv2_buffer}}) {
        const auto values = floats(*out);
        const std::size_t keep = std::min(values.size(), target->size());
        // The buffer keeps its size whatever the graph returns, because the shape passed with the
        // next chunk is fixed. Values beyond that size are cut off.
        std::fill(target->begin(), target->end(), 0.0f);
        std::copy_n(values.begin(), keep, target->begin());
      }
      state.frame_count = ints(*frame_count)[0];
    }

    // 2. Encoding: every frame counts as stable.
    if (state.total_frames != 0) {
      const std::int64_t fresh = state.total_frames - state.encoded_frames;
      if (fresh > 0) {
        // The window reaches back 16 frames per decoder layer before the new ones, but not before
        // the start. With depth 2 and 40 frames encoded it would begin at 8. A call encodes once,
        // with nothing encoded before, so here it begins at 0 and holds all frames.
        const std::int64_t window_start =
            std::max<std::int64_t>(0, state.encoded_frames - kContextPerLayer * i64(c.depth));
        const std::int64_t window_size = state.total_frames - window_start;
        log::trace(log_target(), "encode: total={}, stable={}, new={}, window_start={}, window_size={}",
                   state.total_frames, state.total_frames, fresh, window_start, window_size);
        const std::size_t dim = c.encoder_dim;
        const std::size_t from = static_cast<std::size_t>(window_start) * dim;
        const std::size_t count = static_cast<std::size_t>(window_size) * dim;
        // Makes sure that the frontend's frames are as wide as encoder_dim: 6 frames of 4 need
        // exactly 24 values. Without it the rows could be cut at the wrong places.
        if (from + count != state.features.size()) {
          return std::unexpected(MoonshineError::shape(
              fmt::format("{} feature values do not form {} frames of {}", state.features.size(), state.total_frames, dim)));
        }
        std::vector<float> window(state.features.begin() + static_cast<std::ptrdiff_t>(from), state.features.end());
        std::vector<Ort::Value> enc_in;
        enc_in.push_back(float_tensor(memory_info, window, {1, window_size, i64(dim)}));
        auto enc_out = run_all(encoder_, {"features"}, enc_in);
        auto encoded = output(enc_out, "encoded", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (encoded->shape.size() < 2) {
          return std::unexpected(MoonshineError::shape("encoded must have at least 2 dimensions"));
        }
        const std::int64_t e = encoded->shape[1];
        // Number of context rows at the front of the window, which are encoded again but not kept.
        const std::int64_t offset = state.encoded_frames - window_start;
        // The encoder may return more frames than needed, but not fewer: 5 frames fail when the
        // offset is 0 and 6 are new.
        if (e < offset + fresh) {
          return std::unexpected(MoonshineError::invalid_state(
              fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, e)));
        }
        auto rows = first(*encoded, static_cast<std::size_t>(offset + fresh) * dim, "encoded");
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Skips the context rows, so the adapter gets each frame just once.
        std::vector<float> kept(rows->begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(offset) * dim),
                                rows->end());
        // The position of the first new frame within the recording. The tensor refers to this
        // variable, so it must live until the adapter has run.
        std::int64_t pos_offset = state.encoded_frames;
        std::vector<Ort::Value> ad_in;
        ad_in.push_back(float_tensor(memory_info, kept, {1, fresh, i64(dim)}));
        ad_in.push_back(int_tensor(memory_info, &pos_offset, 1, {1}));
        auto ad_out = run_all(adapter_, {"encoded", "pos_offset"}, ad_in);
        auto mem = output(ad_out, "memory", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!mem) return std::unexpected(std::move(mem.error()));
        // The adapter has to give one row of decoder_dim values for each new frame; this is what
        // allows memory_len to grow by the same number.
        auto values = first(*mem, static_cast<std::size_t>(fresh) * c.decoder_dim, "memory");
        if (!values) return std::unexpected(std::move(values.error()));
        state.memory.insert(state.memory.end(), values->begin(), values->end());
        state.memory_len += fresh;
        state.encoded_frames = state.total_frames;
        // The memory has grown, so keys and values computed from the shorter one no longer fit.
        state.cross_valid = false;
        log::trace(log_target(), "encode: cross KV invalidated, memory_len={}", state.memory_len);
      }
    }

    // 3. Nothing to attend to: no ids.
    if (state.memory_len == 0) return std::vector<std::int64_t>{};
    if (auto cross = compute_cross_kv(state); !cross) return std::unexpected(std::move(cross.error()));

    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
    // Rounding up grants even a very short recording one token at a positive rate: 1281 samples
    // are 0.08 seconds, 6.5 times that is about 0.52, hence 1. The config limit takes over for
    // long recordings.
    const auto max_tokens =
        std::min<std::uint64_t>(c.max_seq_len, static_cast<std::uint64_t>(std::ceil(rate * seconds)));
    log::debug(log_target(), "generate: {:.2f}s audio, memory_len={}, max_tokens={}", static_cast<double>(seconds),
               state.memory_len, max_tokens);

    std::vector<std::int64_t> ids;
    // The start token is fed to the first step but never added to the ids.
    std::int64_t token = i64(c.bos_id);
    const std::size_t per_position = c.depth * c.nheads * c.head_dim;
    const std::vector<const char*> dec_names{"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
    // The condition doesn't change during the loop; it only keeps a limit of 0 from running a
    // step. The loop ends at the end token, at the limit or on an error.
    for (std::size_t step = 0; max_tokens > 0; ++step) {
      if (!state.cross_valid) {
        if (auto cross = compute_cross_kv(state); !cross) return std::unexpected(std::move(cross.error()));
      }
      // No positions are cached at the first step, so both vectors are empty and the shape has a 0
      // in fourth place.
      const std::size_t self_values = per_position * static_cast<std::size_t>(state.self_len);
      state.k_self.resize(self_values, 0.0f);
      state.v_self.resize(self_values, 0.0f);
      const std::vector<std::int64_t> self_shape{i64(c.depth), 1, i64(c.nheads), state.self_len, i64(c.head_dim)};
      const std::vector<std::int64_t> cross_shape{i64(c.depth), 1, i64(c.nheads), state.cross_len, i64(c.head_dim)};
      std::array<std::int64_t, 1> token_data{token};
      // Only the newest token is passed in; the earlier ones are present through the self cache.
      // Despite their prefix, out_k_cross and out_v_cross are names of inputs.
      std::vector<Ort::Value> inputs;
      inputs.push_back(int_tensor(memory_info, token_data.data(), 1, {1, 1}));
      inputs.push_back(float_tensor(memory_info, state.k_self, self_shape));
      inputs.push_back(float_tensor(memory_info, state.v_self, self_shape));
      inputs.push_back(float_tensor(memory_info, state.k_cross, cross_shape));
      inputs.push_back(float_tensor(memory_info, state.v_cross, cross_shape));
      auto outputs = run_all(decoder_kv_, dec_names, inputs);

      std::int64_t new_len = 0;
      for (const char* name : {"out_k_self", "out_v_self"}) {
        auto t = output(outputs, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!t) return std::unexpected(std::move(t.error()));
        if (t->shape.size() < 4) {
          return std::unexpected(MoonshineError::shape(fmt::format("{} must have at least 4 dimensions", name)));
        }
        // The graph reports the new cache length itself, and the count check then confirms that
        // enough values came with it.
        new_len = std::max<std::int64_t>(t->shape[3], 0);
        auto values = first(*t, per_position * static_cast<std::size_t>(new_len), name);
        if (!values) return std::unexpected(std::move(values.error()));
        auto& target = std::string_view(name) == "out_k_self" ? state.k_self : state.v_self;
        // Replaces the cache instead of appending, as the output is taken to be the complete
        // cache.
        target.assign(values->begin(), values->end());
      }
      state.self_len = new_len;

      auto logits = output(outputs, "logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!logits) return std::unexpected(std::move(logits.error()));
      // Scores beyond vocab_size are ignored, so they can't produce an id outside the vocabulary.
      // Fewer scores than that are accepted, but at least one is needed.
      const auto scores = floats(*logits).first(std::min<std::size_t>(logits->count, c.vocab_size));
      if (scores.empty()) return std::unexpected(MoonshineError::shape("logits hold no value"));
      // The first maximum wins.
      std::size_t best = 0;
      for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[best]) best = i;
      }
      const auto id = static_cast<std::int64_t>(best);
      // Tested before the id is stored, so the end token is not part of the result. If it is the
      // very first choice, the list stays empty.
      if (id == i64(c.eos_id)) {
        log::trace(log_target(), "EOS reached at step {}", step);
        break;
      }
      ids.push_back(id);
      token = id;
      // Tested after storing, so exactly max_tokens ids are returned when no end token comes.
      if (ids.size() >= max_tokens) break;
    }
    log::trace(log_target(), "Generated {} tokens", ids.size());
    return ids;
  });
  // Only runtime failures arrive here; errors returned by the checks above are inside the value
  // and pass on unchanged.
  if (!run) return std::unexpected(MoonshineError::ort(std::move(run.error())));
  return std::move(*run);
}

}  // namespace vellacor::speech_engines
