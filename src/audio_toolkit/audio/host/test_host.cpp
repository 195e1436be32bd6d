/*
 * Simulates sound hardware in memory, so that code written against the device layer can run with
 * known audio and chosen failures. On the input side the source is converted to the requested
 * format in full when a stream is built, and delivery then only cuts those bytes into blocks, on a
 * thread of the stream's own or on the caller of pump(). On the output side a stream thread pulls
 * blocks from the render callback and appends them to a buffer in the device, where a test can
 * wait for them. Devices count progress under a lock and signal condition variables, which the
 * wait functions rely on. The host finds its devices by the name in their spec and keeps mute
 * state by name as well.
 */
#include "audio_toolkit/audio/host/test_host.hpp"

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vellacor::audio_toolkit::host::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Only the encoding part of a libsndfile format may come in here; from_wav() masks the container
// bits off first. Encodings outside the list, such as the compressed ones, give nullopt.
std::optional<SampleFormat> format_of_subtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8: return SampleFormat::I8;
    case SF_FORMAT_PCM_U8: return SampleFormat::U8;
    case SF_FORMAT_PCM_16: return SampleFormat::I16;
    case SF_FORMAT_PCM_24: return SampleFormat::I24;
    case SF_FORMAT_PCM_32: return SampleFormat::I32;
    case SF_FORMAT_FLOAT: return SampleFormat::F32;
    case SF_FORMAT_DOUBLE: return SampleFormat::F64;
    default: return std::nullopt;
  }
}

std::optional<int> subtype_of_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SF_FORMAT_PCM_S8;
    case SampleFormat::U8: return SF_FORMAT_PCM_U8;
    case SampleFormat::I16: return SF_FORMAT_PCM_16;
    case SampleFormat::I24: return SF_FORMAT_PCM_24;
    case SampleFormat::I32: return SF_FORMAT_PCM_32;
    case SampleFormat::F32: return SF_FORMAT_FLOAT;
    case SampleFormat::F64: return SF_FORMAT_DOUBLE;
    default: return std::nullopt;
  }
}

