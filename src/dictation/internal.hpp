#pragma once
// Shared by the start, stop and cancel paths.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/elapsed.hpp"
#include "core/log.hpp"
#include "desktop/app.hpp"
#include "dictation/dictation.hpp"

namespace vellacor::dictation::detail {

// The managers are registered at setup; one missing here is a programming
// error that must not be papered over.
template <typename T>
std::shared_ptr<T> required(const desktop::App& app, const char* name) {
  auto value = app.try_state<T>();
  if (!value) {
    log::error(kLogTarget, "{} is not registered", name);
    std::abort();
  }
  return value;
}

// Runs `work` on a thread of its own, counted for wait_for_background_work.
// False (logged) when no thread could be started; `work` has not run then.
bool run_detached(std::string_view purpose, std::function<void()> work);
// Runs `work` on the runtime's blocking pool, counted the same way.
void run_blocking(std::function<void()> work);

inline std::string since(std::chrono::steady_clock::time_point start) {
  return core::format_elapsed(std::chrono::steady_clock::now() - start);
}

}  // namespace vellacor::dictation::detail
