#pragma once
// The 280 x 36 recording overlay panel: where it sits on the monitor under
// the cursor for the `overlay_position` setting.
#include <optional>

#include "desktop/app.hpp"

namespace vellacor::overlay {

inline constexpr double kOverlayWidth = 280, kOverlayHeight = 36, kOverlayTopMargin = 46, kOverlayBottomMargin = 15;
inline constexpr const char* kRecordingOverlayLabel = "recording_overlay";

std::optional<desktop::LogicalPosition> recording_overlay_position(const desktop::App& app);
void update_recording_overlay_position(const desktop::App& app);

}  // namespace vellacor::overlay
