#include "managers/transcription/operation_watch.hpp"

namespace vellacor::transcription {

struct OperationWatch::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::uint64_t value = 0;
  std::uint64_t version = 0;
  std::size_t subscribers = 0;
  bool closed = false;
};

OperationWatch::OperationWatch(std::uint64_t initial) : state_(std::make_shared<State>()) { state_->value = initial; }

OperationWatch::~OperationWatch() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

OperationWatch::Subscription OperationWatch::subscribe() const { return Subscription(state_); }

bool OperationWatch::has_subscribers() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribers > 0;
}

void OperationWatch::publish(std::uint64_t value) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->subscribers == 0) return;
    state_->value = value;
    ++state_->version;
  }
  state_->cv.notify_all();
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
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed || state_->version != seen_version_; });
}

}  // namespace vellacor::transcription
