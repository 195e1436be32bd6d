#pragma once
// The icon of every window that sets none of its own.
#include <cstdint>
#include <span>

#include "desktop/types.hpp"

namespace vellacor::desktop::gtk {

// `rgba`: width x height pixels, 8 bits per channel, rows top to bottom.
// Call on the GTK thread, before the windows are created.
Result set_default_window_icon(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace vellacor::desktop::gtk
