#pragma once
// Multi-producer, single-consumer channel for worker threads that own their
// resource. Senders are reference-counted: when the last Sender is gone the
// channel closes and a waiting receiver wakes with nothing. A dropped
// Receiver makes every later send fail.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vellacor::core {

enum class SendStatus { ok, full, closed };
enum class RecvStatus { ok, timeout, closed };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool bounded_full() const { return capacity != 0 && queue.size() >= capacity; }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while a bounded channel is full. False when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->bounded_full(); });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  SendStatus try_send(T value) const {
    if (!state_) return SendStatus::closed;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::closed;
    if (state_->bounded_full()) return SendStatus::full;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return SendStatus::ok;
  }

  // As try_send, but a receiver that waits already is not woken for it: it
  // finds the value when its wait times out or a later send wakes it. For
  // values that can wait, where waking the receiver for each costs more.
  SendStatus try_send_quietly(T value) const {
    if (!state_) return SendStatus::closed;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::closed;
    if (state_->bounded_full()) return SendStatus::full;
    state_->queue.push_back(std::move(value));
    return SendStatus::ok;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  template <typename Rep, typename Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return RecvStatus::closed;
    std::unique_lock lock(state_->mutex);
    if (!state_->not_empty.wait_for(lock, timeout,
                                    [&] { return !state_->queue.empty() || state_->senders == 0; }))
      return RecvStatus::timeout;
    auto v = pop(lock);
    if (!v) return RecvStatus::closed;
    out = std::move(*v);
    return RecvStatus::ok;
  }

  // Non-blocking: a value, or nothing with the reason.
  RecvStatus try_recv(T& out) {
    if (!state_) return RecvStatus::closed;
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return state_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout;
    out = std::move(*pop(lock));
    return RecvStatus::ok;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

// A one-shot reply: the caller keeps the receiver and blocks on it.
template <typename T>
std::pair<Sender<T>, Receiver<T>> reply_channel() {
  return channel<T>(1);
}

}  // namespace vellacor::core
