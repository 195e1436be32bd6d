#pragma once
// Runs an application on the real GTK backend for tests: the backend is made
// and its loop runs on a thread of its own (the main thread of the
// application), and it stops when the fixture is destroyed. Needs an X
// display (scripts/test starts Xvfb with a window manager).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <future>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/gtk/gtk_backend.hpp"

namespace vellacor::desktop::test_support {

// Polls `pred` until it holds or the time is up: for conditions that another
// process (X server, window manager, web process) makes true.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The one thread that runs GTK in a test process. WebKit takes the first
// thread that uses it for its main thread and cannot let that thread end (it
// hangs in its thread-exit handlers), so this thread lives until the process
// ends and runs one application after another.
class GtkThread {
 public:
  static GtkThread& instance() {
    static GtkThread* thread = new GtkThread;  // never destroyed, like its thread
    return *thread;
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  GtkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

class GtkApp {
 public:
  explicit GtkApp(std::function<void(AppBuilder&)> configure = {}, std::shared_ptr<const PageServer> pages = nullptr,
                  RunEventFn on_run = {}) {
    environment();
    auto ready = std::make_shared<std::promise<std::string>>();
    auto ready_fut = ready->get_future();
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    GtkThread::instance().submit([this, configure, pages, on_run, ready, finished] {
      std::string error;
      auto backend = GtkBackend::create(&error, pages);
      if (!backend) {
        ready->set_value(error.empty() ? std::string("no backend") : error);
        finished->set_value();
        return;
      }
      backend_ = backend.get();
      builder_ = std::make_unique<AppBuilder>(std::move(backend));
      if (configure) configure(*builder_);
      backend_->post([ready] { ready->set_value(""); });
      result_ = builder_->run(on_run);
      finished->set_value();
    });
    error_ = ready_fut.get();
    running_ = error_.empty();
  }
  ~GtkApp() { stop(); }

  const std::string& error() const { return error_; }
  App app() const { return builder_->app(); }
  GtkBackend& backend() const { return *backend_; }

  void stop(int code = 0) {
    if (!running_) return;
    running_ = false;
    backend_->quit(code);
    finished_.wait();
  }
  const Expected<int>& result() {
    finished_.wait();
    running_ = false;
    return result_;
  }

  // Runs `body` as an async function in the page of `label` and waits for
  // its result.
  Expected<Json> page(const std::string& label, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<Expected<Json>>>();
    auto fut = done->get_future();
    backend_->post([this, label, body, done] {
      backend_->call_page_function(label, body, [done](Expected<Json> r) { done->set_value(std::move(r)); });
    });
    if (fut.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("timed out"));
    return fut.get();
  }

  // Saves what the label's page shows as a PNG file.
  Result snapshot(const std::string& label, const std::filesystem::path& png,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::error_code ec;
    std::filesystem::create_directories(png.parent_path(), ec);
    auto done = std::make_shared<std::promise<Result>>();
    auto fut = done->get_future();
    backend_->post([this, label, png, done] {
      backend_->save_snapshot(label, png.string(), [done](Result r) { done->set_value(std::move(r)); });
    });
    if (fut.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("timed out"));
    return fut.get();
  }

  // Runs fn on the main thread and returns its result.
  template <typename F>
  auto on_main(F&& f) {
    return app().on_main(std::forward<F>(f));
  }

 public:
  // Lines written by the stand-in for the system's browser and file manager:
  // every URI that the desktop asked it to open, in order.
  static std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream in(environment() / "opened.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A private desktop for the test process, set up before GLib reads it: its
  // own web storage (parallel test processes must not meet there) and a
  // stand-in application that the desktop opens web links, folders and files
  // with, which only records what it was given.
  static const std::filesystem::path& environment() {
    static const std::filesystem::path base = [] {
      namespace fs = std::filesystem;
      auto dir = fs::temp_directory_path() / ("vellacor-gtk-test-" + std::to_string(::getpid()));
      fs::create_directories(dir / "data/applications");
      fs::create_directories(dir / "config");
      ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
      ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
      auto script = dir / "opener.sh";
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
      fs::permissions(script, fs::perms::owner_all);
      const char* types =
          "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/x-vellacor-test;inode/directory;text/plain;";
      std::ofstream(dir / "data/applications/vellacor-test-opener.desktop")
          << "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=" << script.string()
          << " %u\nMimeType=" << types << "\n";
      std::ofstream mimeapps(dir / "config/mimeapps.list");
      mimeapps << "[Default Applications]\n";
      for (std::string t : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/x-vellacor-test",
                            "inode/directory", "text/plain"})
        mimeapps << t << "=vellacor-test-opener.desktop\n";
      // `base` is not constructed yet, so its destructor would run before
      // this handler: the handler keeps a copy that is never destroyed. Only
      // the process that made the directory removes it, not a forked child.
      static const std::filesystem::path* const removed_at_exit = new std::filesystem::path(dir);
      static const pid_t owner = ::getpid();
      std::atexit([] {
        if (::getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(*removed_at_exit, ec);
      });
      return dir;
    }();
    return base;
  }

 private:
  GtkBackend* backend_ = nullptr;
  std::unique_ptr<AppBuilder> builder_;
  std::future<void> finished_;
  bool running_ = false;
  std::string error_;
  Expected<int> result_ = 0;
};

}  // namespace vellacor::desktop::test_support
