// The media decoder module: FFmpeg's demuxers and decoders, loaded only when
// a file is transcribed (they and the codec libraries they pull in would
// otherwise sit in the application's memory from its start). Its one entry
// point is looked up by name; see decode_media_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "file_transcription/block_resampler.hpp"
#include "file_transcription/media_decoder_module.hpp"

namespace vellacor::file_transcription {
namespace {

// Used both as the size of the av_malloc block and as the size told to avio_alloc_context, so the
// two must keep using this one constant.
constexpr int kReadBuffer = 64 * 1024;
// The module does not link the application's code: the text is its own copy
// of kDecodeStopped.
constexpr std::string_view kDecodeStoppedText = "Decoding was stopped";

// Turns an FFmpeg error code into text; av_strerror writes a generic message for a code it doesn't
// know, so its result needs no check.
std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The file handle behind the custom stream, so the open error is the
// system's own and the container probe still sees the path's extension.
struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so fclose never sees null here.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The opaque pointer both stream callbacks receive. It borrows the file and the flag, so whatever
// owns them has to outlive the AVIOContext.
struct Source {
  std::FILE* file;
  const std::atomic<bool>* stop;
  // A null flag means the caller offers no way to stop, and decoding then runs to its end.
  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_acquire); }
};

// Read callback of the custom stream. A short count is a normal result: with 1000 bytes left, a
// request for 65536 returns 1000, and the next call returns AVERROR_EOF. FFmpeg expects that code
// at the end of the data, not a zero.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const auto& source = *static_cast<const Source*>(opaque);
  // This lets a stop take effect inside the long FFmpeg calls that open and probe the file, since
  // they read through here.
  if (source.stopped()) return AVERROR_EXIT;
  auto* f = source.file;
  const std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(size), f);
  if (n == 0) return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* f = static_cast<const Source*>(opaque)->file;
  // FFmpeg asks for the stream's size this way and expects the position to stay put, so it is
  // saved, the end is measured and the position is restored.
  if (whence == AVSEEK_SIZE) {
    const long here = std::ftell(f);
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    std::fseek(f, here, SEEK_SET);
    return size;
  }
  // AVSEEK_FORCE is a flag that may be combined with the origin; fseek knows only the plain
  // origins, so it is masked off first.
  whence &= ~AVSEEK_FORCE;
  if (std::fseek(f, static_cast<long>(offset), whence) != 0) return -1;
  return std::ftell(f);
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    // The buffer is freed through the context, not through the pointer first allocated, because
    // FFmpeg may have replaced it; avio_context_free doesn't release it. The buffer has to go
    // first, while the context still exists.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  // With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves the AVIOContext alone, so IoDeleter
  // remains its one owner.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Reads one sample as a float, with integer formats scaled to -1.0 up to just under 1.0. Planar
// formats keep one array per channel, packed ones interleave all channels in the first array. For
// stereo, channel 1, i = 3: planar reads element 3 of array 1, packed reads element 3 * 2 + 1 = 7
// of array 0.
float sample_at(const AVFrame& frame, int channel, int i) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const int channels = frame.ch_layout.nb_channels;
  const std::uint8_t* base = planar ? frame.extended_data[channel] : frame.extended_data[0];
  const int idx = planar ? i : i * channels + channel;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned bytes are centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes about
      // 0.992.
      return (static_cast<float>(base[idx]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[idx]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      // A float can't hold every 32-bit integer exactly, so the division is done in double and
      // rounded to float at the end.
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[idx]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[idx]) /
                                9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(base)[idx];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(base)[idx]);
    default:
      // A format not listed above is read as silence, not reported as an error.
      return 0.0f;
  }
}

