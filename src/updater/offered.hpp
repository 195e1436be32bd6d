#pragma once
// Whether this build looks for updates at all: only when it names an update
// host (or a test points it at a server). Without one nothing is checked and
// no update control is shown.
#include "desktop/app.hpp"

namespace vellacor::updater {

struct UpdateService {
  bool offered = false;
};

inline bool update_service_offered(const desktop::App& app) {
  auto service = app.try_state<UpdateService>();
  return service && service->offered;
}

}  // namespace vellacor::updater
