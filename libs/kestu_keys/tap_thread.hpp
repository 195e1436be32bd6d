#pragma once
// The listener thread on its own X connection: XInput2 raw key and button
// events for watching, synchronous passive key grabs for swallowing.
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "kestu_keys/listener.hpp"

namespace vellacor::kestu_keys::detail {

// Sends nothing on `started` once it listens, an error text when it cannot.
void run_tap_thread(std::shared_ptr<TapControl> control, TapState state,
                    std::shared_ptr<RegisteredHotkeys> registered,
                    core::Sender<std::optional<std::string>> started);

}  // namespace vellacor::kestu_keys::detail
