#include "StandinServer.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <httplib.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "ConnectionSocket.hpp"
#include "ControlInterface.hpp"
#include "HoldGate.hpp"
#include "MultipartForm.hpp"
#include "RequestLog.hpp"
#include "ScriptBook.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinState.hpp"
#include "foundation/Ascii.hpp"
#include "foundation/Log.hpp"

namespace dovra::standin {
namespace {

// Connections are served one per thread; held answers keep theirs busy, so leave room.
constexpr std::size_t kServingThreads = 64;
// An idle kept-alive connection delays a stop by up to this long.
constexpr time_t kKeepAliveSeconds = 2;

// Test-only upload sink, served with the control interface on.
constexpr const char* kSinkPath = "/_standin/sink";

// Headers the HTTP library adds to a request for its own handlers; the client never sent them.
constexpr const char* kLibraryHeaders[] = {"remote_addr", "remote_port", "local_addr",
                                           "local_port"};

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

StandinRequest convert(const httplib::Request& from) {
    StandinRequest request;
    request.method = from.method;
    request.path = from.path;
    request.target = from.target;
    if (auto mark = from.target.find('?'); mark != std::string::npos) {
        request.query = from.target.substr(mark + 1);
    }
    request.params.insert(from.params.begin(), from.params.end());
    for (const auto& [name, value] : from.headers) {
        std::string lower = asciiLowercased(name);
        if (std::find(std::begin(kLibraryHeaders), std::end(kLibraryHeaders), lower) !=
            std::end(kLibraryHeaders)) {
            continue;
        }
        auto [place, inserted] = request.headers.emplace(lower, value);
        if (!inserted) {
            place->second += ", " + value;
        }
    }
    request.body = from.body;
    request.remoteAddress = from.remote_addr;
    request.remotePort = from.remote_port;
    request.localPort = from.local_port;
    return request;
}

void write(const StandinResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [name, value] : from.headers) {
        to.set_header(name, value);
    }
    if (!from.body.empty() || !from.contentType.empty()) {
        to.set_content(from.body, from.contentType);
    }
}

struct Route {
    std::string method;
    std::vector<std::string> segments;
    StandinHandler handler;

    bool matchesPath(const std::vector<std::string>& path,
                     std::map<std::string, std::string>& params) const {
        if (path.size() != segments.size()) {
            return false;
        }
        std::map<std::string, std::string> found;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const std::string& pattern = segments[i];
            if (pattern.size() > 2 && pattern.front() == '{' && pattern.back() == '}') {
                if (path[i].empty()) {
                    return false;
                }
                found[pattern.substr(1, pattern.size() - 2)] = path[i];
            } else if (pattern != path[i]) {
                return false;
            }
        }
        params = std::move(found);
        return true;
    }

    bool matchesMethod(const std::string& requestMethod) const {
        return method == requestMethod || (requestMethod == "HEAD" && method == "GET");
    }
};

// The exchange the calling thread is serving: when the server saw its request's first byte,
// and its entry in the request log once recorded.
struct Exchange {
    std::chrono::steady_clock::time_point firstByteAt;
    std::optional<std::uint64_t> logged;
    bool cut = false;  // its answer never goes out whole
};
thread_local Exchange exchangeHere;

