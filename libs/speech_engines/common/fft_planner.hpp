#pragma once
// A cache of FFT plans (KissFFT) keyed by transform length, one map for
// forward and one for inverse transforms. Plans are shared and immutable, so
// one plan may run on several threads at once; the planner itself belongs to
// one engine and one thread at a time.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_map>

namespace vellacor::speech_engines {

enum class FftDirection { Forward, Inverse };

class FftPlan {
 public:
  FftPlan(std::size_t len, FftDirection direction);
  ~FftPlan();
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  std::size_t len() const { return len_; }
  FftDirection direction() const { return direction_; }

  // The unnormalised complex DFT of every consecutive chunk of len() values
  // of `buffer`, in place. A buffer whose size is not a multiple of len() is
  // left untouched and refused.
  [[nodiscard]] bool process(std::span<std::complex<float>> buffer) const;

 private:
  std::size_t len_;
  FftDirection direction_;
  void* cfg_ = nullptr;  // kiss_fft_cfg
};

class FftPlanner {
 public:
  std::shared_ptr<const FftPlan> plan_fft_forward(std::size_t len);
  std::shared_ptr<const FftPlan> plan_fft_inverse(std::size_t len);

 private:
  std::unordered_map<std::size_t, std::shared_ptr<const FftPlan>> forward_;
  std::unordered_map<std::size_t, std::shared_ptr<const FftPlan>> inverse_;
};

}  // namespace vellacor::speech_engines
