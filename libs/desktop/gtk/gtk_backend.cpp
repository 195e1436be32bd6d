#include "desktop/backend.hpp"

namespace vellacor::desktop {

// The GTK/WebKitGTK backend arrives with the real windows; until then the
// application runs on the headless backend.
std::unique_ptr<Backend> make_gtk_backend(std::string* error) {
  if (error) *error = "the GTK backend is not built yet";
  return nullptr;
}

}  // namespace vellacor::desktop