// Waits up to `seconds` for the next request of a kept-alive connection (or its end).
bool requestArrives(socket_t sock, time_t seconds) {
    pollfd entry{sock, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(seconds * 1000));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// The library's server, with a stop that closes no descriptor another thread may still use.
// The library's own stop closes the listening socket while its listening thread may be
// accepting on it, and the library closes each connection where a stop cannot coordinate with
// it. Here the listening socket is only shut down by the stop and closed once listening is
// over, and each connection is served and closed through the connection table.
class ServingHttp final : public httplib::Server {
public:
    ~ServingHttp() override {
        closeListener(stoppedListener_);
        closeListener(svr_sock_.exchange(INVALID_SOCKET));  // never served nor stopped
    }

    // Listens until stopListening(); returns once every connection has ended.
    void serve() {
        listen_after_bind();
        std::lock_guard lock(listenerMutex_);
        // Listening ended either by stopListening(), which left the socket to close here, or by
        // a failed accept, after which the library closed it itself: forget it either way.
        svr_sock_ = INVALID_SOCKET;
        closeListener(std::exchange(stoppedListener_, INVALID_SOCKET));
    }

    // From any thread: accepting ends at once (before or during serve()).
    void stopListening() {
        std::lock_guard lock(listenerMutex_);
        const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
        if (listener != INVALID_SOCKET) {
            ::shutdown(listener, SHUT_RDWR);  // wakes an accept under way
            stoppedListener_ = listener;
        }
    }

    ConnectionTable connections;
    // Told when a recorded request's answer has gone out; null while nothing is recorded.
    RequestLog* log = nullptr;

private:
    // Serves one accepted connection on this thread, as the library would, but through the
    // connection table, which closes it.
    bool process_and_close_socket(socket_t sock) override {
        const ConnectionTable::Serving serving = connections.serve(sock);
        bool served = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET;
             --left) {
            if (!requestArrives(sock, keep_alive_timeout_sec_)) {
                break;
            }
            exchangeHere = Exchange{std::chrono::steady_clock::now(), std::nullopt};
            bool closed = false;
            // The library offers its socket stream through this helper.
            served = httplib::detail::process_client_socket(
                sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                write_timeout_usec_, [&](httplib::Stream& stream) {
                    return process_request(stream, left == 1, closed, nullptr);
                });
            // The answer has been written out whole: every byte is with the system now.
            if (served && log != nullptr && exchangeHere.logged && !exchangeHere.cut) {
                log->answered(*exchangeHere.logged, std::chrono::steady_clock::now());
            }
            exchangeHere = Exchange{};
            if (!served || closed) {
                break;
            }
        }
        return served;
    }

    static void closeListener(socket_t listener) {
        if (listener != INVALID_SOCKET) {
            ::close(listener);
        }
    }

    std::mutex listenerMutex_;
    socket_t stoppedListener_ = INVALID_SOCKET;  // shut down by stopListening, not yet closed
};

}  // namespace

struct StandinServer::Impl {
    std::shared_ptr<StandinState> state;
    bool controlEnabled;
    ServingHttp http;
    std::vector<Route> routes;
    ScriptBook scripts;
    RequestLog log;
    HoldGate holds;
    std::optional<ControlInterface> control;
    std::string noToken;

    std::atomic<bool> stopRequested{false};

