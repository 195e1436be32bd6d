/*
 * Records a tenth of a second (1600 mono samples at 16000 Hz) through PulseAudio and checks only
 * that the read succeeds, not what the samples hold.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

TEST(PulseSmoke, NullSinkMonitorDeliversAudio) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  int error = 0;
  // When unset, null selects the default source.
  const char* source = std::getenv("VELLACOR_TEST_SOURCE");
  pa_simple* s = pa_simple_new(nullptr, "vellacor-smoke", PA_STREAM_RECORD, source, "smoke", &spec, nullptr,
                               nullptr, &error);
  ASSERT_NE(s, nullptr) << pa_strerror(error);
  std::vector<float> buf(1600);
  EXPECT_EQ(pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &error), 0) << pa_strerror(error);
  pa_simple_free(s);
}
