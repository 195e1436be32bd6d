#pragma once
// The real executable in a private home: its runtime directory (single
// instance), data directory (settings, models, history) and state directory
// (log file) all lie in a temporary directory of the test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.hpp"

extern char** environ;

namespace vellacor::e2e {

namespace fs = std::filesystem;

using TempDir = vellacor::core::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
  bool started = false;
  bool logged = true;  // false when the awaited log text never came
};

class Sandbox {
 public:
  Sandbox() {
    fs::create_directory(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }
  fs::path runtime_dir() const { return tmp_.path() / "run"; }
  fs::path instance_dir() const { return runtime_dir() / "vellacor"; }
  fs::path data_dir() const { return tmp_.path() / "data" / "com.vellacor.app"; }
  fs::path log_file() const { return tmp_.path() / "state" / "com.vellacor.app" / "logs" / "vellacor.log"; }
  fs::path cwd() const { return tmp_.path(); }
  fs::path stdout_path() const { return tmp_.path() / "stdout"; }
  fs::path stderr_path() const { return tmp_.path() / "stderr"; }

  // The executable finds these directories read-only: each is mounted so in a
  // mount namespace of its own (a user namespace makes that possible without
  // privileges). A state directory among them sends its log to standard error.
  void make_read_only(std::vector<fs::path> dirs) { read_only_ = std::move(dirs); }
  // Whether this machine lets a test make such mounts.
  static bool can_make_read_only() {
    return std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") == 0;
  }
  // Where the executable's log can be read.
  fs::path log_source() const {
    for (const auto& dir : read_only_) {
      const auto rel = log_file().lexically_relative(dir);
      if (!rel.empty() && *rel.begin() != "..") return stderr_path();
    }
    return log_file();
  }

  // The executable's environment: this process's, pointed at the sandbox.
  std::vector<std::string> environment(std::optional<std::string> log_filter = std::nullopt,
                                       const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("VELLACOR_LOG=") || kv.starts_with("XDG_") || kv.starts_with("HOME=")) continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + tmp_.path().string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
    env.push_back("XDG_STATE_HOME=" + (tmp_.path() / "state").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_.path() / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (tmp_.path() / "config").string());
    if (log_filter) env.push_back("VELLACOR_LOG=" + *log_filter);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }

  // Starts the executable and returns its process id (0 when it could not).
  pid_t spawn(const std::vector<std::string>& args, std::optional<std::string> log_filter = std::nullopt,
              const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env = environment(std::move(log_filter), extra_env);
    std::vector<std::string> argv;
    if (!read_only_.empty()) {
      // The shell mounts, then becomes the executable under the same process id.
      std::string script;
      for (const auto& dir : read_only_) {
        const auto quoted = "'" + dir.string() + "'";
        script += "mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted + " && ";
      }
      script += "exec \"$0\" \"$@\"";
      argv = {"unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script};
    }
    argv.push_back(VELLACOR_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    auto c_strings = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd().c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
  }

  // Waits until the log file holds `text` or the process ended.
  bool wait_logged(pid_t pid, const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(log_source()).find(text) != std::string::npos) return true;
      int wstatus = 0;
      if (pid && ::waitpid(pid, &wstatus, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends a spawned process (SIGTERM) and collects its outputs.
  Run finish(pid_t pid, bool terminate = true) const {
    Run result;
    if (!pid) return result;
    int wstatus = 0;
    bool reaped = false;
    if (terminate) {
      ::kill(pid, SIGTERM);
      // An application that ignores SIGTERM is locked up: killed, so that the
      // test reports it instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (true) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) reaped = true;
        if (r != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid, SIGKILL);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!reaped) reaped = ::waitpid(pid, &wstatus, 0) == pid;
    result.started = reaped;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(stdout_path());
    result.err = read_file(stderr_path());
    fs::remove(stdout_path());
    fs::remove(stderr_path());
    return result;
  }

  // Runs to the end. With `until_logged`, the application is left running
  // until its log file holds that text, then told to quit with SIGTERM.
  Run run(const std::vector<std::string>& args, std::optional<std::string> log_filter = std::nullopt,
          std::optional<std::string> until_logged = std::nullopt) const {
    pid_t pid = spawn(args, std::move(log_filter));
    if (!pid) return {};
    if (!until_logged) return finish(pid, false);
    bool seen = wait_logged(pid, *until_logged);
    Run r = finish(pid, true);
    r.logged = seen;
    return r;
  }

 private:
  TempDir tmp_;
  std::vector<fs::path> read_only_;
};

}  // namespace vellacor::e2e