    Impl(std::shared_ptr<StandinState> givenState, bool enabled)
        : state(std::move(givenState)), controlEnabled(enabled) {
        if (controlEnabled) {
            control.emplace(ControlInterface::makeToken(), scripts, log, holds, *state);
            http.log = &log;
        }
        http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
        // Only SO_REUSEADDR: the library's default would let a second listener share the port.
        http.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http.set_tcp_nodelay(true);
        http.set_keep_alive_timeout(kKeepAliveSeconds);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            serve(request, response);
        };
        if (controlEnabled) {
            http.Post(
                kSinkPath,
                [this](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader) { sink(request, response, reader); });
        }
        http.Get(".*", handler);
        http.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
            serve(withWholeBody(request, reader), response);
        });
        http.Put(".*", handler);
        http.Patch(".*", handler);
        http.Delete(".*", handler);
        http.Options(".*", handler);
    }

    // The library would consume a multipart body itself; it is read part by part and re-formed
    // here, so routes and the request log see every part in the order sent. A body the library
    // cannot read as multipart arrives empty.
    static httplib::Request withWholeBody(const httplib::Request& from,
                                          const httplib::ContentReader& reader) {
        httplib::Request request = from;
        if (!from.is_multipart_form_data()) {
            reader([&](const char* data, std::size_t length) {
                request.body.append(data, length);
                return true;
            });
            return request;
        }
        std::vector<MultipartPart> parts;
        auto present = [](const std::string& text) {
            return text.empty() ? std::nullopt : std::optional<std::string>(text);
        };
        const bool read = reader(
            [&](const httplib::MultipartFormData& header) {
                parts.push_back({header.name, present(header.filename),
                                 present(header.content_type), std::string()});
                return true;
            },
            [&](const char* data, std::size_t length) {
                if (!parts.empty()) parts.back().body.append(data, length);
                return true;
            });
        try {
            const std::string boundary = multipartBoundary(from.get_header_value("Content-Type"));
            if (read) request.body = formMultipartBody(boundary, parts);
        } catch (const std::invalid_argument&) {
            // Passed on as it came; the route refuses what it cannot read.
            log::debug("stand-in: multipart body not re-encoded: {}", log::currentFailure());
        }
        return request;
    }

    void serve(const httplib::Request& from, httplib::Response& to) {
        StandinResponse response;
        try {
            StandinRequest request = convert(from);
            if (request.path.starts_with(ControlInterface::kPathPrefix)) {
                if (control) {
                    control->handle(request, response);
                } else {
                    response.setError(404, "not_found",
                                      "no route for " + request.method + " " + request.path);
                }
                write(response, to);
                return;
            }

            std::optional<ScriptedAnswer> script;
            HoldGate::Ticket ticket;
            if (control) {
                script = scripts.take(request.method, request.path);
                if (script && script->hold) {
                    ticket = holds.enter(request.path);
                }
                exchangeHere.logged = log.record(request, exchangeHere.firstByteAt);
            }
            if (script && script->serve) {
                route(request, response);
                if (!awaitScript(*script, ticket, request)) return;
                write(response, to);
                return;
            }
            if (script) {
                answer(*script, ticket, request, to);
                return;
            }
            route(request, response);
        } catch (const std::exception& error) {
            log::error("stand-in: {} {} failed: {}", from.method, from.path, log::currentFailure());
            response = StandinResponse();
            response.setError(500, "internal", error.what());
        }
        write(response, to);
    }

    void route(StandinRequest& request, StandinResponse& response) {
        auto path = splitPath(request.path);
        bool pathKnown = false;
        for (const auto& candidate : routes) {
            std::map<std::string, std::string> params;
            if (!candidate.matchesPath(path, params)) {
                continue;
            }
            pathKnown = true;
            if (candidate.matchesMethod(request.method)) {
                request.pathParams = std::move(params);
                candidate.handler(request, response);
                return;
            }
        }
        if (pathKnown) {
            response.setError(405, "method_not_allowed",
                              request.method + " is not served on " + request.path);
        } else {
            response.setError(404, "not_found",
                              "no route for " + request.method + " " + request.path);
        }
    }

    static void cut(const StandinRequest& request) {
        exchangeHere.cut = true;
        if (auto socket = ConnectionSocket::current()) {
            socket->cut();
        } else {
            std::cerr << "dovra-standin: no connection to cut for " << request.method << " "
                      << request.path << "\n";
        }
    }

    // Waits on a hold of the request's path; false when it did not end by a release.
    bool holdUntilReleased(const HoldGate::Ticket& ticket) {
        auto socket = ConnectionSocket::current();
        std::function<bool()> clientGone;
        if (socket) {
            clientGone = [&socket] { return socket->peerHasLeft(); };
        }
        return holds.wait(ticket, clientGone) == HoldGate::Outcome::Released;
    }

    // Each chunk goes out as its own piece of a chunked body, as soon as its delay or hold
    // has passed, so a client sees the earlier ones while the later ones wait.
    void answerInChunks(const ScriptedAnswer& script, const StandinRequest& request,
                        httplib::Response& to) {
        auto chunks = std::make_shared<const std::vector<ScriptedAnswer::Chunk>>(script.chunks);
        auto next = std::make_shared<std::size_t>(0);
        to.set_chunked_content_provider(
            script.contentType, [this, chunks, next, cutAtEnd = script.cut, request](
                                    std::size_t, httplib::DataSink& sink) {
                if (*next == chunks->size()) {
                    if (cutAtEnd) {
                        cut(request);
                        return false;
                    }
                    sink.done();
                    return true;
                }
                const auto& chunk = (*chunks)[(*next)++];
                if (chunk.delay.count() > 0 && !holds.pause(chunk.delay)) {
                    cut(request);
                    return false;
                }
                if (chunk.hold && !holdUntilReleased(holds.enter(request.path))) {
                    cut(request);
                    return false;
                }
                // An empty piece would end the chunked body; there is nothing to send anyway.
                return chunk.data.empty() || sink.write(chunk.data.data(), chunk.data.size());
            });
    }

    // The body again and again until a write fails: the client left or the server stops.
    static void answerEndlessly(const ScriptedAnswer& script, httplib::Response& to) {
        auto piece = std::make_shared<const std::string>(
            script.body.empty() ? std::string(8192, ' ') : script.body);
        to.set_chunked_content_provider(
            script.contentType.empty() ? "application/octet-stream" : script.contentType,
            [piece](std::size_t, httplib::DataSink& sink) {
                return sink.write(piece->data(), piece->size());
            });
    }

    // POST /_standin/sink: takes the first piece of the body, then stops reading until the
    // hold on its path is released, so a client's upload stalls in the middle. Answers
    // {"received": bytes} once the whole body arrived; cut when the client left or the server
    // stops first.
    void sink(const httplib::Request& from, httplib::Response& to,
              const httplib::ContentReader& reader) {
        StandinRequest request = convert(from);
        std::size_t received = 0;
        bool held = false;
        bool released = true;
        reader([&](const char*, std::size_t length) {
            received += length;
            if (!held) {
                held = true;
                released = holdUntilReleased(holds.enter(request.path));
            }
            return released;
        });
        if (!released) {
            cut(request);
            return;
        }
        StandinResponse response;
        response.setJson(200, {{"received", received}});
        write(response, to);
    }

    // The delay and hold of a script whose answer comes from the built-in handling; false
    // when the connection was cut instead.
    bool awaitScript(const ScriptedAnswer& script, const HoldGate::Ticket& ticket,
                     const StandinRequest& request) {
        if ((script.delay.count() > 0 && !holds.pause(script.delay)) ||
            (script.hold && !holdUntilReleased(ticket)) || script.cut) {
            cut(request);
            return false;
        }
        return true;
    }

    void answer(const ScriptedAnswer& script, const HoldGate::Ticket& ticket,
                const StandinRequest& request, httplib::Response& to) {
        if (script.cut) exchangeHere.cut = true;  // also when part of the body goes out
        if (script.delay.count() > 0 && !holds.pause(script.delay)) {
            cut(request);
            return;
        }
        if (script.hold && !holdUntilReleased(ticket)) {
            cut(request);
            return;
        }
        if (script.cut && script.body.empty() && script.chunks.empty()) {
            cut(request);
            return;
        }

        to.status = script.status;
        for (const auto& [name, value] : script.headers) {
            to.set_header(name, value);
        }
        if (!script.chunks.empty()) {
            answerInChunks(script, request, to);
            return;
        }
        if (script.endless) {
            answerEndlessly(script, to);
            return;
        }
        if (script.body.empty()) {
            return;
        }
        // A content provider sends the bytes exactly as scripted (never compressed) and can stop
        // partway, which ends the connection in the middle of the body.
        auto body = std::make_shared<const std::string>(script.body);
        std::size_t sendUpTo = script.cut ? body->size() / 2 : body->size();
        to.set_content_provider(
            body->size(), script.contentType,
            [body, sendUpTo](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= sendUpTo) {
                    return false;
                }
                std::size_t count = std::min(length, sendUpTo - offset);
                return sink.write(body->data() + offset, count);
            });
    }
};

