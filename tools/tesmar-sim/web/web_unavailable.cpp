// The build without an HTTP/WebSocket library (the 32-bit MIPS test build):
// --web says so.
#include <stdexcept>

#include "web_front_end.h"

namespace tesmar::web {

bool web_view_available() { return false; }

std::unique_ptr<FrontEnd> open_front_end(const std::string &, int) {
    throw std::runtime_error("--web: the web view is not available in this build (it was built without civetweb)");
}

}  // namespace tesmar::web