// Scales, shifts, rounds to the nearest integer and limits to the range of T. The limit matters at
// full scale: for I16, 1.0 becomes 32768 and is cut to 32767, while -1.0 gives exactly -32768. For
// U8, with scale and offset 128, 0.0 becomes 128, -1.0 becomes 0, and 1.0 becomes 256, cut to 255.
template <typename T>
T quantize(double v, double scale, double offset = 0.0) {
  double x = std::nearbyint(v * scale + offset);
  x = std::clamp(x, static_cast<double>(std::numeric_limits<T>::min()), static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(x);
}

// Appends the value in the byte order of the machine. The copy goes through memcpy because the end
// of the byte buffer need not be aligned for T.
template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
  auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// The source as bytes of `config`: its channel count (a mono mix spread over
// the channels when they differ), its rate, its sample format.
Expected<std::vector<std::uint8_t>> encode(const Source& src, const StreamConfig& config) {
  std::vector<double> chans;
  // Counts whole frames only: 7 samples in 2 channels give 3 frames and the last sample is
  // dropped. A source with zero channels counts as empty, which also avoids the division by zero.
  const std::size_t frames = src.channels ? src.samples.size() / src.channels : 0;
  if (src.channels == config.channels) {
    chans.assign(src.samples.begin(), src.samples.begin() + static_cast<std::ptrdiff_t>(frames * src.channels));
  } else {
    chans.reserve(frames * config.channels);
    for (std::size_t f = 0; f < frames; ++f) {
      // Each output channel gets the average of the source channels, so a stereo frame of 0.5 and
      // 0.25 becomes 0.375 in every channel. Averaging rather than summing keeps the mix within
      // -1..1.
      double sum = 0;
      for (std::size_t c = 0; c < src.channels; ++c) sum += src.samples[f * src.channels + c];
      for (std::size_t c = 0; c < config.channels; ++c) chans.push_back(sum / src.channels);
    }
  }
  // Runs after the channel step, so the resampler already works on the target channel count. An
  // empty source skips it and yields no bytes.
  if (config.sample_rate != src.rate && frames > 0) {
    const double ratio = static_cast<double>(config.sample_rate) / src.rate;
    // Room for the rounded-up length plus one spare frame. For 480 frames from 16000 to 48000 Hz
    // the ratio is 3, so 1441 frames are allocated; the buffer is then cut to the count soxr
    // reports in `done`.
    std::vector<double> out(static_cast<std::size_t>(std::ceil(frames * ratio)) * config.channels + config.channels);
    std::size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    auto err = soxr_oneshot(src.rate, config.sample_rate, config.channels, chans.data(), frames, nullptr, out.data(),
                            out.size() / config.channels, &done, &io, nullptr, nullptr);
    if (err) return std::unexpected(fmt::format("resampling the test source failed: {}", err));
    out.resize(done * config.channels);
    chans = std::move(out);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(chans.size() * sample_bytes(config.format));
  for (double v : chans) {
    switch (config.format) {
      case SampleFormat::I8: put(bytes, quantize<std::int8_t>(v, 128.0)); break;
      case SampleFormat::U8: put(bytes, quantize<std::uint8_t>(v, 128.0, 128.0)); break;
      case SampleFormat::I16: put(bytes, quantize<std::int16_t>(v, 32768.0)); break;
      case SampleFormat::I24:
        // I24 has no type of its own, so it travels as a four-byte int32 limited to 24 bits: 1.0
        // becomes 8388608 and is cut to 8388607. The stream computes its frame size from
        // sample_bytes(), which has to agree with this width.
        put(bytes, std::clamp(quantize<std::int32_t>(v, 8388608.0), -8388608, 8388607));
        break;
      case SampleFormat::I32: put(bytes, quantize<std::int32_t>(v, 2147483648.0)); break;
      case SampleFormat::I64: put(bytes, quantize<std::int64_t>(v, 9223372036854775808.0)); break;
      case SampleFormat::U16: put(bytes, quantize<std::uint16_t>(v, 32768.0, 32768.0)); break;
      case SampleFormat::U32: put(bytes, quantize<std::uint32_t>(v, 2147483648.0, 2147483648.0)); break;
      case SampleFormat::U64: put(bytes, quantize<std::uint64_t>(v, 9223372036854775808.0, 9223372036854775808.0)); break;
      case SampleFormat::F32: put(bytes, static_cast<float>(v)); break;
      case SampleFormat::F64: put(bytes, v); break;
    }
  }
  return bytes;
}

}  // namespace

// --- Source ------------------------------------------------------------------

Expected<Source> Source::from_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), sf_strerror(nullptr)));
  Source s;
  s.channels = static_cast<std::uint16_t>(info.channels);
  s.rate = static_cast<std::uint32_t>(info.samplerate);
  // An encoding without a matching sample format is reported as F32. The samples are not affected,
  // since libsndfile decodes them to doubles in either case.
  s.format = format_of_subtype(info.format & SF_FORMAT_SUBMASK).value_or(SampleFormat::F32);
  s.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  // Doubles hold every integer sample of the file exactly.
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  auto got = sf_readf_double(f, s.samples.data(), info.frames);
  sf_close(f);
  // The header's frame count is only an expectation; if fewer frames could be read, the unread
  // tail of zeros is cut off here.
  s.samples.resize(static_cast<std::size_t>(got) * info.channels);
  return s;
}

Source Source::from_mono(std::vector<double> samples, std::uint32_t rate, SampleFormat format) {
  return Source{std::move(samples), 1, rate, format};
}

// --- input device ----------------------------------------------------------------

