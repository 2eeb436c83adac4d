// The page's own files (page/), compiled into tesmar-sim.
#pragma once

#include <string>

namespace tesmar::web {

// The file's bytes; empty for a name that is not one of them.
std::string asset(const std::string &name);

}  // namespace tesmar::web
