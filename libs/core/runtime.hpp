#pragma once
// The process-wide asynchronous runtime: an Asio io_context served by a small
// thread pool for network sessions and short tasks, a pool for work that
// blocks (disk, engines, waits on channels, the pages' long commands), and a
// pool of its own for the dictation path, which must never queue behind a
// model download or a file transcription.
//
// A task never waits for another task of its own pool: with every worker
// waiting, the awaited tasks could never start.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace vellacor::core {

class Runtime {
 public:
  // Created on first use, lives until the process ends.
  static Runtime& global();

  Runtime(unsigned async_threads, unsigned blocking_threads, unsigned dictation_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Blocking work of a dictation (its stop, paste and history save) and
  // other short work a user is waiting for; never long jobs.
  void spawn_dictation(std::function<void()> task);

  template <typename F>
  auto spawn_blocking_future(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }
  template <typename F>
  auto spawn_dictation_future(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_dictation([task] { (*task)(); });
    return fut;
  }

 private:
  boost::asio::io_context io_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellacor::core
