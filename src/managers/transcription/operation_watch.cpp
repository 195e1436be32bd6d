/*
 * Shares a number between one publisher and many subscriptions that want to know when it changes.
 * All of them hold the same State, guarded by its mutex, so subscriptions stay usable after the
 * watch is gone. A change is a version that differs from the one a subscription recorded, or a
 * closed watch; publishing an equal value therefore counts too. Waiting threads are notified and
 * callbacks run after the mutex is released.
 */
#include "managers/transcription/operation_watch.hpp"

#include <map>
#include <utility>
#include <vector>

namespace vellacor::transcription {

struct OperationWatch::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::uint64_t value = 0;
  std::uint64_t version = 0;
  std::size_t subscribers = 0;
  bool closed = false;
  // Wakers wait for a version above the one their subscription saw.
  struct PendingWake {
    std::uint64_t seen_version;
    std::function<void()> wake;
  };
  std::map<std::uint64_t, PendingWake> wakers;
  std::uint64_t next_waker = 1;

  // Takes the wakers that are due; the caller runs them after unlocking.
  std::vector<std::function<void()>> take_due() {
    std::vector<std::function<void()>> due;
    for (auto it = wakers.begin(); it != wakers.end();) {
      if (closed || version != it->second.seen_version) {
        due.push_back(std::move(it->second.wake));
        it = wakers.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }
};

namespace {
void run_all(std::vector<std::function<void()>>& wakes) {
  for (auto& w : wakes)
    if (w) w();
}
}  // namespace

OperationWatch::OperationWatch(std::uint64_t initial) : state_(std::make_shared<State>()) { state_->value = initial; }

OperationWatch::~OperationWatch() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    due = state_->take_due();
  }
  state_->cv.notify_all();
  // Runs unlocked, as the mutex is not recursive and a callback that reads its subscription would
  // deadlock.
  run_all(due);
}

OperationWatch::Subscription OperationWatch::subscribe() const { return Subscription(state_); }

bool OperationWatch::has_subscribers() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribers > 0;
}

void OperationWatch::publish(std::uint64_t value) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mutex);
    // Without subscribers the value is dropped, not stored: a later subscription still reads the
    // previous one.
    if (state_->subscribers == 0) return;
    state_->value = value;
    ++state_->version;
    due = state_->take_due();
  }
  state_->cv.notify_all();
  run_all(due);
}

OperationWatch::Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->subscribers;
  seen_version_ = state_->version;
}

OperationWatch::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}

OperationWatch::Subscription& OperationWatch::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Takes over the old state, so its subscriber is uncounted when this block ends.
    Subscription dropped(std::move(*this));
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

OperationWatch::Subscription::~Subscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->subscribers;
}

std::uint64_t OperationWatch::Subscription::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool OperationWatch::Subscription::changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed || state_->version != seen_version_;
}

bool OperationWatch::Subscription::wait_changed_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so an earlier change returns true at once; false
  // means the timeout passed.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed || state_->version != seen_version_; });
}

OperationWatch::Subscription::Waker OperationWatch::Subscription::on_change(std::function<void()> wake) const {
  {
    std::lock_guard lock(state_->mutex);
    // Check and registration share one lock, so no publish can slip between them and be missed.
    if (!state_->closed && state_->version == seen_version_) {
      auto id = state_->next_waker++;
      state_->wakers.emplace(id, State::PendingWake{seen_version_, std::move(wake)});
      return Waker(state_, id);
    }
  }
  // Already changed or closed: the callback runs at once on the calling thread, and the returned
  // Waker holds nothing.
  if (wake) wake();
  return Waker();
}

OperationWatch::Subscription::Waker::Waker(Waker&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

OperationWatch::Subscription::Waker::~Waker() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // If the callback was already taken, the id is no longer in the map and this does nothing.
  state_->wakers.erase(id_);
}

}  // namespace vellacor::transcription
