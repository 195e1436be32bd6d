/*
 * Carries SIGUSR1 and SIGUSR2 from a signal handler to the coordinator. The handler sets a flag
 * for the signal and writes a byte to a pipe; wait(), on an ordinary thread, polls that pipe and
 * collects the flags into a batch, and coordinator_input_step turns each number into a toggle
 * press. The flags, the pipe's write end and the replaced handlers are process-wide, which is why
 * a second registration is refused while one exists.
 */
#include "signal_handle/signal_handle.hpp"

#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace vellacor::signal_handle {
namespace {

// Ties a signal to the binding it presses; the name also goes along as the shortcut text.
struct SignalRow {
  int number;
  const char* name;
  const char* binding_id;
};
// Increasing signal number: pending signals are handled in this order.
constexpr SignalRow kSignals[] = {
    {SIGUSR1, "SIGUSR1", "transcribe_with_post_process"},
    {SIGUSR2, "SIGUSR2", "transcribe"},
};
// wait() builds its batch by walking the table, so table order must be numeric order.
static_assert(SIGUSR1 < SIGUSR2);
constexpr std::size_t kSignalCount = std::size(kSignals);

// Shared with the handlers, so lock-free atomics only.
std::atomic<bool> g_pending[kSignalCount];
// -1 means that no registration exists.
std::atomic<int> g_wake_fd{-1};
// Entry i holds the action that kSignals[i] had before create() replaced it.
struct sigaction g_previous[kSignalCount];
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void on_signal(int number) {
  // write() may change errno, and the handler can interrupt code that is about to read it.
  int saved_errno = errno;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    // Set before the byte is written, so a waiter woken by that byte finds the flag.
    if (kSignals[i].number == number) g_pending[i].store(true);
  }
  if (int fd = g_wake_fd.load(); fd >= 0) {
    char byte = 0;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

void coordinator_input_step(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>();
  if (!coordinator) {
    log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator->send_input(std::string(binding_id), std::string(shortcut_text), true, false);
}

std::expected<std::shared_ptr<SignalRegistration>, std::string> SignalRegistration::create() {
  int fds[2];
  // Non-blocking at both ends: the handler must not stall on a full pipe, and wait() reads until
  // nothing is left.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected("Failed to create the signal wake-up pipe: " + errno_text(errno));
  int expected = -1;
  // The swap succeeds only from -1, so of two concurrent calls one gets the slot and the other
  // closes its own pipe.
  if (!g_wake_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("Signals are already registered"));
  }
  // Clears what an earlier registration left behind. Done before sigaction(), or a signal caught
  // by the new handlers could be wiped out.
  for (auto& p : g_pending) p.store(false);
  std::shared_ptr<SignalRegistration> registration(new SignalRegistration(fds[0], fds[1]));

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Spares unrelated code many EINTR failures; poll() is not restarted by it, hence the check in
  // wait().
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kSignals[i].number, &action, &g_previous[i]) != 0) {
      int err = errno;
      // If SIGUSR2 fails at i = 1, SIGUSR1 at k = 0 gets its former action back.
      for (std::size_t k = 0; k < i; ++k) ::sigaction(kSignals[k].number, &g_previous[k], nullptr);
      // Nothing installed any more: the destructor must not restore again.
      registration->restored_ = true;
      return std::unexpected(std::string("Failed to register ") + kSignals[i].name + ": " + errno_text(err));
    }
  }
  return registration;
}

SignalRegistration::~SignalRegistration() {
  g_wake_fd.store(-1);
  if (!restored_) {
    for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i].number, &g_previous[i], nullptr);
  }
  ::close(read_fd_);
  ::close(write_fd_);
}

void SignalRegistration::close() {
  // Set before the byte goes out, so the woken waiter sees it on its next pass.
  closed_.store(true);
  char byte = 0;
  [[maybe_unused]] auto n = ::write(write_fd_, &byte, 1);
}

std::optional<std::vector<int>> SignalRegistration::wait() {
  while (true) {
    std::vector<int> batch;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      // Reads and clears in one step: a signal landing just after sets the flag again and goes
      // into the next batch.
      if (g_pending[i].exchange(false)) batch.push_back(kSignals[i].number);
    }
    if (!batch.empty()) return batch;
    if (closed_.load()) return std::nullopt;

    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kLogTarget, "Failed to wait for signals: {}", errno_text(errno));
      return std::nullopt;
    }
    // Drain before looking at the flags again: a byte left behind can only
    // cause an empty wake-up, never hide a signal.
    char buffer[64];
    while (::read(read_fd_, buffer, sizeof buffer) > 0) {
    }
  }
}

