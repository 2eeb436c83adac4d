#include "web_front_end.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "web_assets.h"

namespace tesmar::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUpdateEvery = std::chrono::milliseconds(50);   // 20 updates a second
constexpr size_t kMaxRepliesQueued = 64;
constexpr size_t kMaxCommandsQueued = 256;
constexpr size_t kMaxCommandBytes = 1024;
// civetweb gives each connection a worker thread for as long as it lasts,
// a WebSocket for its whole life: pages are limited, and enough workers are
// left for the page's files and for connections that say nothing (each
// holds a worker until the request time-out).
constexpr int kMaxPages = 8;
constexpr int kWorkers = 32;
constexpr const char *kRequestTimeoutMs = "5000";
constexpr const char kUpdatePrefix[] = "{\"type\":\"update\"";
// Debian's xterm.js: the modules of node-xterm (libjs-xterm's own xterm.js
// in Debian 12 is only a CommonJS stub that a browser cannot load).
constexpr const char *kXtermDir = "/usr/share/nodejs/xterm/lib";

std::string random_token() {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0) throw std::runtime_error("web: no random numbers for the access token");
        got += static_cast<size_t>(n);
    }
    return to_hex(std::string(reinterpret_cast<char *>(raw), sizeof raw));
}

// Compares in time that depends only on the lengths, not on where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string token_of(const mg_connection *conn) {
    const mg_request_info *info = mg_get_request_info(conn);
    if (!info || !info->query_string) return {};
    char value[128];
    int n = mg_get_var(info->query_string, std::strlen(info->query_string), "token", value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// One script from xterm.js's CommonJS modules: each module wrapped in a
// function, a small require() that resolves relative names, and the
// Terminal class left on window. Empty when the modules are missing.
std::string xterm_bundle(const std::string &dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::path(dir) / "public" / "Terminal.js", ec)) return {};
    std::string out = "(function () {\nvar defs = {};\n";
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = fs::relative(it->path(), dir, ec).string();
        if (!it->is_regular_file() || name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
        if (name.find(".test.") != std::string::npos || name.rfind("addons/", 0) == 0 || name == "xterm.js") continue;
        std::string source = read_file(it->path().string());
        // Drop the source-map comment: the maps are not served.
        if (size_t at = source.rfind("//# sourceMappingURL="); at != std::string::npos) source.erase(at);
        out += "defs[" + json_string(name.substr(0, name.size() - 3)) + "] = function (module, exports, require) {\n" +
               source + "\n};\n";
    }
    out += R"(var cache = {};
function resolve(from, path) {
  var parts = from.split('/'); parts.pop();
  path.split('/').forEach(function (p) { if (p === '..') parts.pop(); else if (p !== '.') parts.push(p); });
  return parts.join('/');
}
function load(name) {
  if (cache[name]) return cache[name].exports;
  if (!defs[name]) throw new Error('xterm.js module missing: ' + name);
  var m = cache[name] = { exports: {} };
  defs[name].call(m.exports, m, m.exports, function (p) { return load(resolve(name, p)); });
  return m.exports;
}
window.Terminal = load('public/Terminal').Terminal;
})();
)";
    return out;
}

struct Client {
    uint64_t id;
    mg_connection *conn;
    std::mutex write;                 // held while writing; the close handler waits for it
    std::string fragments;            // a text message arriving in fragments, until its last one
    bool in_message = false;
    bool too_long = false;
    std::deque<std::string> replies;  // answers to its commands, in order
    std::string update;               // the newest update not sent yet (older ones are dropped)
    std::string hello;
    bool wants_hello = true;          // the board thread builds it
    bool closed = false;
    uint64_t dropped_updates = 0;
};

