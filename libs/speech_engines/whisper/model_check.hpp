#pragma once
// whisper.cpp's loader trusts the sizes, counts, types and names in a model
// file: a damaged or hostile file makes it read out of bounds, overflow
// int arithmetic or stop the process on an assertion. This check walks the
// whole file first (headers only, data is skipped) and refuses anything that
// whisper.cpp would not load safely and completely.
#include <expected>
#include <filesystem>
#include <string>

namespace vellacor::speech_engines {

// Nothing, or what is wrong with the file.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path);

}  // namespace vellacor::speech_engines
