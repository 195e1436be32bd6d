#pragma once
// Starting a thread can fail: at the per-user task limit (ulimit -u) or when
// memory is short, std::thread throws, and a throw nobody catches ends the
// whole program without a word. Work that can do without its thread (a
// sound, a save that can be done in place, one page call) starts it here and
// goes on without it.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace vellacor::core {

inline constexpr std::string_view kThreadLogTarget = "vellacor_app_lib::threads";

// "Failed to start a thread for <purpose>: <reason>", logged as an error.
std::string thread_start_failure(std::string_view purpose, const std::system_error& error);

// The started thread, or the logged text of why it could not start.
template <typename F>
std::expected<std::thread, std::string> start_thread(std::string_view purpose, F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_failure(purpose, e));
  }
}

// Runs `fn` on a thread of its own that nobody joins; false (logged) when
// none could be started.
template <typename F>
bool start_detached(std::string_view purpose, F&& fn) {
  auto thread = start_thread(purpose, std::forward<F>(fn));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace vellacor::core
