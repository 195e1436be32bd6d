/*
 * Checks the FFT plans against a direct transform computed straight from the definition, then
 * checks how plans are cached and how they treat buffers of different sizes. `signal` supplies a
 * repeatable complex input and `naive_dft` the reference result. A plan works in place, so the
 * tests take copies or compute expected values before calling `process`.
 */
#include "speech_engines/common/fft_planner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace se = vellacor::speech_engines;
using cf = std::complex<float>;

namespace {
std::vector<cf> naive_dft(const std::vector<cf>& x, bool inverse) {
  const std::size_t n = x.size();
  std::vector<cf> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing `k * t` modulo `n` keeps the angle within one turn, so large products lose no
      // precision; for n = 7, k = 3, t = 5 the 15 becomes 1, which is the same point on the
      // circle.
      const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
      sum += std::complex<double>(x[t]) * std::polar(1.0, angle);
    }
    out[k] = cf(static_cast<float>(sum.real()), static_cast<float>(sum.imag()));
  }
  return out;
}

std::vector<cf> signal(std::size_t n) {
  std::vector<cf> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = cf(std::sin(0.3f * i) + 0.25f, std::cos(1.7f * i) * 0.5f);
  return x;
}
}  // namespace

TEST(FftPlanner, PlansComputeTheUnnormalisedDft) {
  se::FftPlanner planner;
  // The lengths cover the trivial 1, the prime 7, powers of two and mixed composites such as 320
  // and 400.
  for (std::size_t n : {1u, 2u, 7u, 64u, 320u, 400u, 512u}) {
    for (bool inverse : {false, true}) {
      auto plan = inverse ? planner.plan_fft_inverse(n) : planner.plan_fft_forward(n);
      ASSERT_EQ(plan->len(), n);
      auto x = signal(n);
      const auto expected = naive_dft(x, inverse);
      ASSERT_TRUE(plan->process(x));
      for (std::size_t k = 0; k < n; ++k) {
        // The tolerance grows with the length because the unnormalised sums do: 0.002 for n = 1
        // and 0.64 for n = 320.
        EXPECT_NEAR(x[k].real(), expected[k].real(), 2e-3f * n) << "n=" << n << " k=" << k;
        EXPECT_NEAR(x[k].imag(), expected[k].imag(), 2e-3f * n) << "n=" << n << " k=" << k;
      }
    }
  }
}

TEST(FftPlanner, ForwardThenInverseScalesByTheLength) {
  se::FftPlanner planner;
  auto x = signal(320);
  const auto original = x;
  ASSERT_TRUE(planner.plan_fft_forward(320)->process(x));
  ASSERT_TRUE(planner.plan_fft_inverse(320)->process(x));
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Neither direction divides by the length, so the round trip returns 320 times the input.
    EXPECT_NEAR(x[i].real() / 320.0f, original[i].real(), 1e-4f);
    EXPECT_NEAR(x[i].imag() / 320.0f, original[i].imag(), 1e-4f);
  }
}

TEST(FftPlanner, CachesOnePlanPerLengthAndDirection) {
  se::FftPlanner planner;
  auto a = planner.plan_fft_forward(320);
  // Equality here compares the pointers, so it proves that the same plan object came back.
  EXPECT_EQ(planner.plan_fft_forward(320), a);
  EXPECT_NE(planner.plan_fft_inverse(320), a);
  EXPECT_EQ(planner.plan_fft_inverse(320)->direction(), se::FftDirection::Inverse);
  EXPECT_NE(planner.plan_fft_forward(400), a);
  // A plan outlives its planner.
  std::shared_ptr<const se::FftPlan> kept;
  {
    se::FftPlanner scoped;
    kept = scoped.plan_fft_forward(8);
  }
  auto x = signal(8);
  EXPECT_TRUE(kept->process(x));
}

TEST(FftPlanner, ProcessesWholeChunksAndRefusesPartialOnes) {
  se::FftPlanner planner;
  auto plan = planner.plan_fft_forward(7);
  auto two = signal(7);
  auto second = signal(7);
  for (auto& v : second) v *= 2.0f;
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(plan->process(two));
  const auto e1 = naive_dft(signal(7), false);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_NEAR(two[k].real(), e1[k].real(), 1e-3f);
    // The second chunk is twice the first; by linearity its spectrum doubles too, which shows that
    // each chunk is transformed separately.
    EXPECT_NEAR(two[7 + k].real(), 2.0f * e1[k].real(), 1e-3f);
  }
  auto odd = signal(10);
  const auto before = odd;
  EXPECT_FALSE(plan->process(odd));
  // Ten values are one chunk of 7 and 3 left over. The refusal must come before any chunk is
  // transformed, or the first 7 would have changed.
  EXPECT_EQ(odd, before);
  auto empty_plan = planner.plan_fft_forward(0);
  std::vector<cf> none;
  EXPECT_TRUE(empty_plan->process(none));
}