class TestInputDevice::TestInputStream final : public Stream {
 public:
  // Takes the source already encoded in `config`. Delivery refills the one buffer block_ each
  // time, so the pointer handed to the data callback is good only during that call, and a consumer
  // that wants to keep the samples has to copy them.
  TestInputStream(std::shared_ptr<TestInputDevice> dev, StreamConfig config, std::vector<std::uint8_t> bytes,
                  InputCallback on_data, ErrorCallback on_error)
      : dev_(std::move(dev)),
        config_(config),
        bytes_(std::move(bytes)),
        frame_bytes_(sample_bytes(config.format) * config.channels),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    block_.reserve(dev_->spec_.block_frames * frame_bytes_);
  }

  // The stream lock is released before the join because run() takes it to see stopping_, and
  // before the device lock because pump() takes the two in the order device, then stream. Holding
  // both here in the opposite order could deadlock.
  ~TestInputStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Unregistered under the device lock, so a pump() in progress has ended
    // and none can start: no callback runs after this.
    std::lock_guard lock(dev_->mutex_);
    dev_->streams_.erase(this);
  }

  Result play() override {
    if (dev_->spec_.fail_play) return std::unexpected(*dev_->spec_.fail_play);
    std::lock_guard lock(mutex_);
    // A second call succeeds without doing anything. Starting another thread would assign over a
    // joinable std::thread, which ends the program.
    if (playing_) return {};
    playing_ = true;
    // With manual pacing no thread exists; the stream is merely marked as playing, and pump()
    // delivers its blocks.
    if (dev_->spec_.pacing != Pacing::manual) thread_ = std::thread([this] { run(); });
    return {};
  }

  // Lets pump() pass over streams that were not started yet or are already being destroyed.
  bool playing() {
    std::lock_guard lock(mutex_);
    return playing_ && !stopping_;
  }

  // One block to the data callback; false when nothing more comes.
  bool deliver_one() {
    // The position, the block buffer and the end flag are used without the stream lock, so just
    // one thread may deliver for a stream: its own when paced, the caller of pump() when manual.
    if (lost_.load() || ended_) return false;
    const auto& spec = dev_->spec_;
    const std::size_t want = spec.block_frames * frame_bytes_;
    block_.clear();
    // With 480-frame blocks of mono I16, a block is 960 bytes. A source of 1000 frames (2000
    // bytes) gives two full blocks and, with AtEnd::stop, a last one of 80 bytes or 40 frames. A
    // source of exactly 960 frames gives two blocks, and the third call finds nothing left and
    // ends without a callback.
    while (block_.size() < want) {
      const std::size_t left = bytes_.size() - pos_;
      if (left == 0) {
        // Looping continues filling the same block, so one block can hold the end of the source
        // followed by its start. An empty source must not loop, as this would never fill the
        // block; it ends the stream instead.
        if (spec.at_end == AtEnd::loop && !bytes_.empty()) {
          pos_ = 0;
          continue;
        }
        if (spec.at_end == AtEnd::silence) {
          silence_fill(want);
          break;
        }
        ended_ = true;
        break;
      }
      const std::size_t take = std::min(left, want - block_.size());
      block_.insert(block_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
      pos_ += take;
    }
    if (!block_.empty()) {
      // The length passed on counts samples over all channels, whereas note_delivered() gets
      // frames: a full stereo block of 480 frames is reported as 960 samples here and as 480
      // there.
      on_data_(InputBlock{block_.data(), block_.size() / sample_bytes(config_.format), config_.format});
      ++blocks_;
      dev_->note_delivered(block_.size() / frame_bytes_);
      // Checked after the callback, so with a value of 3 the third block still arrives and the
      // error follows it on the same thread.
      if (spec.lose_after_blocks && blocks_ >= *spec.lose_after_blocks) lose();
    }
    // Runs for a source that ran out, not for a lost device, so a loss alone does not satisfy
    // wait_finished().
    if (ended_) dev_->note_finished();
    return !ended_ && !lost_.load();
  }

  void lose() {
    // The exchange lets only the first caller through, so the error callback runs once per stream
    // even if the device's lose() and the block limit coincide.
    if (lost_.exchange(true)) return;
    on_error_("device disconnected");
  }

 private:
  // Encodes a single zero frame through the same path as the source, so a stereo U8 frame becomes
  // 128, 128. Both the block and `want` are whole numbers of frames, so appending frame by frame
  // ends exactly at `want`.
  void silence_fill(std::size_t want) {
    // Zero for every format but the unsigned ones, whose middle is silence.
    std::vector<std::uint8_t> zero_frame;
    auto enc = encode(Source{std::vector<double>(config_.channels, 0.0), config_.channels, config_.sample_rate}, config_);
    if (enc) zero_frame = std::move(*enc);
    while (block_.size() < want) block_.insert(block_.end(), zero_frame.begin(), zero_frame.end());
  }

  void run() {
    const auto& spec = dev_->spec_;
    // 480 frames at 16000 Hz take 30 ms, or 15 ms at speed 2. The lower bound on the speed
    // prevents a division by zero.
    const auto block_time = std::chrono::duration<double>(static_cast<double>(spec.block_frames) /
                                                          config_.sample_rate / std::max(spec.speed, 1e-6));
    auto next = Clock::now();
    for (;;) {
      if (spec.pacing == Pacing::realtime) {
        // The deadline advances from the previous deadline, not from the current time, so the time
        // spent in callbacks does not add up as drift. After a slow callback the following waits
        // return at once until the schedule is caught up. The first block comes one block duration
        // after the start, as from a real device.
        next += std::chrono::duration_cast<Clock::duration>(block_time);
        std::unique_lock lock(mutex_);
        // Waiting on the condition variable rather than sleeping lets the destructor end the
        // thread at once. The lock goes out of scope before deliver_one(), so callbacks run
        // without it.
        if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
      } else {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!deliver_one()) break;
    }
  }

  // Shared ownership keeps the device, whose mutex the destructor needs, alive as long as the
  // stream, even after the host has removed it.
  std::shared_ptr<TestInputDevice> dev_;
  StreamConfig config_;
  std::vector<std::uint8_t> bytes_;
  std::size_t frame_bytes_;
  InputCallback on_data_;
  ErrorCallback on_error_;
  std::vector<std::uint8_t> block_;
  std::size_t pos_ = 0;
  std::size_t blocks_ = 0;
  bool ended_ = false;
  // Atomic because the device's lose() may set it from another thread while the stream is
  // delivering.
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool playing_ = false;
  bool stopping_ = false;
  std::thread thread_;

  friend class TestInputDevice;
};

