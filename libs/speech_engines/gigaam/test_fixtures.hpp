#pragma once
// Fixtures of the GigaAM tests: the generated models and reference tensors.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "speech_engines/common/test_data.hpp"

namespace vellacor::speech_engines::gigaam_testing {

inline const std::filesystem::path kDir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "gigaam_engine";

using test_data::read_f32;

}  // namespace vellacor::speech_engines::gigaam_testing
