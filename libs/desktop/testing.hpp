#pragma once
// Runs an application on the headless backend in a background thread (which
// becomes its main thread) for tests, and stops it when destroyed.
#include <future>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/headless/headless_backend.hpp"

namespace vellacor::desktop::test_support {

class HeadlessApp {
 public:
  // `configure` installs hooks and states on the builder before the loop starts.
  explicit HeadlessApp(std::function<void(AppBuilder&)> configure = {}, RunEventFn on_run = {}) {
    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    builder_ = std::make_unique<AppBuilder>(std::move(backend));
    if (configure) configure(*builder_);
    std::promise<void> ready;
    auto ready_fut = ready.get_future();
    thread_ = std::thread([this, on_run, ready = std::move(ready)]() mutable {
      backend_->post([&ready] { ready.set_value(); });
      result_ = builder_->run(on_run);
    });
    ready_fut.wait();
  }
  ~HeadlessApp() { stop(); }

  void stop(int code = 0) {
    if (!thread_.joinable()) return;
    backend_->quit(code);
    thread_.join();
  }
  // The outcome of run(): available after stop() or once setup failed.
  const Expected<int>& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  App app() const { return builder_->app(); }
  HeadlessBackend& backend() const { return *backend_; }

 private:
  HeadlessBackend* backend_;
  std::unique_ptr<AppBuilder> builder_;
  std::thread thread_;
  Expected<int> result_ = 0;
};

}  // namespace vellacor::desktop::test_support
