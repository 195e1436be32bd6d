#pragma once
// Durations as the timing logs write them.
#include <chrono>
#include <string>

namespace vellacor::core {

// A decimal number in the largest of s, ms, µs and ns that keeps the integer
// part above zero, then the unit with no space ("1.25s", "312.5ms", "0ns").
// Negative durations count as zero.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace vellacor::core