// Interleaves the frame's floats, then mixes by the track's declared channel
// count; a short last group is still divided by the full count.
void append_mono(const AVFrame& frame, int declared_channels, std::vector<float>& interleaved, std::vector<float>& out) {
  const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1;
  // The buffer is passed in by the caller and only cleared here, so its memory is reused from
  // frame to frame.
  interleaved.clear();
  interleaved.reserve(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
  for (int i = 0; i < frame.nb_samples; ++i)
    for (int c = 0; c < channels; ++c) interleaved.push_back(sample_at(frame, c, i));
  // With one declared channel every interleaved value is kept as its own output sample.
  if (declared_channels == 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  // Must be at least 1, or the loop below would not advance; decode guarantees it by turning a
  // missing count into 1.
  const auto group = static_cast<std::size_t>(declared_channels);
  for (std::size_t at = 0; at < interleaved.size(); at += group) {
    float sum = 0.0f;
    // Example with 2 declared channels and the values 0.2, 0.4, 0.6: the first group gives 0.6 / 2
    // = 0.3, the last has only 0.6 and also gives 0.6 / 2 = 0.3.
    for (std::size_t k = at; k < std::min(at + group, interleaved.size()); ++k) sum += interleaved[k];
    out.push_back(sum / static_cast<float>(declared_channels));
  }
}

// Drains every frame the decoder has ready. Malformed data is not an error
// here: the caller skips the packet.
std::expected<void, std::string> receive_all(AVCodecContext& codec, AVFrame& frame, int channels,
                                             std::vector<float>& scratch, std::vector<float>& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(&codec, &frame);
    // EAGAIN means the decoder wants another packet, EOF that it has been flushed and is empty.
    // Both are the normal end of a drain.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    // Samples from frames received before the bad data stay in `out`.
    if (rc == AVERROR_INVALIDDATA) return {};
    if (rc < 0) return std::unexpected(fmt::format("Decode error: {}", av_text(rc)));
    append_mono(frame, channels, scratch, out);
    av_frame_unref(&frame);
  }
}


// Opened without waiting (a pipe would wait for a writer) and checked on the
// handle itself, so that what is decoded is what was checked.
std::expected<std::unique_ptr<std::FILE, FileCloser>, std::string> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
  struct stat st {};
  // The error is taken before close can overwrite errno, and a directory is given the system's own
  // text for EISDIR. Other non-regular files leave err at 0 and get the fixed message below.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(err != 0 ? fmt::format("Failed to open file: {}", std::strerror(err))
                                    : std::string("Failed to open file: not a regular file"));
  }
  // fdopen takes over the descriptor only when it succeeds, which is why the failure branch closes
  // it by hand.
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(saved)));
  }
  return file;
}