// What a client sends on a WebSocket: every frame must be masked (RFC 6455,
// 5.1), which civetweb neither checks nor tells its callbacks.
class ClientFrames {
public:
    // How many of these bytes may pass on; fewer than `n` when an unmasked
    // frame begins (the rest must not reach the server).
    size_t feed(const char *data, size_t n) {
        for (size_t i = 0; i < n;) {
            switch (state_) {
            case kRequest:   // the opening request's head, up to its blank line
                head_ += data[i++];
                if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
                    state_ = head_.rfind("GET /ws", 0) == 0 ? kHeader : kOther;
                    head_.clear();
                } else if (head_.size() > 16384) {
                    state_ = kOther;
                }
                break;
            case kOther:     // not a WebSocket: civetweb judges it
                return n;
            case kHeader: {
                head_ += data[i++];
                const auto b = [this](size_t k) { return static_cast<uint8_t>(head_[k]); };
                if (head_.size() == 2 && !(b(1) & 0x80)) return i - 1;
                if (head_.size() < 2) break;
                const unsigned len7 = b(1) & 0x7F;
                const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
                if (head_.size() < need) break;
                payload_ = len7;
                if (len7 >= 126) {
                    payload_ = 0;
                    for (size_t k = 2; k < need - 4; ++k) payload_ = payload_ << 8 | b(k);
                }
                head_.clear();
                state_ = payload_ ? kPayload : kHeader;
                break;
            }
            case kPayload: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_, n - i));
                i += take;
                payload_ -= take;
                if (payload_ == 0) state_ = kHeader;
                break;
            }
            }
        }
        return n;
    }

private:
    enum { kRequest, kOther, kHeader, kPayload } state_ = kRequest;
    std::string head_;
    uint64_t payload_ = 0;
};

// The server's own listener: it relays each connection, byte for byte, to
// civetweb on 127.0.0.1 (where civetweb listens on a port of its own
// choosing). Debian's civetweb is built without IPv6, so this is also what
// makes `--web [::1]:PORT` work; and it closes a WebSocket whose client
// sends an unmasked frame, with status 1002, before the frame reaches
// civetweb.
class Relay {
public:
    static constexpr size_t kConnections = 64;
    static constexpr size_t kBuffer = 64 * 1024;   // per direction; reading waits while it is full

    Relay(const std::string &host, int port) {
        const bool v6 = host.find(':') != std::string::npos;
        const std::string shown = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        sockaddr_storage storage{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto *a4 = reinterpret_cast<sockaddr_in *>(&storage);
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        bool parsed = v6 ? inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1
                         : inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
        if (!parsed) throw std::runtime_error("web: cannot listen on " + shown + ": not an IP address");
        if (v6) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(static_cast<uint16_t>(port));
        } else {
            a4->sin_family = AF_INET;
            a4->sin_port = htons(static_cast<uint16_t>(port));
        }
        listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        if (listen_ >= 0) setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&storage), len) != 0 || ::listen(listen_, 64) != 0) {
            std::string why = std::strerror(errno);
            if (listen_ >= 0) ::close(listen_);
            throw std::runtime_error("web: cannot listen on " + shown + ": " + why);
        }
        getsockname(listen_, reinterpret_cast<sockaddr *>(&storage), &len);
        port_ = ntohs(v6 ? a6->sin6_port : a4->sin_port);
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("web: no pipe for the relay");
    }
    ~Relay() {
        if (thread_.joinable()) {
            char b = 0;
            ssize_t n = ::write(stop_[1], &b, 1);
            (void)n;
            thread_.join();
        }
        for (Pair &p : pairs_) close_pair(p);
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    int port() const { return port_; }
    void start(int target_port) {
        target_ = target_port;
        thread_ = std::thread([this] { loop(); });
    }

private:
    struct Pair {
        int fd[2];             // 0: the client, 1: civetweb
        std::string out[2];    // bytes waiting to be written to fd[i]
        bool eof[2] = {false, false};
        bool done = false;
        ClientFrames frames;       // what the client sends, checked
        bool refused = false;      // an unmasked frame: closing with 1002
        bool half_closed = false;  // the client's end passed on to civetweb
    };
    static void close_pair(Pair &p) {
        for (int fd : p.fd)
            if (fd >= 0) ::close(fd);
        p.fd[0] = p.fd[1] = -1;
    }
    int connect_target() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        if (fd >= 0) ::close(fd);
        return -1;
    }
    void loop() {
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, static_cast<short>(pairs_.size() < kConnections ? POLLIN : 0), 0}};
            for (Pair &p : pairs_)
                for (int i = 0; i < 2; ++i) {
                    short ev = 0;
                    if (!p.eof[i] && p.out[1 - i].size() < kBuffer) ev |= POLLIN;
                    if (!p.out[i].empty()) ev |= POLLOUT;
                    // A side that has ended and has nothing to write is not
                    // watched: a closed socket would report its hang-up at once.
                    fds.push_back({p.eof[i] && p.out[i].empty() ? -1 : p.fd[i], ev, 0});
                }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            size_t k = 2;
            for (Pair &p : pairs_)
                for (int i = 0; i < 2; ++i, ++k) {
                    const short re = fds[k].revents;
                    if (re & (POLLIN | POLLHUP | POLLERR)) {
                        char buf[16384];
                        ssize_t n = ::recv(p.fd[i], buf, sizeof buf, 0);
                        if (n > 0 && p.refused) {
                            // Nothing more passes once the close is on its way.
                        } else if (n > 0) {
                            size_t pass = i == 0 ? p.frames.feed(buf, static_cast<size_t>(n)) : static_cast<size_t>(n);
                            p.out[1 - i].append(buf, pass);
                            if (pass < static_cast<size_t>(n)) {
                                p.refused = true;
                                if (p.fd[1] >= 0) ::shutdown(p.fd[1], SHUT_RDWR);
                                p.eof[1] = true;
                                p.out[1].clear();
                                p.out[0] = std::string("\x88\x02\x03\xEA", 4);   // close, 1002 protocol error
                            }
                        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                            p.eof[i] = true;
                        }
                    }
                    if ((re & POLLOUT) && !p.out[i].empty()) {
                        ssize_t n = ::send(p.fd[i], p.out[i].data(), p.out[i].size(), MSG_NOSIGNAL);
                        if (n > 0) p.out[i].erase(0, static_cast<size_t>(n));
                        else if (n < 0 && errno != EAGAIN && errno != EINTR) p.done = true;
                    }
                }
            // A client that has said all it will still gets its answer: civetweb
            // hears the end, answers and closes. Once civetweb has closed (its
            // time-outs bound every connection) the client is closed too, as
            // soon as its bytes are through.
            for (Pair &p : pairs_) {
                if (p.eof[0] && p.out[1].empty() && !p.half_closed) {
                    ::shutdown(p.fd[1], SHUT_WR);
                    p.half_closed = true;
                }
                if (p.eof[1] && p.out[0].empty()) p.done = true;
            }
            for (Pair &p : pairs_)
                if (p.done) close_pair(p);
            pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [](const Pair &p) { return p.fd[0] < 0; }), pairs_.end());
            if (fds[1].revents & POLLIN) {
                for (int fd; pairs_.size() < kConnections && (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    int to = connect_target();
                    if (to < 0) {
                        ::close(fd);
                        continue;
                    }
                    Pair p;
                    p.fd[0] = fd;
                    p.fd[1] = to;
                    pairs_.push_back(std::move(p));
                }
            }
        }
    }

    int listen_ = -1, port_ = 0, target_ = 0;
    int stop_[2] = {-1, -1};
    std::vector<Pair> pairs_;
    std::thread thread_;
};

