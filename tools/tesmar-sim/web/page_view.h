// What the web server serves: the view of one board (board_view.h) or of a
// power-line network (network_view.h). The server (web_front_end.cpp) calls
// these on the run's own thread, between run slices, and nowhere else.
#pragma once

#include <string>

namespace tesmar::web {

class PageView {
public:
    virtual ~PageView() = default;
    // Applies one command line; an empty string when done, else why it was
    // refused (nothing changed then).
    virtual std::string apply(const std::string &line) = 0;
    // What a page that has just connected needs.
    virtual std::string hello_json() const = 0;
    // Everything that changed since the last update, as one JSON object;
    // `speed` is board seconds per wall second over the last interval.
    virtual std::string update_json(double speed) = 0;
    // Board time now, in seconds (the speed's measure).
    virtual double board_seconds() const = 0;
    virtual bool realtime() const = 0;
    virtual bool paused() const = 0;
};

}  // namespace tesmar::web