StandinServer::StandinServer(std::shared_ptr<StandinState> state, bool controlEnabled)
    : impl_(std::make_unique<Impl>(std::move(state), controlEnabled)) {}

StandinServer::~StandinServer() = default;

void StandinServer::addRoute(const std::string& method, const std::string& pathPattern,
                             StandinHandler handler) {
    if (pathPattern.empty() || pathPattern.front() != '/') {
        throw std::invalid_argument("a route's path must start with /: " + pathPattern);
    }
    impl_->routes.push_back(Route{method, splitPath(pathPattern), std::move(handler)});
}

int StandinServer::bind(const std::string& address, int port) {
    if (port == 0) {
        int bound = impl_->http.bind_to_any_port(address);
        if (bound <= 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        return bound;
    }
    if (!impl_->http.bind_to_port(address, port)) {
        throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port));
    }
    return port;
}

void StandinServer::run() {
    if (!impl_->stopRequested) {
        impl_->http.serve();
    }
}

void StandinServer::stop() {
    impl_->stopRequested = true;
    impl_->holds.shutdown();
    impl_->log.shutdown();
    impl_->http.stopListening();
    impl_->http.connections.endReadingOnAll();
}

const std::string& StandinServer::controlToken() const {
    return impl_->control ? impl_->control->token() : impl_->noToken;
}

StandinState& StandinServer::state() const { return *impl_->state; }

HoldGate& StandinServer::holds() const { return impl_->holds; }

}  // namespace dovra::standin
