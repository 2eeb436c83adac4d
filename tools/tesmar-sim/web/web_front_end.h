// tesmar-sim --web: the board in a browser. An HTTP and WebSocket server
// (civetweb, on its own threads) serves the page and its scripts, and
// carries command lines from the page and JSON updates to it. The board's
// thread calls between_slices() between run slices: only there are the
// page's commands applied and updates built (see board_view.h), so the web
// side never touches the board.
//
// Safety: the server listens on 127.0.0.1 unless told otherwise; every HTTP
// request and WebSocket carries a random token (128 bits from getrandom,
// compared in constant time); a WebSocket whose Origin is not the page's own
// is refused; a page that stops reading loses updates, never stalls the board.
#pragma once

#include <memory>
#include <string>

#include "board_view.h"
#include "network_view.h"

namespace tesmar::web {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // The address to open, token included.
    virtual std::string address() const = 0;
    // Board thread, once, before between_slices(): starts serving the board.
    // Until then the server listens and hands out the page, but a page that
    // connects gets nothing from the board yet.
    virtual void serve(sim::Board &board, BoardView::Setup setup) = 0;
    // Board thread, between slices: applies the page's commands, publishes
    // an update when one is due, and says how far the board may run now.
    virtual sim::Cycles between_slices(sim::Cycles proposed) = 0;
    // The same for a power-line network (--network): serve() it instead of
    // a board, and call between_network_slices() between the network's
    // slices (board time in ns). The page at "/" is then the network's.
    virtual void serve(sim::Network &network, NetworkView::Setup setup) = 0;
    virtual uint64_t between_network_slices(uint64_t proposed_ns) = 0;
    virtual bool realtime() const = 0;
    virtual bool paused() const = 0;
    // Updates sent, their rate, commands taken and refused.
    virtual std::string summary() const = 0;
};

// Opens the server's listening socket, so that a port in use is found
// before a run creates any file; serve() then starts it on the board. Throws
// std::runtime_error naming the problem (port in use, or a build without the
// web view).
std::unique_ptr<FrontEnd> open_front_end(const std::string &host, int port);

// Whether this build has the web view.
bool web_view_available();

}  // namespace tesmar::web
