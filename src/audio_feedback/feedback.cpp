/*
 * Turns a sound file into samples that fit an output device and plays them to the end. One
 * playback runs straight through: read the settings, choose the device, decode the file, match its
 * channels and rate to the device, scale by the volume, then let the stream's callback pull the
 * samples until it has drained. Each step returns its error as text, and the first failure ends
 * the playback; play_feedback_sound turns it into a log line. The start sound holds up its caller
 * until it has played, while the stop sound runs on a detached thread.
 */
#include "audio_feedback/feedback.hpp"

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio_toolkit/audio/host/host.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "desktop/paths.hpp"
#include "settings/settings.hpp"

namespace vellacor::audio_feedback {
namespace {

namespace host = audio_toolkit::host;
using namespace std::chrono_literals;

// A decoded sound, interleaved f32.
struct Clip {
  // One sample per channel for each frame, so the size is a multiple of channels.
  std::vector<float> samples;
  // A clip returned by decode has neither a zero rate nor zero channels; prepare divides by both.
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Reads the whole file into memory. A file with a valid header but no frames is no error: it gives
// an empty clip, which plays as nothing.
std::expected<Clip, std::string> decode(const std::filesystem::path& path) {
  // Opened here first so that a missing or unreadable file reports the
  // system's own reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  SF_INFO info{};
  // SF_FALSE leaves the descriptor with this function, so sf_close does not close it and both
  // paths below do so themselves.
  SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!sf) {
    std::string why = sf_strerror(nullptr);
    ::close(fd);
    return std::unexpected("cannot decode the sound: " + why);
  }
  Clip clip;
  clip.rate = static_cast<std::uint32_t>(info.samplerate);
  clip.channels = static_cast<std::uint16_t>(info.channels);
  clip.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  auto got = sf_readf_float(sf, clip.samples.data(), info.frames);
  sf_close(sf);
  ::close(fd);
  // The header may promise more frames than could be read; cutting to the count received keeps the
  // unread zeros from playing as silence. A negative count is taken as none.
  clip.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * info.channels);
  if (clip.channels == 0 || clip.rate == 0) return std::unexpected(std::string("cannot decode the sound: no audio"));
  return clip;
}

// The clip in the stream's channel count and rate, at `volume`.
std::expected<std::vector<float>, std::string> prepare(const Clip& clip, const host::StreamConfig& config, float volume) {
  const std::size_t frames = clip.samples.size() / clip.channels;
  std::vector<float> chans;
  chans.reserve(frames * config.channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < config.channels; ++c) {
      float v;
      // Equal channel counts copy straight across and mono goes to every output channel. Any other
      // pairing puts the average of all source channels into each output: stereo 0.2 and 0.6 give
      // 0.4 everywhere.
      if (clip.channels == config.channels) {
        v = clip.samples[f * clip.channels + c];
      } else if (clip.channels == 1) {
        v = clip.samples[f];
      } else {
        v = 0;
        for (std::size_t k = 0; k < clip.channels; ++k) v += clip.samples[f * clip.channels + k];
        v /= static_cast<float>(clip.channels);
      }
      chans.push_back(v);
    }
  }
  // At equal rates the samples skip the resampler and stay bit for bit as decoded.
  if (clip.rate != config.sample_rate && frames > 0) {
    const double ratio = static_cast<double>(config.sample_rate) / clip.rate;
    // Two spare frames cover rounding in the converted length: 4800 frames from 48000 to 44100 Hz
    // make 4410, with room for 4412.
    std::vector<float> out((static_cast<std::size_t>(frames * ratio) + 2) * config.channels);
    std::size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Lengths here are frames per channel, not samples, and a null result means success.
    if (auto err = soxr_oneshot(clip.rate, config.sample_rate, config.channels, chans.data(), frames, nullptr,
                                out.data(), out.size() / config.channels, &done, &io, nullptr, nullptr))
      return std::unexpected(fmt::format("cannot convert the sound to {} Hz: {}", config.sample_rate, err));
    // Drops the part of the buffer the resampler did not fill.
    out.resize(done * config.channels);
    chans = std::move(out);
  }
  for (float& v : chans) v *= volume;  // as stored: 2.0 doubles the amplitude
  return chans;
}

// Falls back to the default device only when none is selected or no name matches. A failed listing
// is returned as an error instead.
std::expected<host::DeviceRef, std::string> output_device(const std::optional<std::string>& selected) {
  auto h = host::audio_host();
  auto use_default = [&]() -> std::expected<host::DeviceRef, std::string> {
    auto d = h->default_output_device();
    if (!d) return std::unexpected(d.error());
    return *d;
  };
  if (!selected || *selected == "Default") {
    log::debug(kLogTarget, "Using default device");
    return use_default();
  }
  auto devices = h->devices();
  if (!devices) return std::unexpected(devices.error());
  for (auto& d : *devices) {
    // Skipped before the name is read, so an input-only device with an unreadable name does not
    // stop playback.
    if (!d->has_output()) continue;
    auto name = d->name();
    // Ends the search at once; devices later in the list are not tried.
    if (!name) return std::unexpected(name.error());
    if (*name == *selected) return d;
  }
  log::warn(kLogTarget, "Device '{}' not found, using default device", *selected);
  return use_default();
}

