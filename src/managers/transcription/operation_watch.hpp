#pragma once
// The latest value of the dictation's operation counter, broadcast to
// whoever waits for a cancellation: a dictation subscribes when it stops and
// stops waiting for a remote result as soon as a newer value is published.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vellacor::transcription {

class OperationWatch {
  struct State;

 public:
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The latest published value.
    std::uint64_t value() const;
    // True once a value was published after this subscription was made, or
    // when the watch is gone.
    bool changed() const;
    // Waits at most `timeout` for changed(); returns it.
    bool wait_changed_for(std::chrono::milliseconds timeout) const;

    // While the returned handle lives, `wake` runs once when changed() becomes
    // true (at once when it already is), on the publishing thread. It may run
    // just after the handle is dropped, so it captures only what it owns.
    class Waker {
     public:
      Waker() = default;
      Waker(Waker&& other) noexcept;
      Waker& operator=(Waker&&) = delete;
      Waker(const Waker&) = delete;
      ~Waker();

     private:
      friend class Subscription;
      Waker(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
      std::shared_ptr<State> state_;
      std::uint64_t id_ = 0;
    };
    [[nodiscard]] Waker on_change(std::function<void()> wake) const;

   private:
    friend class OperationWatch;
    explicit Subscription(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::uint64_t seen_version_ = 0;
  };

  explicit OperationWatch(std::uint64_t initial);
  ~OperationWatch();  // wakes every subscriber: the watch is closed
  OperationWatch(const OperationWatch&) = delete;
  OperationWatch& operator=(const OperationWatch&) = delete;

  Subscription subscribe() const;
  bool has_subscribers() const;
  // Publishes `value` when someone is subscribed; otherwise nothing happens.
  void publish(std::uint64_t value);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellacor::transcription
