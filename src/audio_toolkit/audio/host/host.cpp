/*
 * Holds the process-wide audio host behind a mutex, creates the PulseAudio one on first use, and
 * builds the input and output device lists from it. Callers receive their own shared_ptr, so a
 * host in use outlives a later install_audio_host().
 */
#include "audio_toolkit/audio/host/host.hpp"

#include <mutex>

#include "audio_toolkit/audio/host/pulse_host.hpp"

namespace vellacor::audio_toolkit::host {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

namespace {
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Host> host;
};
Installed& installed() {
  static auto* g = new Installed();  // still there for exit handlers
  return *g;
}
}  // namespace

std::shared_ptr<Host> audio_host() {
  auto& g = installed();
  std::lock_guard lock(g.mutex);
  if (!g.host) g.host = make_pulse_host();
  return g.host;
}

std::shared_ptr<Host> install_audio_host(std::shared_ptr<Host> host) {
  auto& g = installed();
  std::lock_guard lock(g.mutex);
  // After the swap `host` holds the previous host; releasing it is left to the caller, outside the
  // mutex.
  std::swap(g.host, host);
  return host;
}

namespace {
Expected<std::vector<DeviceEntry>> list_devices(bool input) {
  auto h = audio_host();
  std::optional<std::string> default_name;
  if (input) {
    // A missing or unreadable default is no error: the list is still built, with no entry marked.
    if (auto d = h->default_input_device()) {
      if (auto n = (*d)->name()) default_name = std::move(*n);
    }
  }
  auto all = h->devices();
  if (!all) return std::unexpected(all.error());
  std::vector<DeviceEntry> out;
  for (auto& d : *all) {
    if (input ? !d->has_input() : !d->has_output()) continue;
    auto n = d->name();
    std::string name = n ? *n : "Unknown";
    // The match is by name, so two inputs with the same name are both marked.
    bool is_default = default_name && *default_name == name;
    // The index counts kept entries: for input, output, input, the input list gets "0" and "1".
    out.push_back({std::to_string(out.size()), std::move(name), is_default, d});
  }
  return out;
}
}  // namespace

Expected<std::vector<DeviceEntry>> list_input_devices() { return list_devices(true); }
Expected<std::vector<DeviceEntry>> list_output_devices() { return list_devices(false); }

}  // namespace vellacor::audio_toolkit::host