TestInputDevice::TestInputDevice(InputSpec spec) : spec_(std::move(spec)) {}

Expected<std::string> TestInputDevice::name() const {
  if (spec_.fail_name) return std::unexpected(*spec_.fail_name);
  return spec_.name;
}

// Reports what the spec says; build_input_stream() does not hold callers to these ranges.
Expected<std::vector<SupportedInputConfig>> TestInputDevice::supported_input_configs() const {
  if (spec_.fail_configs) return std::unexpected(*spec_.fail_configs);
  if (!spec_.ranges.empty()) return spec_.ranges;
  return std::vector<SupportedInputConfig>{
      {spec_.source.channels, spec_.source.rate, spec_.source.rate, spec_.source.format}};
}

Expected<StreamConfig> TestInputDevice::default_input_config() const {
  if (spec_.fail_default_config) return std::unexpected(*spec_.fail_default_config);
  if (spec_.default_config) return *spec_.default_config;
  return StreamConfig{spec_.source.channels, spec_.source.rate, spec_.source.format};
}

Expected<StreamConfig> TestInputDevice::default_output_config() const {
  return std::unexpected(std::string("not an output device"));
}

Expected<std::unique_ptr<Stream>> TestInputDevice::build_input_stream(const StreamConfig& config,
                                                                      InputCallback on_data, ErrorCallback on_error) {
  if (spec_.fail_build) return std::unexpected(*spec_.fail_build);
  if (config.channels == 0 || config.sample_rate == 0) return std::unexpected(std::string("invalid configuration"));
  // The whole conversion happens here, so a resampling error surfaces as a failed build and
  // delivery itself only copies bytes.
  auto bytes = encode(spec_.source, config);
  if (!bytes) return std::unexpected(bytes.error());
  // shared_from_this() requires the device to be owned by a shared_ptr, as the ones from
  // TestHost::add_input() are.
  auto s = std::make_unique<TestInputStream>(shared_from_this(), config, std::move(*bytes), std::move(on_data),
                                             std::move(on_error));
  {
    std::lock_guard lock(mutex_);
    // The set holds plain pointers; the stream's destructor takes its own entry out again.
    streams_.insert(s.get());
    last_config_ = config;
  }
  {
    std::lock_guard lock(progress_mutex_);
    // Makes wait_finished() wait for the new stream rather than succeed because of an earlier one.
    // The frame and block counts are not reset and go on adding up.
    finished_ = false;
  }
  streams_built_.fetch_add(1);
  return std::unique_ptr<Stream>(std::move(s));
}

Expected<std::unique_ptr<OutputStream>> TestInputDevice::build_output_stream(const StreamConfig&, RenderCallback,
                                                                             ErrorCallback) {
  return std::unexpected(std::string("not an output device"));
}