namespace {
void handle_signals(const std::vector<int>& batch, const desktop::App& app) {
  for (int number : batch) {
    for (const auto& row : kSignals) {
      if (row.number != number) continue;
      log::debug(kLogTarget, "Received {}", row.name);
      coordinator_input_step(app, row.binding_id, row.name);
    }
  }
}
}  // namespace

void signal_listener_thread(std::shared_ptr<SignalRegistration> registration, desktop::App app) {
  while (auto batch = registration->wait()) handle_signals(*batch, app);
}

int engine_gc_signal() { return SIGRTMIN + 6; }

void reserve_dictation_signals() {
  constexpr const char* kVariable = "JSC_SIGNAL_FOR_GC";
  if (const char* current = std::getenv(kVariable)) {
    std::string_view text(current);
    int number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const bool ours = number == SIGUSR1 || number == SIGUSR2 || number == SIGTERM || number == SIGINT;
    // Keeps the value only if all of it is a number in range that the program does not use.
    // "12abc" parses as 12 but stops short of the end, so it is removed.
    if (ec == std::errc() && end == text.data() + text.size() && number > 0 && number <= SIGRTMAX && !ours) return;
    ::unsetenv(kVariable);
  }
  // The engine's own switch, when the library has it: unlike the variable it
  // does not make the engine print an error about an unknown option.
  static const bool configured = [] {
    using Configure = bool (*)(int);
    // Looked up at run time, so the program also links and runs with a library that lacks the
    // symbol.
    auto configure = reinterpret_cast<Configure>(::dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC"));
    return configure && configure(engine_gc_signal());
  }();
  if (!configured) ::setenv(kVariable, std::to_string(engine_gc_signal()).c_str(), 1);
}

namespace {
// The process has one signal listener; a later start (a new application in
// the same process, as in tests) only points it at the newer application.
std::mutex g_listener_mutex;
// Null until the listener runs. The application inside is shared with the listener thread and
// guarded by the mutex.
std::shared_ptr<std::optional<desktop::App>> g_listener_app;
// Installed at start-up, taken over by the listener.
std::shared_ptr<SignalRegistration> g_early_registration;

std::expected<void, std::string> install_locked() {
  // Covers both stages: the registration still kept here, or already with the listener, when
  // create() would fail.
  if (g_early_registration || g_listener_app) return {};
  auto registration = SignalRegistration::create();
  if (!registration) return std::unexpected(registration.error());
  g_early_registration = std::move(*registration);
  // The executable holds these signals from its first instructions on; with
  // the handlers in place, what arrived since is let through to them.
  sigset_t held;
  sigemptyset(&held);
  for (const auto& row : kSignals) sigaddset(&held, row.number);
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr); err != 0)
    return std::unexpected("Failed to let the dictation signals through: " + errno_text(err));
  return {};
}
}  // namespace

std::expected<void, std::string> install_signal_handlers() {
  std::lock_guard lock(g_listener_mutex);
  return install_locked();
}

std::expected<void, std::string> start_signal_listener(desktop::App app) {
  std::lock_guard lock(g_listener_mutex);
  if (g_listener_app) {
    *g_listener_app = app;
    log::debug(kLogTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
    return {};
  }
  if (auto installed = install_locked(); !installed) return installed;
  log::debug(kLogTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
  auto slot = std::make_shared<std::optional<desktop::App>>(app);
  try {
    std::thread([registration = g_early_registration, slot] {
      while (auto signals = registration->wait()) {
        std::optional<desktop::App> current;
        {
          // Copied under the lock but used outside it, so handling a batch does not hold up
          // start_signal_listener().
          std::lock_guard lock(g_listener_mutex);
          current = *slot;
        }
        if (current) handle_signals(*signals, *current);
      }
    }).detach();
  } catch (const std::system_error&) {
    // g_early_registration stays set, so signals go on being recorded and a later call can try
    // again.
    return std::unexpected(std::string("failed to spawn thread"));
  }
  // The thread's own copy keeps the registration alive from here on.
  g_early_registration.reset();
  g_listener_app = slot;
  return {};
}

}  // namespace vellacor::signal_handle