class Server : public FrontEnd {
public:
    Server(const std::string &host, int port) : token_(random_token()) {
        xterm_js_ = xterm_bundle(kXtermDir);
        xterm_css_ = read_file(std::string(kXtermDir) + "/xterm.css");

        relay_ = std::make_unique<Relay>(host, port);   // binds now: a port in use is said at once
        mg_init_library(0);
        std::string listen = "127.0.0.1:0";   // reached through the relay
        const std::string workers = std::to_string(kWorkers);
        const char *options[] = {"listening_ports", listen.c_str(),
                                 "num_threads", workers.c_str(),
                                 "enable_websocket_ping_pong", "yes",
                                 "websocket_timeout_ms", "3600000",
                                 "request_timeout_ms", kRequestTimeoutMs,
                                 nullptr};
        mg_callbacks callbacks{};
        callbacks.log_message = [](const mg_connection *, const char *message) {
            if (last_error().empty()) last_error() = message;   // the first says why
            return 1;
        };
        last_error().clear();
        ctx_ = mg_start(&callbacks, this, options);
        if (!ctx_) {
            std::string why = last_error();
            throw std::runtime_error("web: cannot listen on " + listen + (why.empty() ? "" : ": " + why));
        }
        mg_server_port ports[4];
        int n = mg_get_server_ports(ctx_, 4, ports);
        relay_->start(n > 0 ? ports[0].port : 0);
        port_ = relay_->port();
        host_ = host;
        mg_set_request_handler(ctx_, "/", &Server::on_http, this);
        mg_set_websocket_handler(ctx_, "/ws", &Server::on_ws_connect, &Server::on_ws_ready, &Server::on_ws_data,
                                 &Server::on_ws_close, this);
    }

