#pragma once
// The default window icon, drawn when the program is built: 32 x 32 pixels,
// 8-bit RGBA, rows top to bottom (the pixels of icons/32x32.png).
#include <cstdint>
#include <span>

namespace vellacor::tray {

inline constexpr int kWindowIconSize = 32;
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace vellacor::tray
