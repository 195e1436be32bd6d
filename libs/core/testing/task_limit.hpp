#pragma once
// For tests of what the program does when no thread can be started: runs a
// check in a child process whose user may start no new task (RLIMIT_NPROC 0).
// The limit does not bind the superuser, so a child of root first becomes
// the unprivileged user "nobody".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace vellacor::core::test_support {

inline constexpr uid_t kUnprivilegedId = 65534;

struct LimitedRun {
  bool exited = false;  // false: ended by a signal (an abort)
  int status = -1;      // the exit status, or the signal
  std::string describe() const {
    return exited ? "exit status " + std::to_string(status) : std::string("signal ") + strsignal(status);
  }
};

// `prepare` runs in the child before the limit, as this process's user
// (threads it needs may start there; files the check writes must be the
// unprivileged user's); `check` runs under the limit and answers the child's
// exit status (0: all it expected held; it says what did not on standard
// error).
inline LimitedRun run_without_new_tasks(const std::function<void()>& prepare, const std::function<int()>& check) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Whatever happens, the child never goes on into the caller's code.
    try {
      if (prepare) prepare();
      if (::geteuid() == 0 && (::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                               ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
        std::fprintf(stderr, "cannot leave the superuser: %s\n", std::strerror(errno));
        ::_exit(120);
      }
      rlimit none{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        std::fprintf(stderr, "cannot set the task limit: %s\n", std::strerror(errno));
        ::_exit(121);
      }
      const int status = check();
      std::fflush(nullptr);
      // Threads of the prepared part may still run: no destructors, no joins.
      ::_exit(status);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child failed: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(122);
  }
  LimitedRun run;
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return run;
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return run;
}

}  // namespace vellacor::core::test_support
