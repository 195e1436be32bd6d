#pragma once
// What the meeting sources share: sample buffers on a bounded channel, the
// stop channel the manager closes, and the start handshake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"

namespace vellacor::managers::meeting {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::managers::meeting";

// Buffers waiting for a slow consumer are bounded to this many.
inline constexpr std::size_t kSampleChannelCapacity = 32;

using SampleBuffer = std::vector<float>;
// No data: the manager stops a source by dropping its sender.
struct StopSignal {};
// The rate of every buffer that follows, or the error text for the user.
using StartResult = std::expected<std::uint32_t, std::string>;

}  // namespace vellacor::managers::meeting
