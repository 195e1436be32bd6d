#pragma once
// One running instance per user: the first launch holds a lock file and
// listens on a Unix socket beside it; a later launch hands its argument list,
// working directory and deep links to it and ends.
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vellacor::single_instance {

struct SecondLaunch {
  std::vector<std::string> args;  // the executable path first
  std::string cwd;
  std::vector<std::string> deep_links;
  bool operator==(const SecondLaunch&) const = default;
};

using Handler = std::function<void(SecondLaunch)>;

// $XDG_RUNTIME_DIR/vellacor, or /tmp/vellacor-<uid> when the session has no
// runtime directory.
std::filesystem::path default_instance_dir();

// Held by the first instance for its whole life.
class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceGuard();  // stops serving and gives the place up
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Hands each second launch to `handler` on a thread of its own, one at a
  // time, in the order their hand-over completed; launches that came earlier
  // wait until now. Connections are read side by side, each within a time
  // limit, so a slow or stuck peer holds up nobody else; a launch is handed
  // on only once its sender has confirmed that it took the answer, so one
  // that reported failure is never carried out. Call once.
  void serve(Handler handler);

 private:
  void serve_loop();
  void handler_loop(Handler handler);
  void hand_on(SecondLaunch launch);
  int lock_fd_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
  std::thread handler_thread_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<SecondLaunch> queue_;
  bool stopping_ = false;
};

struct Forwarded {};
using Claim = std::variant<std::unique_ptr<InstanceGuard>, Forwarded>;

struct ClaimError {
  enum class Kind {
    unavailable,     // no lock or socket could be set up: run without single-instance
    forward_failed,  // an instance runs but did not take the launch
  };
  Kind kind;
  std::string message;
};

// Becomes the first instance in `dir` (created private to the user), or
// forwards `launch` to the instance that already is.
std::expected<Claim, ClaimError> claim_or_forward(const std::filesystem::path& dir, const SecondLaunch& launch);

}  // namespace vellacor::single_instance