// Runs the whole job: open, probe, pick a track, then decode, mix to mono and resample packet by
// packet. The owners are declared in dependency order, so they are destroyed in reverse: codec and
// format go before the AVIOContext, and that before `source` and `file`, which its callbacks use.
// Keep that order when adding one.
std::expected<std::vector<float>, std::string> decode(const std::string& path, std::chrono::seconds max_duration,
                                                      const std::atomic<bool>* stop) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto file = std::move(*opened);
  Source source{file.get(), stop};

  // It has to come from FFmpeg's allocator, since FFmpeg may free or replace it.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  if (buffer == nullptr) return std::unexpected(std::string("Failed to open file: out of memory"));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, kReadBuffer, 0, &source, &read_packet, nullptr, &seek_file));
  if (!io) {
    // No context exists to own the buffer yet, so IoDeleter won't free it.
    av_free(buffer);
    return std::unexpected(std::string("Failed to open file: out of memory"));
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::unexpected(std::string("Failed to probe audio format: out of memory"));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The path itself is the probe's extension hint, taken as written.
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  // The flag is looked at before rc, so that a stop is reported as such and not as a probe error.
  // On failure avformat_open_input has already freed the context, so it is closed only when rc
  // shows success.
  if (source.stopped()) {
    if (rc >= 0) avformat_close_input(&raw);
    return std::unexpected(std::string(kDecodeStoppedText));
  }
  if (rc < 0) return std::unexpected(fmt::format("Failed to probe audio format: {}", av_text(rc)));
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
  rc = avformat_find_stream_info(format.get(), nullptr);
  if (source.stopped()) return std::unexpected(std::string(kDecodeStoppedText));
  if (rc < 0) return std::unexpected(fmt::format("Failed to probe audio format: {}", av_text(rc)));

  const AVStream* track = nullptr;
  // Takes the first stream with a known codec and a positive sample rate. Video streams carry no
  // sample rate, so with video at 0 and audio at 1 and 2, stream 1 is chosen.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0) {
      track = format->streams[i];
      break;
    }
  }
  if (track == nullptr) return std::unexpected(std::string("No audio track found"));
  const auto rate = static_cast<std::uint32_t>(track->codecpar->sample_rate);
  // A track declaring no channels is taken as mono.
  const int channels = track->codecpar->ch_layout.nb_channels > 0 ? track->codecpar->ch_layout.nb_channels : 1;

  const AVCodec* decoder = avcodec_find_decoder(track->codecpar->codec_id);
  if (decoder == nullptr)
    return std::unexpected(fmt::format("Failed to create decoder: no decoder for codec {}",
                                       avcodec_get_name(track->codecpar->codec_id)));
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected(std::string("Failed to create decoder: out of memory"));
  // The track's parameters must be in the context before it is opened, because the decoder sets
  // itself up from them.
  rc = avcodec_parameters_to_context(codec.get(), track->codecpar);
  if (rc >= 0) rc = avcodec_open2(codec.get(), decoder, nullptr);
  if (rc < 0) return std::unexpected(fmt::format("Failed to create decoder: {}", av_text(rc)));

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(std::string("Decode error: out of memory"));

  std::optional<BlockResampler> resampler;
  // A track already at the target rate skips the resampler, and `take` then copies its samples
  // unchanged.
  if (rate != kTargetRate) {
    auto created = BlockResampler::create(rate);
    if (!created) return std::unexpected(created.error());
    resampler.emplace(std::move(*created));
  }
  // Kept at 16000 Hz as it comes, and refused past the limit: a long track
  // in a small file (low-bitrate speech) would otherwise fill the memory.
  const auto max_samples = static_cast<std::size_t>(max_duration.count()) * kTargetRate;
  std::vector<float> samples;
  // Holds samples at the track's own rate between receive_all and `take`, while `samples` is
  // already at the target rate.
  std::vector<float> mono;
  std::vector<float> scratch;
  bool any_decoded = false;
  // Moves what receive_all left in `mono` into `samples` and empties it, so it must run after each
  // drain or the same audio would wait for the next one. An empty `mono` doesn't count as decoded
  // audio.
  auto take = [&]() -> std::expected<void, std::string> {
    if (mono.empty()) return {};
    any_decoded = true;
    if (resampler) {
      if (auto r = resampler->push(mono, samples); !r) return r;
    } else {
      samples.insert(samples.end(), mono.begin(), mono.end());
    }
    mono.clear();
    if (samples.size() > max_samples)
      return std::unexpected(fmt::format("The audio is too long. The current limit is {} minutes.",
                                         max_duration.count() / 60));
    return {};
  };
  for (;;) {
    if (source.stopped()) return std::unexpected(std::string(kDecodeStoppedText));
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(fmt::format("Read error: {}", av_text(rc)));
    if (packet->stream_index != track->index) {
      // The packet object is reused, so its data is released on each path before the next read.
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(codec.get(), packet.get());
    // Sending leaves the caller's reference in place whatever the result, so it is dropped before
    // rc is examined.
    av_packet_unref(packet.get());
    // A damaged packet costs only its own audio; decoding goes on with the next one.
    if (rc == AVERROR_INVALIDDATA) continue;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return std::unexpected(fmt::format("Decode error: {}", av_text(rc)));
    if (auto got = receive_all(*codec, *frame, channels, scratch, mono); !got) return std::unexpected(got.error());
    if (auto taken = take(); !taken) return std::unexpected(taken.error());
  }
  // Frames the decoder still holds back (codec delay) belong to the track.
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
    if (auto got = receive_all(*codec, *frame, channels, scratch, mono); !got) return std::unexpected(got.error());
    if (auto taken = take(); !taken) return std::unexpected(taken.error());
  }

  // Covers a track that is empty or whose packets were all skipped, which would otherwise pass as
  // an empty success.
  if (!any_decoded) return std::unexpected(std::string("No audio samples decoded"));
  if (resampler)
    if (auto r = resampler->finish(samples); !r) return std::unexpected(r.error());
  // Checked once more because finish also writes to `samples`, after the last check in `take`.
  if (samples.size() > max_samples)
    return std::unexpected(
        fmt::format("The audio is too long. The current limit is {} minutes.", max_duration.count() / 60));
  return samples;
}

}  // namespace
}  // namespace vellacor::file_transcription

extern "C" __attribute__((visibility("default"))) bool vellacor_decode_media_file(
    const char* path, long long max_seconds, const std::atomic<bool>* stop, std::vector<float>* samples,
    std::string* error) noexcept {
  // The function is noexcept, so an allocation failure that got out would end the process; it
  // becomes an ordinary error message here.
  try {
    auto decoded = vellacor::file_transcription::decode(path, std::chrono::seconds(max_seconds), stop);
    if (!decoded) {
      *error = std::move(decoded.error());
      return false;
    }
    *samples = std::move(*decoded);
    return true;
  } catch (const std::bad_alloc&) {
    *error = "Decode error: out of memory";
    return false;
  }
}