    void serve(sim::Board &board, BoardView::Setup setup) override {
        auto view = std::make_unique<BoardView>(board, std::move(setup));
        board_view_ = view.get();
        start_serving(std::move(view));
    }

    void serve(sim::Network &network, NetworkView::Setup setup) override {
        auto view = std::make_unique<NetworkView>(network, std::move(setup));
        network_view_ = view.get();
        network_page_ = true;
        start_serving(std::move(view));
    }

    ~Server() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
        relay_.reset();
        mg_stop(ctx_);
        mg_exit_library();
    }

    std::string address() const override {
        std::string h = host_ == "0.0.0.0" || host_ == "::" ? "127.0.0.1" : host_;
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        return "http://" + h + ":" + std::to_string(port_) + "/?token=" + token_;
    }

    // Applies the page's commands, hands out hellos, builds an update when one is due.
    void exchange() {
        std::deque<std::pair<uint64_t, std::string>> commands;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands.swap(commands_);
        }
        for (auto &[client, line] : commands) {
            std::string error = view_->apply(line);
            ++commands_taken_;
            if (!error.empty()) ++commands_refused_;
            std::string reply = "{\"type\":\"reply\",\"command\":" + json_string(line) +
                                ",\"ok\":" + (error.empty() ? "true" : "false") +
                                ",\"error\":" + json_string(error) + "}";
            post_reply(client, std::move(reply));
        }
        realtime_ = view_->realtime();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string hello;
            for (auto &[id, c] : clients_) {
                if (!c->wants_hello) continue;
                if (hello.empty()) hello = view_->hello_json();
                c->hello = hello;
                c->wants_hello = false;
                wake_.notify_all();
            }
        }
        auto now = Clock::now();
        if (now - last_update_ >= kUpdateEvery) {
            double wall = std::chrono::duration<double>(now - last_update_).count();
            double board_s = view_->board_seconds();
            double speed = wall > 0 ? (board_s - last_board_s_) / wall : 0;
            last_update_ = now;
            last_board_s_ = board_s;
            std::string update = view_->update_json(speed);
            ++updates_built_;
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &[id, c] : clients_) {
                if (c->wants_hello) continue;   // its hello comes first
                if (!c->update.empty()) ++c->dropped_updates;
                c->update = update;
            }
            wake_.notify_all();
        }
    }

    sim::Cycles between_slices(sim::Cycles proposed) override {
        exchange();
        return board_view_->allowed(proposed);
    }

    uint64_t between_network_slices(uint64_t proposed_ns) override {
        exchange();
        return network_view_->allowed_ns(proposed_ns);
    }

    bool realtime() const override { return realtime_; }
    bool paused() const override { return view_ && view_->paused(); }

    std::string summary() const override {
        double wall = std::chrono::duration<double>(Clock::now() - started_).count();
        char line[256];
        std::snprintf(line, sizeof line,
                      "web: %llu updates built (%.1f a second), %llu sent; %llu commands, %llu refused; %llu requests refused\n",
                      static_cast<unsigned long long>(updates_built_), wall > 0 ? static_cast<double>(updates_built_) / wall : 0.0,
                      static_cast<unsigned long long>(updates_sent_.load()), static_cast<unsigned long long>(commands_taken_),
                      static_cast<unsigned long long>(commands_refused_), static_cast<unsigned long long>(refused_.load()));
        return line;
    }

