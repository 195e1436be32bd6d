/*
 * Serves the pages' two updater commands and keeps what they share in one state object. A check
 * stores the update it found, and an install takes that stored copy, so the page does not name the
 * package itself. Both do their slow work in blocking runtime tasks and answer through the
 * request's reply. One mutex guards the stored update, the installing mark and the stop flag;
 * through them a cancel reaches the running install and learns that it has ended.
 */
#include "updater/module.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app_context/app_context.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "updater/offered.hpp"

namespace vellacor::updater {

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::updater";

bool under_test_automation() {
  const char* v = std::getenv("VELLACOR_TEST_AUTOMATION");
  return v && std::string_view(v) == "1";
}

// installing and stop change together under the mutex, so stop is set whenever installing is true.
// The updater is used without the lock, through const methods.
struct UpdaterState {
  explicit UpdaterState(UpdaterConfig config) : updater(std::move(config)) {}
  Updater updater;
  std::mutex mutex;
  std::optional<UpdateInfo> offered;  // what the last check found
  bool installing = false;
  std::shared_ptr<std::atomic<bool>> stop;  // the running install's
  std::condition_variable install_ended;
};

// Chunk reports are gathered and sent at most every 100 ms, so a large
// package does not flood the page; the totals stay exact.
class ProgressSender {
 public:
  ProgressSender(desktop::App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  // Bytes that arrive within 100 ms of the last report wait in pending_. If 4000 are sent at 0 ms,
  // 5000 more at 40 ms are held, and 3000 at 120 ms go out with them as 8000.
  void operator()(const DownloadEvent& e) {
    using Kind = DownloadEvent::Kind;
    if (e.kind == Kind::progress) {
      pending_ += e.chunk_length;
      auto now = std::chrono::steady_clock::now();
      if (now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      flush();
      return;
    }
    // The held rest goes out before the finishing event, so by then the reported lengths add up to
    // the whole download.
    flush();
    if (e.kind == Kind::started) {
      nlohmann::json length = e.content_length ? nlohmann::json(*e.content_length) : nlohmann::json(nullptr);
      send({{"event", "Started"}, {"data", {{"contentLength", length}}}});
    } else {
      send({{"event", "Finished"}});
    }
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    send({{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
  }
  void send(nlohmann::json payload) { app_.emit_to(label_, kProgressEvent, std::move(payload)); }

  desktop::App app_;
  std::string label_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

UpdaterConfig updater_config_for_build(std::string current_version) {
  auto settings = app_context::updater_settings();
  // The list stops at the version, so the platform and both timeouts keep their defaults.
  UpdaterConfig config{settings.endpoint, settings.pubkey, std::move(current_version)};
  if (under_test_automation()) {
    if (const char* e = std::getenv("VELLACOR_UPDATE_ENDPOINT"); e && *e) config.endpoint = e;
    if (const char* k = std::getenv("VELLACOR_UPDATE_PUBKEY"); k && *k) config.public_key = k;
  }
  return config;
}

void register_updater_module(const desktop::App& app, UpdaterConfig config) {
  const bool offered = !config.endpoint.empty();
  desktop::App(app).manage(std::make_shared<UpdateService>(UpdateService{offered}));
  auto state = std::make_shared<UpdaterState>(std::move(config));
  desktop::App(app).manage(state);
  app.register_module_command("plugin:updater|check", [state, offered](desktop::CommandRequest& req) {
    // No update host: nothing to ask, and nothing is offered.
    if (!offered) {
      req.reply.resolve(nullptr);
      return;
    }
    core::Runtime::global().spawn_blocking([state, reply = req.reply] {
      auto found = state->updater.check();
      if (!found) {
        log::warn(kTarget, "Update check failed: {}", found.error());
        reply.reject(found.error());
        return;
      }
      {
        std::lock_guard lock(state->mutex);
        // A check that finds nothing also clears an earlier offer; a failed one has returned above
        // and leaves it in place.
        state->offered = *found;
      }
      if (!*found) {
        reply.resolve(nullptr);
        return;
      }
      log::info(kTarget, "Update {} is offered", (*found)->version);
      reply.resolve(update_to_json(**found, installed_package_from_environment().has_value()));
    });
  });
  app.register_module_command("plugin:updater|download_and_install", [state](desktop::CommandRequest& req) {
    std::optional<UpdateInfo> update;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      // Testing and setting the mark under one lock means that two quick requests cannot both
      // start an install.
      std::lock_guard lock(state->mutex);
      if (state->installing) {
        req.reply.reject("An update is already being installed");
        return;
      }
      update = state->offered;
      if (update) {
        state->installing = true;
        state->stop = stop;
      }
    }
    if (!update) {
      req.reply.reject("No update has been found to install");
      return;
    }
    core::Runtime::global().spawn_blocking(
        [state, stop, update = std::move(*update), reply = req.reply, app = req.app(), label = req.window_label] {
          ProgressSender progress(app, label);
          auto r = state->updater.download_and_install(update, installed_package_from_environment(),
                                                       [&](const DownloadEvent& e) { progress(e); }, stop.get());
          {
            // Cleared before the reply goes out, on success and failure alike, so a page that
            // retries on a rejection is not refused because of the install that just ended.
            std::lock_guard lock(state->mutex);
            state->installing = false;
            state->stop.reset();
          }
          state->install_ended.notify_all();
          if (!r) {
            log::warn(kTarget, "Update {} was not installed: {}", update.version, r.error());
            reply.reject(r.error());
            return;
          }
          reply.resolve(nullptr);
        });
  });
}

bool cancel_update_install(const desktop::App& app, std::chrono::milliseconds wait) {
  auto state = app.try_state<UpdaterState>();
  if (!state) return true;
  std::unique_lock lock(state->mutex);
  if (!state->installing) return true;
  log::info(kTarget, "Cancelling the update download");
  state->stop->store(true);
  // Waiting releases the mutex, which the install needs to clear its mark. True means that the
  // install ended, perhaps with success: the flag is handed to the download alone and does not
  // stop the steps after it. If the time runs out first, the result is false and the flag stays
  // set.
  return state->install_ended.wait_for(lock, wait, [&] { return !state->installing; });
}

}  // namespace vellacor::updater
