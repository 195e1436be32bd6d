/*
 * Runs posted tasks on three groups of threads: workers sharing one io_context, a blocking pool
 * and a dictation pool. Destruction stops the io_context, so tasks still queued there may never
 * run, but waits until both pools have finished what was posted to them.
 */
#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <thread>
#include <vector>

namespace vellacor::core {

struct Runtime::Impl {
  // Keeps io_.run() from returning while nothing is queued; without it the workers could end
  // before the first task arrives.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> io_threads;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool dictation;
  Impl(boost::asio::io_context& io, unsigned blocking_threads, unsigned dictation_threads)
      : guard(io.get_executor()), blocking(blocking_threads), dictation(dictation_threads) {}
};

Runtime& Runtime::global() {
  // Leaked on purpose: tasks may still run while static destructors run at exit.
  static Runtime* rt = [] {
    // hardware_concurrency() may answer 0, hence the floor. One core gives 2 async and 4 blocking
    // threads, 16 cores give 4 and 16.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(std::min(n, 4u), std::max(4u, n), 3);
  }();
  return *rt;
}

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads, unsigned dictation_threads)
    : impl_(std::make_unique<Impl>(io_, blocking_threads, dictation_threads)) {
  for (unsigned i = 0; i < async_threads; ++i)
    impl_->io_threads.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  io_.stop();
  // Destroying a std::thread that is still joinable would terminate the program.
  for (auto& t : impl_->io_threads) t.join();
  impl_->blocking.join();
  impl_->dictation.join();
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) {
  boost::asio::post(impl_->blocking, std::move(task));
}

void Runtime::spawn_dictation(std::function<void()> task) {
  boost::asio::post(impl_->dictation, std::move(task));
}

}  // namespace vellacor::core
