#include "audio_toolkit/audio/recorder.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <system_error>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "core/log.hpp"

namespace vellacor::audio_toolkit {
namespace {

using namespace std::chrono_literals;
using Block = SampleBlock;

// The worker looks at its commands at least this often, also when the device
// has stopped delivering (a lost device); commands normally wake it at once.
constexpr auto kCommandPoll = 100ms;

constexpr std::string_view kSendClosed = "sending on a closed channel";
constexpr std::string_view kRecvClosed = "receiving on a closed channel";

}  // namespace

bool is_permission_denied_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // "access denied" is how the sound server words a refused client.
  for (std::string_view needle : {"access is denied", "permission denied", "0x80070005", "access denied"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

struct MicRecorder::Worker {
  // The running stream, built by the opener; the worker owns it from then on.
  BuiltInputStream stream;
  ChunkResampler resampler;
  std::shared_ptr<SpareBuffers> spares;
  core::Receiver<Block> samples;
  core::Receiver<Command> commands;
  std::shared_ptr<DetectorChain> chain;
  std::shared_ptr<LevelCallback> level_callback;
  std::shared_ptr<FrameSink> frame_sink;
  // Whether each block wakes the worker: only while a recording runs.
  // Between recordings blocks wait for the next poll, so that a listening
  // microphone wakes one thread per block (the sound server's), not two.
  std::shared_ptr<std::atomic<bool>> prompt;
};

MicRecorder& MicRecorder::with_vad(std::unique_ptr<vad::SpeechDetector> detector) {
  auto chain = std::make_shared<DetectorChain>();
  chain->detector = std::move(detector);
  std::lock_guard lock(mutex_);
  chain_ = std::move(chain);
  return *this;
}

MicRecorder& MicRecorder::with_level_callback(LevelCallback callback) {
  std::lock_guard lock(mutex_);
  level_callback_ = std::make_shared<LevelCallback>(std::move(callback));
  return *this;
}

MicRecorder& MicRecorder::with_frame_sink(FrameSink sink) {
  std::lock_guard lock(mutex_);
  frame_sink_ = std::make_shared<FrameSink>(std::move(sink));
  return *this;
}

bool MicRecorder::is_open() const {
  std::lock_guard lock(mutex_);
  return command_sender_.has_value();
}

std::optional<MicRecorder::Link> MicRecorder::link() const {
  std::lock_guard lock(mutex_);
  if (!command_sender_) return std::nullopt;
  return Link{*command_sender_, *wake_sender_};
}

std::expected<void, std::string> MicRecorder::open(host::DeviceRef device) {
  std::unique_lock lock(mutex_);
  if (command_sender_) return std::unexpected(std::string("The recorder is already open"));
  if (!device) {
    auto def = host::audio_host()->default_input_device();
    if (!def) return std::unexpected(std::string("No input device found"));
    device = std::move(*def);
  }

  // The stream is built here rather than on the worker: the key press that
  // opens the microphone waits for no other thread than the sound server's.
  // Blocks that arrive before the worker runs wait in the channel for it.
  auto [sample_tx, sample_rx] = core::channel<Block>();
  core::Sender<Block> wake = sample_tx;
  auto spares = std::make_shared<SpareBuffers>();
  auto prompt = std::make_shared<std::atomic<bool>>(false);
  auto built = build_input_stream(*device, std::move(sample_tx), spares, prompt);
  if (!built) {
    std::string text = built.error();
    if (is_permission_denied_error(text)) text = std::string(kMicrophoneDeniedMessage);
    log::error(kRecorderLogTarget, "{}", text);
    return std::unexpected(text);
  }
  auto resampler = ChunkResampler::create(built->sample_rate);
  if (!resampler) {
    log::error(kRecorderLogTarget, "Failed to create resampler: {}", resampler.error());
    return std::unexpected(std::string("Failed to create resampler"));
  }

  auto [command_tx, command_rx] = core::channel<Command>();
  std::thread worker;
  try {
    worker = std::thread(&MicRecorder::consumer_loop,
                         Worker{std::move(*built), std::move(*resampler), std::move(spares), std::move(sample_rx),
                                std::move(command_rx), chain_, level_callback_, frame_sink_, std::move(prompt)});
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Failed to initialize microphone worker: ") + e.what());
  }
  device_ = std::move(device);
  command_sender_ = std::move(command_tx);
  wake_sender_ = std::move(wake);
  worker_ = std::move(worker);
  return {};
}

std::expected<void, std::string> MicRecorder::start() {
  auto l = link();
  if (!l) return {};
  if (!l->commands.send(Command{Command::Kind::start, {}})) return std::unexpected(std::string(kSendClosed));
  l->wake.try_send(Block{{}, true});
  return {};
}

std::expected<std::vector<float>, std::string> MicRecorder::stop() {
  auto l = link();
  if (!l) return std::unexpected(std::string(kRecvClosed));
  auto [reply_tx, reply_rx] = core::reply_channel<std::vector<float>>();
  // The command carries the only reply sender: a worker that ends without
  // answering closes the reply channel and the wait below ends.
  if (!l->commands.send(Command{Command::Kind::stop, std::move(reply_tx)}))
    return std::unexpected(std::string(kSendClosed));
  l->wake.try_send(Block{{}, true});
  auto recording = reply_rx.recv();
  if (!recording) return std::unexpected(std::string(kRecvClosed));
  return std::move(*recording);
}

void MicRecorder::close() {
  std::optional<core::Sender<Command>> commands;
  std::optional<core::Sender<Block>> wake;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    commands = std::move(command_sender_);
    wake = std::move(wake_sender_);
    command_sender_.reset();
    wake_sender_.reset();
    worker = std::move(worker_);
    device_.reset();
  }
  if (commands) {
    commands->send(Command{Command::Kind::shutdown, {}});
    if (wake) wake->try_send(Block{{}, true});
  }
  commands.reset();
  wake.reset();
  if (worker.joinable()) worker.join();
}

void MicRecorder::handle_frame(std::span<const float> frame, bool recording, DetectorChain* chain,
                               std::vector<float>& recording_buffer, const FrameSink& sink) {
  if (!recording) return;
  auto keep = [&](std::span<const float> kept) {
    if (kept.empty()) return;
    recording_buffer.insert(recording_buffer.end(), kept.begin(), kept.end());
    if (sink) sink(std::vector<float>(kept.begin(), kept.end()));
  };
  if (!chain || !chain->detector) {
    keep(frame);
    return;
  }
  std::lock_guard lock(chain->mutex);
  auto decided = chain->detector->feed_frame(frame);
  if (!decided) {
    // A frame the detector could not judge is kept whole rather than lost.
    keep(frame);
  } else if (decided->has_value()) {
    keep(**decided);
  }
}

void MicRecorder::consumer_loop(Worker w) {
  auto* resampler = &w.resampler;
  auto& spares = w.spares;
  AudioVisualizer meter(w.stream.sample_rate);

  static const FrameSink kNoSink;
  const FrameSink& sink = w.frame_sink ? *w.frame_sink : kNoSink;
  DetectorChain* chain = w.chain.get();
  std::vector<float> recording;
  bool is_recording = false;
  auto on_frame = [&](std::span<const float> frame) { handle_frame(frame, is_recording, chain, recording, sink); };
  auto on_flushed_frame = [&](std::span<const float> frame) { handle_frame(frame, true, chain, recording, sink); };

  // Commands owed a reading: one per doorbell, every pending one after a
  // quiet wait.
  std::size_t owed = 0;
  // Handles the next command; false when the worker is to end.
  auto handle_command = [&]() -> std::optional<bool> {
    Command command;
    auto c = w.commands.try_recv(command);
    // Nobody can command a worker whose command channel is gone.
    if (c == core::RecvStatus::closed) return false;
    if (c != core::RecvStatus::ok) return std::nullopt;
    switch (command.kind) {
      case Command::Kind::start:
        recording.clear();
        meter.reset();
        is_recording = true;
        // Each block wakes the worker until the stop.
        w.prompt->store(true);
        if (chain && chain->detector) {
          std::lock_guard lock(chain->mutex);
          chain->detector->clear_state();
        }
        break;
      case Command::Kind::stop: {
        Block pending;
        while (w.samples.try_recv(pending) == core::RecvStatus::ok) {
          // Blocks behind a later command's doorbell belong after it.
          if (pending.wake) {
            ++owed;
            break;
          }
          resampler->push(pending.samples, on_flushed_frame);
          spares->give(std::move(pending.samples));
        }
        resampler->finish(on_flushed_frame);
        command.reply.try_send(std::exchange(recording, {}));
        command.reply = {};
        is_recording = false;
        // Until the next start, blocks wait for the poll below.
        w.prompt->store(false);
        break;
      }
      case Command::Kind::shutdown: return false;
    }
    return true;
  };

  for (;;) {
    Block block;
    auto got = w.samples.recv_for(block, kCommandPoll);
    if (got == core::RecvStatus::closed) break;
    if (got == core::RecvStatus::ok && !block.wake) {
      // Levels are drawn only during a recording; between recordings an
      // always-on stream would otherwise send them to nobody, 25 times a second.
      if (is_recording && w.level_callback && *w.level_callback)
        if (auto levels = meter.feed(block.samples)) (*w.level_callback)(*levels);
      resampler->push(block.samples, on_frame);
      spares->give(std::move(block.samples));
      continue;
    }
    owed = got == core::RecvStatus::ok ? owed + 1 : std::numeric_limits<std::size_t>::max();
    while (owed > 0) {
      --owed;
      auto handled = handle_command();
      if (!handled) {
        owed = 0;
        break;
      }
      if (!*handled) return;
    }
  }
}

}  // namespace vellacor::audio_toolkit
