// Writes the built-in feedback sounds into the directory given as the only
// argument: a two-note mallet figure ("marimba") and a short bubble pop
// ("pop"), each rising for the start of a dictation and falling for its end.
// They are synthesised here so that the build carries no recorded audio.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr double kPeak = 0.7;  // about -3 dBFS
constexpr double kTwoPi = 2 * std::numbers::pi;

// A struck bar: the fundamental with the fourth and tenth partials a tuned bar
// carries, each decaying faster than the one below it, after a 2 ms attack.
void strike(std::vector<double>& out, double at_seconds, double freq, double gain) {
  struct Partial {
    double ratio, amplitude, decay;
  };
  const Partial partials[] = {{1.0, 1.0, 0.16}, {4.0, 0.30, 0.045}, {10.0, 0.08, 0.018}};
  const auto start = static_cast<std::size_t>(at_seconds * kRate);
  for (std::size_t i = start; i < out.size(); ++i) {
    const double t = static_cast<double>(i - start) / kRate;
    const double attack = std::min(1.0, t / 0.002);
    double v = 0;
    for (const auto& p : partials) {
      if (freq * p.ratio >= kRate / 2.0) continue;
      v += p.amplitude * std::exp(-t / p.decay) * std::sin(kTwoPi * freq * p.ratio * t);
    }
    out[i] += gain * attack * v;
  }
}

std::vector<double> marimba(double first, double second) {
  std::vector<double> out(static_cast<std::size_t>(0.55 * kRate), 0.0);
  strike(out, 0.0, first, 1.0);
  strike(out, 0.095, second, 0.9);
  return out;
}

// A bubble: a sine whose pitch glides from `from` to `to` while it dies away
// within a few tens of milliseconds.
std::vector<double> pop(double from, double to) {
  const double length = 0.14;
  std::vector<double> out(static_cast<std::size_t>(length * kRate), 0.0);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double glide = 1.0 - std::exp(-t / 0.012);
    const double freq = from + (to - from) * glide;
    phase += kTwoPi * freq / kRate;
    const double attack = std::min(1.0, t / 0.001);
    out[i] = attack * std::exp(-t / 0.025) * std::sin(phase);
  }
  return out;
}

bool write(const std::filesystem::path& path, std::vector<double> samples) {
  double peak = 0;
  for (double v : samples) peak = std::max(peak, std::abs(v));
  if (peak > 0)
    for (double& v : samples) v *= kPeak / peak;
  // A short fade keeps the cut at the end silent.
  const std::size_t fade = std::min<std::size_t>(samples.size(), kRate / 200);
  for (std::size_t i = 0; i < fade; ++i) samples[samples.size() - 1 - i] *= static_cast<double>(i) / fade;

  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const auto frames = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_writef_double(f, samples.data(), frames) == frames;
  sf_close(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  constexpr double kA5 = 880.0, kE6 = 1318.51;
  bool ok = write(dir / "marimba_start.wav", marimba(kA5, kE6)) && write(dir / "marimba_stop.wav", marimba(kE6, kA5)) &&
            write(dir / "pop_start.wav", pop(520.0, 1150.0)) && write(dir / "pop_stop.wav", pop(900.0, 420.0));
  return ok ? 0 : 1;
}