std::size_t TestInputDevice::pump(std::size_t blocks) {
  // Held while the callbacks run, and the mutex is not recursive: a data or error callback reached
  // from here must not call pump(), lose(), streams_open() or last_config() on this device, nor
  // destroy one of its streams.
  std::lock_guard lock(mutex_);
  std::size_t delivered = 0;
  for (auto* s : streams_) {
    if (!s->playing()) continue;
    delivered = 0;
    while (delivered < blocks) {
      std::size_t before = s->blocks_;
      bool more = s->deliver_one();
      // Counts by the change in blocks_, since the call that discovers the end may deliver
      // nothing: with 960 frames left and 480-frame blocks, pump(5) makes three calls and returns
      // 2.
      if (s->blocks_ > before) ++delivered;
      if (!more) break;
    }
  }
  return delivered;
}

void TestInputDevice::lose() {
  std::lock_guard lock(mutex_);
  // The error callbacks run on the calling thread under the device lock, with the same limits as
  // in pump(). Only streams that exist now are lost; one built later delivers normally.
  for (auto* s : streams_) s->lose();
}

void TestInputDevice::note_delivered(std::size_t frames) {
  {
    // The counters are atomic, yet they change under the lock so that a waiter cannot check its
    // condition, miss the notification and then go to sleep.
    std::lock_guard lock(progress_mutex_);
    delivered_frames_.fetch_add(frames);
    delivered_blocks_.fetch_add(1);
  }
  progress_cv_.notify_all();
}

void TestInputDevice::note_finished() {
  {
    std::lock_guard lock(progress_mutex_);
    finished_ = true;
  }
  progress_cv_.notify_all();
}

// Compares with the total since the device was made, so a test that opens a second stream has to
// add the frames of the first.
bool TestInputDevice::wait_delivered(std::size_t frames, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_mutex_);
  return progress_cv_.wait_for(lock, timeout, [&] { return delivered_frames_.load() >= frames; });
}

bool TestInputDevice::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_mutex_);
  return progress_cv_.wait_for(lock, timeout, [&] { return finished_; });
}

std::size_t TestInputDevice::streams_open() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::optional<StreamConfig> TestInputDevice::last_config() const {
  std::lock_guard lock(mutex_);
  return last_config_;
}

// --- output device ---------------------------------------------------------------

class TestOutputDevice::TestOutputStream final : public OutputStream {
 public:
  TestOutputStream(TestOutputDevice* dev, StreamConfig config, RenderCallback render, ErrorCallback on_error)
      : dev_(dev), config_(config), render_(std::move(render)), on_error_(std::move(on_error)) {}

