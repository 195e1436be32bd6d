#include <gtest/gtest.h>
#include <whisper.h>

#include <string>

TEST(WhisperSmoke, LinksAndReportsItsVersion) {
  EXPECT_EQ(std::string(whisper_version()), "1.9.3");
  // A missing model file is refused, not a crash.
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/model.bin", params), nullptr);
}
