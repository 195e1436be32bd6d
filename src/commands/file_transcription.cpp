/*
 * Turns an audio or video file into timed text, stops such work, and stores a result in the
 * history. A transcription puts a cancel token in a registry shared through the app and takes it
 * out when it ends; the cancel command marks the tokens found there, and the run holding one sees
 * it through its own copy. Saving decodes its arguments before it asks for the history manager, so
 * a bad argument leaves nothing stored.
 */
#include "commands/file_transcription.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "commands/segments_arg.hpp"

#include "file_transcription/command.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "utils/network/http_client.hpp"

namespace vellacor::commands {

namespace {

using transcription::TranscriptionManager;

// The file transcriptions under way, so that the page can stop what it
// started: a long file keeps the engine (or the service) busy for minutes.
class RunningFileTranscriptions {
 public:
  // The caller and the set share the token, so a cancel that finds it in the set can use it
  // whatever the run is doing.
  std::shared_ptr<network::CancelToken> add() {
    auto token = std::make_shared<network::CancelToken>();
    std::lock_guard lock(mutex_);
    running_.insert(token);
    return token;
  }
  // Erasing a token that is not in the set does nothing, so a null or already removed token is
  // accepted.
  void remove(const std::shared_ptr<network::CancelToken>& token) {
    std::lock_guard lock(mutex_);
    running_.erase(token);
  }
  // Only the runs under way now: a file started afterwards is not touched.
  void cancel_all() {
    // The lock is held through the loop, so the set cannot change under it. Cancelling a token
    // must therefore not call back into this class, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    for (const auto& token : running_) token->cancel();
  }

 private:
  std::mutex mutex_;
  // Ordered by pointer, so two runs of the same file have separate entries.
  std::set<std::shared_ptr<network::CancelToken>> running_;
};

std::shared_ptr<RunningFileTranscriptions> running(const desktop::App& app) {
  // The first registration wins, so two first calls share one.
  if (!app.try_state<RunningFileTranscriptions>())
    desktop::App(app).manage(std::make_shared<RunningFileTranscriptions>());
  // Fetched again instead of returning the object made above, because another thread's
  // registration may have won.
  return app.try_state<RunningFileTranscriptions>();
}

CommandResult transcribe_audio_file(const desktop::App& app, const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto manager = state<TranscriptionManager>(app, args.command(), "transcription_manager");
  if (!manager) return std::unexpected(manager.error());

  // Each callback holds its own share of the manager, which keeps the manager alive for as long as
  // the callbacks exist.
  file_transcription::LocalTranscriber local{
      [m = *manager] { m->initiate_model_load(); },
      [m = *manager](std::vector<float> samples, bool unload_after, const std::atomic<bool>* stop) {
        return m->transcribe(std::move(samples), unload_after, stop);
      }};
  // Listed while it runs, whichever way it ends.
  struct Listed {
    std::shared_ptr<RunningFileTranscriptions> runs;
    std::shared_ptr<network::CancelToken> token;
    ~Listed() { runs->remove(token); }
  } listed{running(app), nullptr};
  // Listed only after the arguments and the manager were accepted, and before any work on the
  // file, so a cancel can reach the run from its start. If this throws, the destructor removes a
  // null token, which is harmless.
  listed.token = listed.runs->add();
  auto segments = file_transcription::transcribe_audio_file(app, *path, local, listed.token);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return Json(file_transcription::to_json(*segments));
}

// Succeeds with null even when nothing is running. It does not wait for the runs to stop; each one
// reports its end in the answer to its own call.
CommandResult cancel_file_transcription(const desktop::App& app, const Args&) {
  running(app)->cancel_all();
  return Json(nullptr);
}

CommandResult save_file_transcription_to_history(const desktop::App& app, const Args& args) {
  auto file_path = args.get<std::string>("file_path");
  if (!file_path) return std::unexpected(file_path.error());
  auto file_name = args.get<std::string>("file_name");
  if (!file_name) return std::unexpected(file_name.error());
  auto text = args.get<std::string>("transcription_text");
  if (!text) return std::unexpected(text.error());
  auto segments = read_file_transcription_segments(args);
  if (!segments) return std::unexpected(segments.error());
  auto manager = state<history::HistoryManager>(app, args.command(), "history_manager");
  if (!manager) return std::unexpected(manager.error());

  auto saved = (*manager)->save_file_transcription(*file_path, *file_name, std::move(*text), std::move(*segments));
  if (!saved) return std::unexpected(saved.error().message());
  return Json(nullptr);
}

}  // namespace

void register_file_transcription_commands(CommandTable& table) {
  table.add("transcribe_audio_file", Mode::async, transcribe_audio_file);
  table.add("cancel_file_transcription", Mode::sync, cancel_file_transcription);
  table.add("save_file_transcription_to_history", Mode::async, save_file_transcription_to_history);
}

}  // namespace vellacor::commands