private:
    void start_serving(std::unique_ptr<PageView> view) {
        view_ = std::move(view);
        realtime_ = view_->realtime();
        last_update_ = Clock::now();
        last_board_s_ = view_->board_seconds();
        started_ = Clock::now();
        sender_ = std::thread([this] { send_loop(); });
    }

    static std::string &last_error() {
        static std::string error;
        return error;
    }

    void post_reply(uint64_t client, std::string reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return;
        if (it->second->replies.size() < kMaxRepliesQueued) it->second->replies.push_back(std::move(reply));
        wake_.notify_all();
    }

    void send_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            if (stopping_) return;
            // Take what is due, then write without holding the lock, so a
            // slow page holds up only itself.
            std::vector<std::pair<std::shared_ptr<Client>, std::vector<std::string>>> work;
            for (auto &[id, c] : clients_) {
                std::vector<std::string> out;
                if (!c->hello.empty()) out.push_back(std::move(c->hello)), c->hello.clear();
                while (!c->replies.empty()) out.push_back(std::move(c->replies.front())), c->replies.pop_front();
                if (!c->update.empty()) out.push_back(std::move(c->update)), c->update.clear();
                if (!out.empty()) work.emplace_back(c, std::move(out));
            }
            lock.unlock();
            for (auto &[c, messages] : work) {
                std::lock_guard<std::mutex> write(c->write);
                if (c->closed) continue;
                for (const std::string &m : messages) {
                    if (mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_TEXT, m.data(), m.size()) <= 0) break;
                    if (m.rfind(kUpdatePrefix, 0) == 0) ++updates_sent_;
                }
            }
            lock.lock();
        }
    }

    // ---- HTTP: the page and its scripts
    static int on_http(mg_connection *conn, void *self_ptr) {
        auto *self = static_cast<Server *>(self_ptr);
        const mg_request_info *info = mg_get_request_info(conn);
        if (!same_secret(token_of(conn), self->token_)) {
            ++self->refused_;
            const char text[] = "403 Forbidden: this address needs the access token that tesmar-sim printed at start\n";
            mg_printf(conn,
                      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                      "Connection: close\r\n\r\n%s",
                      sizeof text - 1, text);
            return 403;
        }
        std::string uri = info->local_uri ? info->local_uri : "";
        std::string body, type;
        if (uri == "/" || uri == "/index.html") {
            // The board's page, or the network's (which the run serves).
            body = asset(self->network_page_ ? "network.html" : "index.html");
            for (size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, self->token_);
            type = "text/html; charset=utf-8";
        } else if (uri == "/app.js" || uri == "/network.js" || uri == "/shared.js") {
            body = asset(uri.substr(1));
            type = "text/javascript; charset=utf-8";
        } else if (uri == "/style.css") {
            body = asset("style.css");
            type = "text/css; charset=utf-8";
        } else if (uri == "/xterm.js" && !self->xterm_js_.empty()) {
            body = self->xterm_js_;
            type = "text/javascript; charset=utf-8";
        } else if (uri == "/xterm.css" && !self->xterm_css_.empty()) {
            body = self->xterm_css_;
            type = "text/css; charset=utf-8";
        } else {
            const char text[] = "404 Not Found\n";
            mg_printf(conn, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
                      sizeof text - 1, text);
            return 404;
        }
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                  "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Content-Security-Policy: default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'\r\n\r\n",
                  type.c_str(), body.size());
        mg_write(conn, body.data(), body.size());
        return 200;
    }

    // ---- WebSocket: commands in, updates out
    bool own_origin(const mg_connection *conn) const {
        const char *origin = mg_get_header(conn, "Origin");
        const char *host = mg_get_header(conn, "Host");
        if (!origin || !host) return false;
        std::string p = ":" + std::to_string(port_);
        std::string h = host;
        bool known = h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p ||
                     (!host_.empty() && h == (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + p);
        if (host_ == "0.0.0.0" || host_ == "::") known = h.size() > p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0;
        return known && std::string(origin) == "http://" + h;
    }

    // A refused WebSocket gets an HTTP answer (civetweb would only close it).
    static int refuse_ws(const mg_connection *conn, const char *text) {
        mg_printf(const_cast<mg_connection *>(conn),
                  "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n\r\n%s\n",
                  std::strlen(text) + 1, text);
        return 1;
    }

    static int on_ws_connect(const mg_connection *conn, void *self_ptr) {
        auto *self = static_cast<Server *>(self_ptr);
        if (!same_secret(token_of(conn), self->token_) || !self->own_origin(conn)) {
            ++self->refused_;
            return refuse_ws(conn, "403 Forbidden: the page needs the access token and its own origin");
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->pages_ >= kMaxPages) {
            ++self->refused_;
            return refuse_ws(conn, "403 Forbidden: too many pages open (close one)");
        }
        ++self->pages_;
        // Marks the connection as one that counts (on_ws_close gives it back).
        mg_set_user_connection_data(conn, reinterpret_cast<void *>(uintptr_t{0}));
        self->page_conns_.insert(conn);
        return 0;
    }

    static void on_ws_ready(mg_connection *conn, void *self_ptr) {
        auto *self = static_cast<Server *>(self_ptr);
        auto c = std::make_shared<Client>();
        std::lock_guard<std::mutex> lock(self->mutex_);
        c->id = self->next_client_++;
        c->conn = conn;
        mg_set_user_connection_data(conn, reinterpret_cast<void *>(static_cast<uintptr_t>(c->id)));
        self->clients_[c->id] = c;
        self->wake_.notify_all();
    }

    static int on_ws_data(mg_connection *conn, int bits, char *data, size_t length, void *self_ptr) {
        auto *self = static_cast<Server *>(self_ptr);
        const int opcode = bits & 0x0F;
        const bool last = (bits & 0x80) != 0;
        auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mg_get_user_connection_data(conn)));
        std::shared_ptr<Client> client;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto it = self->clients_.find(id);
            if (it != self->clients_.end()) client = it->second;
        }
        if (!client) return 0;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
            // The close is answered with a close carrying the same status (RFC 6455, 5.5.1).
            std::lock_guard<std::mutex> write(client->write);
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data, std::min<size_t>(length, 2));
            client->closed = true;
            return 0;
        }
        // Text messages may come in fragments: a first frame, continuations,
        // the last with FIN. Anything else breaks the protocol.
        std::string line;
        {
            std::lock_guard<std::mutex> write(client->write);
            if (opcode == MG_WEBSOCKET_OPCODE_TEXT && !client->in_message) {
                client->in_message = true;
                client->fragments.clear();
                client->too_long = false;
            } else if (opcode != MG_WEBSOCKET_OPCODE_CONTINUATION || !client->in_message) {
                if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;   // civetweb answers pings
                const char protocol_error[2] = {'\x03', '\xEA'};   // 1002
                mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, protocol_error, 2);
                client->closed = true;
                return 0;
            }
            if (client->fragments.size() + length > kMaxCommandBytes) client->too_long = true;
            else client->fragments.append(data, length);
            if (!last) return 1;
            client->in_message = false;
            line.swap(client->fragments);
            length = client->too_long ? kMaxCommandBytes + 1 : line.size();
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (line == "ping") return 1;
        if (length > kMaxCommandBytes || self->commands_.size() >= kMaxCommandsQueued) {
            auto it = self->clients_.find(id);
            if (it != self->clients_.end() && it->second->replies.size() < kMaxRepliesQueued)
                it->second->replies.push_back("{\"type\":\"reply\",\"ok\":false,\"command\":\"\",\"error\":" +
                                              json_string(length > kMaxCommandBytes ? "command too long" : "too many commands at once") + "}");
            self->wake_.notify_all();
            return 1;
        }
        self->commands_.emplace_back(id, std::move(line));
        return 1;
    }

    static void on_ws_close(const mg_connection *conn, void *self_ptr) {
        auto *self = static_cast<Server *>(self_ptr);
        auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mg_get_user_connection_data(conn)));
        std::shared_ptr<Client> c;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->page_conns_.erase(conn)) --self->pages_;
            auto it = self->clients_.find(id);
            if (it == self->clients_.end()) return;
            c = it->second;
            self->clients_.erase(it);
        }
        std::lock_guard<std::mutex> write(c->write);
        c->closed = true;
    }

    std::unique_ptr<PageView> view_;          // set by serve(): the board's or the network's
    BoardView *board_view_ = nullptr;
    NetworkView *network_view_ = nullptr;
    std::atomic<bool> network_page_{false};   // "/" is the network's page
    std::string token_;
    std::string host_;
    int port_ = 0;
    std::string xterm_js_, xterm_css_;
    mg_context *ctx_ = nullptr;
    std::unique_ptr<Relay> relay_;   // the listener; its connections relayed to civetweb
    bool realtime_ = true;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<uint64_t, std::shared_ptr<Client>> clients_;
    int pages_ = 0;                                 // WebSockets accepted and not closed yet
    std::set<const mg_connection *> page_conns_;
    uint64_t next_client_ = 1;
    std::deque<std::pair<uint64_t, std::string>> commands_;
    std::thread sender_;

    Clock::time_point last_update_, started_;
    double last_board_s_ = 0;
    uint64_t updates_built_ = 0, commands_taken_ = 0, commands_refused_ = 0;
    std::atomic<uint64_t> updates_sent_{0}, refused_{0};
};

}  // namespace

bool web_view_available() { return true; }

std::unique_ptr<FrontEnd> open_front_end(const std::string &host, int port) {
    return std::make_unique<Server>(host, port);
}

}  // namespace tesmar::web
