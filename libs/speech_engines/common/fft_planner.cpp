/*
 * Wraps KissFFT plans and caches them by length and direction. The planner builds a plan on the
 * first request for a length and hands out the same shared one afterwards; process() then runs it
 * over a buffer chunk by chunk through a scratch copy.
 */
#include "speech_engines/common/fft_planner.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <new>
#include <vector>

namespace vellacor::speech_engines {

// The casts in process() need both types to match; a KissFFT built with double scalars stops the
// build here.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

FftPlan::FftPlan(std::size_t len, FftDirection direction) : len_(len), direction_(direction) {
  if (len_ == 0) return;  // the empty transform does nothing
  // KissFFT takes the length as int, so a larger one would be cut by the cast below.
  if (len_ > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::length_error("FFT length");
  cfg_ = kiss_fft_alloc(static_cast<int>(len_), direction == FftDirection::Inverse ? 1 : 0, nullptr, nullptr);
  if (cfg_ == nullptr) throw std::bad_alloc();
}

FftPlan::~FftPlan() { kiss_fft_free(cfg_); }

bool FftPlan::process(std::span<std::complex<float>> buffer) const {
  if (len_ == 0) return buffer.empty();
  // With len_ 4, 12 values give three transforms and 10 are refused; an empty buffer passes with
  // no work.
  if (buffer.size() % len_ != 0) return false;
  // KissFFT works out of place; a per-thread scratch copy keeps the plan
  // shareable and the call free of allocations after the first one.
  thread_local std::vector<std::complex<float>> scratch;
  // Plans of different lengths share this vector on a thread, so its size is set on each call.
  scratch.resize(len_);
  auto* cfg = static_cast<kiss_fft_cfg>(cfg_);
  for (std::size_t at = 0; at < buffer.size(); at += len_) {
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), len_, scratch.begin());
    kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(scratch.data()),
             reinterpret_cast<kiss_fft_cpx*>(buffer.data() + at));
  }
  return true;
}

namespace {
std::shared_ptr<const FftPlan> cached(std::unordered_map<std::size_t, std::shared_ptr<const FftPlan>>& cache,
                                      std::size_t len, FftDirection direction) {
  // Inserts a null slot for a new length; if building the plan throws, the slot stays null and the
  // next request tries again.
  auto& slot = cache[len];
  if (!slot) slot = std::make_shared<const FftPlan>(len, direction);
  return slot;
}
}  // namespace

std::shared_ptr<const FftPlan> FftPlanner::plan_fft_forward(std::size_t len) {
  return cached(forward_, len, FftDirection::Forward);
}

std::shared_ptr<const FftPlan> FftPlanner::plan_fft_inverse(std::size_t len) {
  return cached(inverse_, len, FftDirection::Inverse);
}

}  // namespace vellacor::speech_engines
