/*
 * Checks the error renderings, the model-file rules and the release notice. The error cases run
 * from a table through one loop, the file tests work on real files in a temporary directory that
 * the fixture makes anew for each test, and the notice test reads back what a log capture
 * recorded.
 */
#include "speech_engines/common/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.hpp"

namespace se = vellacor::speech_engines;
namespace fs = std::filesystem;

TEST(EngineError, RendersEachVariant) {
  struct Case {
    se::EngineError error;
    se::EngineError::Kind kind;
    std::string display;
    std::string debug;
    std::optional<std::string> cause;
  };
  // The path with inner quotes tests escaping: debug() must put a backslash before each of them,
  // while display() must leave them as they are.
  const Case cases[] = {
      {se::EngineError::ort({2, "Load model from /m/x.onnx failed"}), se::EngineError::Kind::Ort,
       "ORT error: Load model from /m/x.onnx failed", R"(Ort({ code: 2, message: "Load model from /m/x.onnx failed" }))",
       "Load model from /m/x.onnx failed"},
      {se::EngineError::shape("incompatible shape [2, 3] for 5 values"), se::EngineError::Kind::Shape,
       "Tensor shape error: incompatible shape [2, 3] for 5 values",
       R"(Shape("incompatible shape [2, 3] for 5 values"))", "incompatible shape [2, 3] for 5 values"},
      {se::EngineError::model_not_found("/m/\"q\".onnx"), se::EngineError::Kind::ModelNotFound,
       "Model file not found: /m/\"q\".onnx", R"(ModelNotFound("/m/\"q\".onnx"))", std::nullopt},
      {se::EngineError::model_not_loaded(), se::EngineError::Kind::ModelNotLoaded, "Model not loaded",
       "ModelNotLoaded", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vellacor-model-files-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind, for instance after a
    // crash.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(ModelFiles, ExistsWhenMetadataIsReadable) {
  touch("model.onnx");
  fs::create_directory(dir_ / "folder.onnx");
  // The target gone.onnx is never created, so the link exists but leads nowhere.
  fs::create_symlink(dir_ / "gone.onnx", dir_ / "dangling.onnx");
  EXPECT_TRUE(se::model_file_exists(dir_ / "model.onnx"));
  EXPECT_TRUE(se::model_file_exists(dir_ / "folder.onnx"));
  EXPECT_FALSE(se::model_file_exists(dir_ / "missing.onnx"));
  EXPECT_FALSE(se::model_file_exists(dir_ / "dangling.onnx"));
  // A regular file stands where a directory is needed; the lookup must answer false and not throw.
  EXPECT_FALSE(se::model_file_exists(dir_ / "model.onnx" / "below"));
}

TEST_F(ModelFiles, PrefersTheQuantisedVariantUntilItIsDeleted) {
  touch("model.int8.onnx");
  touch("model.onnx");
  EXPECT_EQ(se::prefer_existing(dir_, {"model.int8.onnx", "model.onnx"}), dir_ / "model.int8.onnx");
  // With the first name gone, the search moves on to the second, which still exists.
  fs::remove(dir_ / "model.int8.onnx");
  EXPECT_EQ(se::prefer_existing(dir_, {"model.int8.onnx", "model.onnx"}), dir_ / "model.onnx");
  fs::remove(dir_ / "model.onnx");
  // Neither: the plain name, for the engine's "not found" error.
  EXPECT_EQ(se::prefer_existing(dir_, {"model.int8.onnx", "model.onnx"}), dir_ / "model.onnx");
}

TEST(DropNotice, LogsOnceWhenTheOwnerIsReleased) {
  // Declared before the inner scope so that it is still recording when the notices are destroyed.
  vellacor::log::Capture capture;
  {
    se::DropNotice notice(se::engine_log_target("gigaam"), "Dropping GigaAMModel");
    // Destroyed first, being declared last, and it writes the line; `notice` follows but was
    // disarmed by the move. A single record therefore shows both that the message survives a move
    // and that it is not repeated.
    se::DropNotice moved(std::move(notice));
    // Neither construction nor the move may log anything.
    EXPECT_EQ(capture.count(vellacor::log::Level::debug, "Dropping GigaAMModel"), 0u);
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vellacor::log::Level::debug);
  EXPECT_EQ(records[0].target, "vellacor_speech_engines::engines::gigaam");
  EXPECT_EQ(records[0].message, "Dropping GigaAMModel");
}