// The player's side of the render callback.
struct Playback {
  // Set together with channels before the stream is built and not changed afterwards; only
  // position moves during playback.
  std::vector<float> samples;
  std::size_t channels = 1;
  std::mutex mutex;
  // Counts samples, not frames, and advances by whole frames.
  std::size_t position = 0;

  // Copies as many whole frames as are left and fit, and returns their number; the rest of out is
  // not written. With stereo, 6 samples and position 4, one frame is left, so a buffer for four
  // frames gets one and the next call returns 0.
  std::size_t render(std::span<float> out) {
    std::lock_guard lock(mutex);
    const std::size_t left = (samples.size() - position) / channels;
    const std::size_t frames = std::min(left, out.size() / channels);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(position), frames * channels, out.begin());
    position += frames * channels;
    return frames;
  }
};

}  // namespace

std::optional<std::filesystem::path> resolve_feedback_sound_path(const desktop::App&, settings::SoundTheme theme,
                                                                 FeedbackSoundKind kind) {
  const std::string suffix = kind == FeedbackSoundKind::start ? "_start.wav" : "_stop.wav";
  if (theme == settings::SoundTheme::custom) {
    auto dir = settings::resolve_app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / ("custom" + suffix);
  }
  // The theme's enum text forms the file name, so a built-in theme needs resources named after it.
  auto path = desktop::resolve_resource("resources/" + std::string(settings::enum_text(theme)) + suffix);
  if (!path) return std::nullopt;
  return *path;
}

std::expected<void, std::string> play_sound_on_device(const desktop::App&, const std::filesystem::path& path) {
  // One snapshot supplies both the device and the volume for this playback.
  const auto s = settings::current_settings();
  auto device = output_device(s->selected_output_device);
  if (!device) return std::unexpected(device.error());
  auto config = (*device)->default_output_config();
  if (!config) return std::unexpected(config.error());
  // Keeps the device's own channels and rate but asks for f32, the format prepare produces.
  const host::StreamConfig stream_config{config->channels, config->sample_rate, host::SampleFormat::F32};

  auto clip = decode(path);
  if (!clip) return std::unexpected(clip.error());
  auto samples = prepare(*clip, stream_config, s->audio_feedback_volume);
  if (!samples) return std::unexpected(samples.error());

  // Shared with the callback, so the samples live as long as the stream can still ask for them.
  auto playback = std::make_shared<Playback>();
  playback->samples = std::move(*samples);
  playback->channels = stream_config.channels;
  // Samples over samples per second: 9600 stereo samples at 48000 Hz last 9600000 / 96000 = 100
  // ms.
  const auto length = std::chrono::milliseconds(playback->samples.size() * 1000 /
                                                (stream_config.channels * std::max<std::uint32_t>(stream_config.sample_rate, 1)));
  auto stream = (*device)->build_output_stream(
      stream_config, [playback](std::span<float> out) { return playback->render(out); },
      [](const std::string& error) { log::error(kLogTarget, "Output stream error: {}", error); });
  if (!stream) return std::unexpected(stream.error());
  if (auto r = (*stream)->play(); !r) return std::unexpected(r.error());
  // The allowance is the clip's length plus five seconds, so 5.1 s for a clip of 100 ms.
  if (auto r = (*stream)->drain(length + 5s); !r) return std::unexpected(r.error());
  return {};
}

void play_feedback_sound(const desktop::App& app, const std::filesystem::path& path) {
  if (auto r = play_sound_on_device(app, path); !r)
    log::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), r.error());
}

void play_start_feedback_if_enabled(const desktop::App& app) {
  const auto s = settings::current_settings();
  if (!s->audio_feedback) return;
  if (auto path = resolve_feedback_sound_path(app, s->sound_theme, FeedbackSoundKind::start))
    play_feedback_sound(app, *path);
}

void play_stop_feedback_if_enabled(const desktop::App& app) {
  const auto s = settings::current_settings();
  if (!s->audio_feedback) return;
  auto path = resolve_feedback_sound_path(app, s->sound_theme, FeedbackSoundKind::stop);
  if (!path) return;
  // App and path are captured by copy because the caller may return before the thread runs. The
  // theme is thus the one at the time of the call, while device and volume are read on the thread.
  core::start_detached("the stop sound", [app, path = *path] { play_feedback_sound(app, path); });
}

}  // namespace vellacor::audio_feedback