  ~TestOutputStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Result play() override {
    std::lock_guard lock(mutex_);
    // A joinable thread serves as the "already started" mark. It stays joinable after run() has
    // returned, so a finished stream is not played again and counts once in plays_.
    if (thread_.joinable()) return {};
    {
      // Taken inside the stream lock, which fixes the order as stream, then device. run() calls
      // append() before it takes the stream lock, so it never holds them the other way round.
      std::lock_guard dl(dev_->mutex_);
      ++dev_->plays_;
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  Result drain(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // Waits for run() to reach its end; a stream that was never played has no end and runs into
    // the timeout.
    if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::unexpected(std::string("playback timed out"));
    return {};
  }

 private:
  void run() {
    const std::size_t frames = dev_->spec_.block_frames;
    std::vector<float> block(frames * config_.channels);
    const auto block_time = std::chrono::duration<double>(static_cast<double>(frames) / config_.sample_rate);
    auto next = Clock::now();
    for (;;) {
      // The render callback returns frames, and fewer than a full block means the end. With
      // 1024-frame blocks, 2500 frames arrive as 1024, 1024 and 452; 2048 frames need a third call
      // that returns 0. The limit keeps a larger return value from reaching past the buffer.
      std::size_t n = std::min(render_(std::span<float>(block)), frames);
      // Comes before ended_ is set, so once drain() has succeeded, captured() holds the last block
      // too.
      dev_->append(std::span<const float>(block.data(), n * config_.channels));
      std::unique_lock lock(mutex_);
      if (n < frames || stopping_) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (dev_->spec_.pacing == Pacing::realtime) {
        next += std::chrono::duration_cast<Clock::duration>(block_time);
        if (cv_.wait_until(lock, next, [&] { return stopping_; })) {
          ended_ = true;
          return;
        }
      }
    }
  }

  TestOutputDevice* dev_;  // devices outlive their streams in every test
  StreamConfig config_;
  RenderCallback render_;
  ErrorCallback on_error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

TestOutputDevice::TestOutputDevice(OutputSpec spec) : spec_(std::move(spec)) {}

Expected<std::string> TestOutputDevice::name() const {
  if (spec_.fail_name) return std::unexpected(*spec_.fail_name);
  return spec_.name;
}
Expected<std::vector<SupportedInputConfig>> TestOutputDevice::supported_input_configs() const {
  // An empty list rather than an error, so a listing of all devices can ask outputs as well.
  return std::vector<SupportedInputConfig>{};
}
Expected<StreamConfig> TestOutputDevice::default_input_config() const {
  return std::unexpected(std::string("not an input device"));
}
Expected<StreamConfig> TestOutputDevice::default_output_config() const {
  if (spec_.fail_default_config) return std::unexpected(*spec_.fail_default_config);
  return spec_.default_config;
}
Expected<std::unique_ptr<Stream>> TestOutputDevice::build_input_stream(const StreamConfig&, InputCallback,
                                                                       ErrorCallback) {
  return std::unexpected(std::string("not an input device"));
}
Expected<std::unique_ptr<OutputStream>> TestOutputDevice::build_output_stream(const StreamConfig& config,
                                                                              RenderCallback render,
                                                                              ErrorCallback on_error) {
  if (spec_.fail_build) return std::unexpected(*spec_.fail_build);
  // The render callback fills a span of floats, so no other sample format can be served.
  if (config.format != SampleFormat::F32 || config.channels == 0)
    return std::unexpected(std::string("output streams carry F32 samples"));
  {
    std::lock_guard lock(mutex_);
    last_config_ = config;
  }
  return std::unique_ptr<OutputStream>(std::make_unique<TestOutputStream>(this, config, std::move(render), std::move(on_error)));
}

void TestOutputDevice::append(std::span<const float> samples) {
  {
    std::lock_guard lock(mutex_);
    // All streams of the device share this buffer; what they play is joined in order of arrival,
    // with no mark between them.
    captured_.insert(captured_.end(), samples.begin(), samples.end());
  }
  cv_.notify_all();
}

std::vector<float> TestOutputDevice::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}
std::size_t TestOutputDevice::plays() const {
  std::lock_guard lock(mutex_);
  return plays_;
}
std::optional<StreamConfig> TestOutputDevice::last_config() const {
  std::lock_guard lock(mutex_);
  return last_config_;
}
// Starts the capture and the play count afresh, but last_config() keeps its value.
void TestOutputDevice::clear() {
  std::lock_guard lock(mutex_);
  captured_.clear();
  plays_ = 0;
}
// Counts samples over all channels since the last clear(): one second of stereo at 48000 Hz is
// 96000.
bool TestOutputDevice::wait_captured(std::size_t samples, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return captured_.size() >= samples; });
}

// --- host ------------------------------------------------------------------------

std::shared_ptr<TestInputDevice> TestHost::add_input(InputSpec spec) {
  auto d = std::make_shared<TestInputDevice>(std::move(spec));
  std::lock_guard lock(mutex_);
  // The name is the key for the default device lookup. A second input of the same name replaces
  // the first here, while the list below keeps both in the order they were added.
  inputs_[d->spec().name] = d;
  devices_.push_back(d);
  return d;
}

std::shared_ptr<TestOutputDevice> TestHost::add_output(OutputSpec spec) {
  auto d = std::make_shared<TestOutputDevice>(std::move(spec));
  std::lock_guard lock(mutex_);
  outputs_[d->spec().name] = d;
  devices_.push_back(d);
  return d;
}

void TestHost::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Compares the names in the specs, because name() can be set to fail. An input and an output
  // sharing the name both go. A default with this name stays set, and its lookup then reports that
  // there is no default device.
  std::erase_if(devices_, [&](const DeviceRef& d) {
    if (auto i = std::dynamic_pointer_cast<TestInputDevice>(d)) return i->spec().name == name;
    if (auto o = std::dynamic_pointer_cast<TestOutputDevice>(d)) return o->spec().name == name;
    return false;
  });
  inputs_.erase(name);
  outputs_.erase(name);
}

