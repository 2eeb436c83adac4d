// The image's root thread: the one the kernel's start-up creates from the
// firmware's ConfigTable (its start routine), read from the image itself so
// that it is found whatever the firmware calls it ("Main",
// "MainComunicador"), on both back ends.
#pragma once

#include <string>

#include "board.h"

namespace tesmar::cli {

// The root thread's start routine by its name in the source, as
// Engine::hang_thread takes it; empty when the image has no ConfigTable or
// its start routine has no name.
std::string root_thread_entry(sim::Board &board);

}  // namespace tesmar::cli
