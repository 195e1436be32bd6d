/*
 * Builds one text for a failed thread start, logs it as an error and returns the same text to the
 * caller.
 */
#include "core/thread.hpp"

#include <fmt/format.h>

namespace vellacor::core {

std::string thread_start_failure(std::string_view purpose, const std::system_error& error) {
  std::string text = fmt::format("Failed to start a thread for {}: {}", purpose, error.code().message());
  // pthread_create reports the task limit as EAGAIN.
  if (error.code() == std::errc::resource_unavailable_try_again)
    text += " (the per-user limit of tasks may be reached)";
  log::error(kThreadLogTarget, "{}", text);
  return text;
}

}  // namespace vellacor::core