// The name is not checked here but looked up on each request, so it may be set before the device
// is added.
void TestHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(name);
}
void TestHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(name);
}
void TestHost::fail_devices(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_devices_ = std::move(error);
}
void TestHost::fail_mute(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_mute_ = std::move(error);
}

void TestHost::set_output_muted(bool muted) {
  std::lock_guard lock(mutex_);
  // Writes the state directly, without an entry in mute_calls_ and regardless of fail_mute_, so a
  // test can tell the user's action from a command. Without a default output it has no effect.
  if (default_output_) muted_[*default_output_] = muted;
}
bool TestHost::output_muted() const {
  std::lock_guard lock(mutex_);
  if (!default_output_) return false;
  auto it = muted_.find(*default_output_);
  return it != muted_.end() && it->second;
}
std::vector<std::string> TestHost::mute_calls() const {
  std::lock_guard lock(mutex_);
  return mute_calls_;
}

Expected<std::vector<DeviceRef>> TestHost::devices() {
  std::lock_guard lock(mutex_);
  // Affects the listing alone; the default devices can still be looked up.
  if (fail_devices_) return std::unexpected(*fail_devices_);
  return devices_;
}

Expected<DeviceRef> TestHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_) return std::unexpected(std::string("No default input device"));
  auto it = inputs_.find(*default_input_);
  if (it == inputs_.end()) return std::unexpected(std::string("No default input device"));
  return DeviceRef(it->second);
}

Expected<DeviceRef> TestHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return std::unexpected(std::string("No default output device"));
  auto it = outputs_.find(*default_output_);
  if (it == outputs_.end()) return std::unexpected(std::string("No default output device"));
  return DeviceRef(it->second);
}

Expected<OutputMute> TestHost::default_output_mute() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return std::unexpected(std::string("No default output device"));
  auto it = muted_.find(*default_output_);
  // The device name doubles as the sink name that set_output_mute() expects. An output whose mute
  // was never set counts as not muted.
  return OutputMute{*default_output_, it != muted_.end() && it->second};
}

Result TestHost::set_output_mute(const std::string& sink, bool muted) {
  std::lock_guard lock(mutex_);
  // Recorded before the injected failure is checked, so a failed attempt shows up in mute_calls()
  // as well, while the mute state stays as it was.
  mute_calls_.push_back((muted ? "mute " : "unmute ") + sink);
  if (fail_mute_) return std::unexpected(*fail_mute_);
  muted_[sink] = muted;
  return {};
}

// --- WAV files -------------------------------------------------------------------

Result write_wav(const std::filesystem::path& path, std::span<const double> samples, std::uint16_t channels,
                 std::uint32_t rate, SampleFormat format) {
  // The 64-bit integers and the wider unsigned formats have no subtype and are refused before the
  // file is created.
  auto subtype = subtype_of_format(format);
  if (!subtype) return std::unexpected(fmt::format("WAV files do not carry {}", format_name(format)));
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | *subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), sf_strerror(nullptr)));
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  // Makes libsndfile limit values beyond full scale when it converts to integers; without it they
  // could wrap round to the opposite sign.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // Whole frames only: 7 samples in 2 channels write 3 frames. The comparison below uses the same
  // count, so a dropped remainder is not taken for a short write.
  auto frames = static_cast<sf_count_t>(samples.size() / channels);
  auto wrote = sf_writef_double(f, samples.data(), frames);
  sf_close(f);
  if (wrote != frames) return std::unexpected(fmt::format("short write to {}", path.string()));
  return {};
}

Expected<std::vector<float>> read_wav_f32(const std::filesystem::path& path, std::uint32_t* rate,
                                          std::uint16_t* channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), sf_strerror(nullptr)));
  std::vector<float> out(static_cast<std::size_t>(info.frames) * info.channels);
  auto got = sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
  out.resize(static_cast<std::size_t>(got) * info.channels);
  // The optional results are set only on success; after an error the caller's variables are
  // unchanged.
  if (rate) *rate = static_cast<std::uint32_t>(info.samplerate);
  if (channels) *channels = static_cast<std::uint16_t>(info.channels);
  return out;
}

}  // namespace vellacor::audio_toolkit::host::testing
