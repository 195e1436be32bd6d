/*
 * Runs a program with optional input, collects both of its output streams and ends it when the
 * time limit passes; the helpers at the end look up programs and tidy text. run_child prepares the
 * pipes, spawns the program, closes the child's ends and then loops: check for the exit, check the
 * deadline, wait briefly, move data. All streams are served from one thread without blocking, so a
 * program that fills one pipe while another waits cannot stall the loop. An empty Fd marks a
 * finished stream, and the loop leaves it out from then on.
 */
#include "clipboard/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/utf8.hpp"

extern char** environ;

namespace vellacor::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, closed on destruction, so the early error returns in run_child leak
// nothing. Having a move constructor makes it non-copyable, which rules out a double close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // The source is released before the old descriptor is closed, so even a self-move keeps the
    // descriptor.
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string os_error(int code) { return std::system_category().message(code); }

// Reads what is there without waiting; false at end of stream.
bool drain(Fd& fd, std::string& into) {
  char buf[4096];
  for (;;) {
    // Relies on O_NONBLOCK being set by run_child; on a blocking descriptor the loop would wait
    // here once the pipe is empty.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // End of stream and real errors end alike: the descriptor is closed, and callers see it as
    // empty from now on.
    fd.reset();
    return false;
  }
}

// The exit status once the process has ended, without waiting.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Waits without a limit, so it is called only after SIGKILL has been sent.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which could
  // otherwise hold a pipe open. The copies that dup2 makes on the standard streams do not carry
  // the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // Standard input as a socket: a send to a program that has gone away
  // fails instead of raising SIGPIPE in this process.
  Fd in_parent, in_child;
  if (input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(os_error(errno));
    in_parent.reset(sv[0]);
    in_child.reset(sv[1]);
    ::shutdown(in_parent.get(), SHUT_RD);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in_child.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group; signals unblocked and at their defaults (this
  // process blocks SIGTERM/SIGINT for its signal thread and may ignore SIGPIPE).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what lets the timeout below
  // signal the group with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a path, such as one from find_on_path.
  // It returns the error code instead of setting errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  // While this process holds the write ends, the output pipes never reach end of stream. While it
  // holds in_child, sending to a program that has gone would not fail.
  out_w.reset();
  err_w.reset();
  in_child.reset();

  for (Fd* fd : {&out_r, &err_r, &in_parent})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

  ChildOutcome outcome;
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // Empty input still has to end: closing the socket at once gives the program end of file.
  // Without input it reads /dev/null instead.
  if (in_parent && pending.empty()) in_parent.reset();
  const auto deadline = Clock::now() + timeout;
  std::optional<int> status;
  for (;;) {
    // Asked before the deadline is checked, so a program that has already ended is reported by its
    // status and not as timed out.
    status = try_reap(pid);
    if (status) {
      // Ended: take what is left, but do not wait for descendants that may
      // still hold the pipes open.
      if (out_r) drain(out_r, outcome.out);
      if (err_r) drain(err_r, outcome.err);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Collects the killed child so that no zombie remains. The output written before the kill is
      // still kept in the outcome.
      reap(pid);
      if (out_r) drain(out_r, outcome.out);
      if (err_r) drain(err_r, outcome.err);
      outcome.end = ChildOutcome::End::timed_out;
      return outcome;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[n++] = {err_r.get(), POLLIN, 0};
    if (in_parent) fds[n++] = {in_parent.get(), POLLOUT, 0};
    // With the pipes closed only the exit is left to notice: look often.
    auto slice = std::chrono::milliseconds(n == 0 ? 5 : 50);
    // The cast cuts off fractions, so one millisecond is added: 0.4 ms left gives a wait of 1
    // instead of 0, which would spin until the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    int wait_ms = static_cast<int>(std::min(slice, left).count());
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      continue;
    }
    int ready = ::poll(fds, n, wait_ms);
    // An interrupted poll passes this test with ready at -1; the loop below then does nothing and
    // the next round starts.
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      // Any event counts, not just the requested ones: a hang-up also leads to drain, which reads
      // the end of stream and closes the descriptor.
      if (fds[i].revents == 0) continue;
      // Matched by descriptor, not by index, because closed streams leave no gap: with out_r gone,
      // err_r sits in slot 0.
      if (out_r && fds[i].fd == out_r.get()) {
        drain(out_r, outcome.out);
      } else if (err_r && fds[i].fd == err_r.get()) {
        drain(err_r, outcome.err);
      } else if (in_parent && fds[i].fd == in_parent.get()) {
        ssize_t sent = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A send may take only part: of 10000 bytes with 4096 accepted, 5904 stay pending for the
        // next round. Closing after the last byte is what tells the program that its input is
        // complete.
        if (sent > 0) pending.remove_prefix(static_cast<std::size_t>(sent));
        if ((sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || pending.empty())
          in_parent.reset();  // all sent, or the program does not read any more
      }
    }
  }
  if (WIFEXITED(*status)) {
    outcome.end = ChildOutcome::End::exited;
    outcome.exit_code = WEXITSTATUS(*status);
  } else {
    outcome.end = ChildOutcome::End::signalled;
    outcome.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  return outcome;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  // Only bare names are looked up; a name with a slash is already a path and gives nothing here.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // "/usr/bin::/bin" has an empty middle entry, which shells read as the current directory; it
    // is skipped here.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Directories can carry the execute bit too, so the file type is checked as well. The first
    // match in PATH order wins.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  return core::to_valid_utf8(bytes);
}

// Works on whole code points, since white space may take several bytes. An invalid sequence counts
// as text and stops the trimming at that end; text of white space alone gives an empty string.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    core::Utf8Char ch = core::decode_utf8(text, begin);
    if (!ch.valid || !core::is_unicode_white_space(ch.cp)) break;
    begin += ch.len;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // For the bytes E3 80 80 the start has moved back by two to E3. The decoded length must reach
    // exactly to end, otherwise stray continuation bytes would be cut off along with a valid
    // character.
    core::Utf8Char ch = core::decode_utf8(text, start);
    if (!ch.valid || start + ch.len != end || !core::is_unicode_white_space(ch.cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace vellacor::clipboard
