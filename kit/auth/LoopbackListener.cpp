/*
 * Serves HTTP on a loopback port until one request settles the outcome, using a single thread that
 * runs the asio context. start posts the bind to that thread and waits for the port; each
 * connection is then read piece by piece and judged by the Reader, which asks for more, drops,
 * refuses or accepts. The caller blocks in waitForOutcome until an accepted request, the timer, a
 * failure or stop settles the outcome, and the first of these wins. The two ASIO macros configure
 * the library's headers and so must precede them.
 */
#define ASIO_STANDALONE
#define ASIO_NO_DEPRECATED
#include "auth/LoopbackListener.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "auth/AuthError.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/OneShot.hpp"

namespace dovra {
namespace {

using asio::ip::tcp;

// Sockets must not leak into the processes the program starts (the browser opener).
template <typename Socket>
void closeOnExec(Socket& socket) {
    const int fd = socket.native_handle();
    // The current flags are read first so that setting FD_CLOEXEC keeps the others.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One accepted socket with its input: piece is the target of the current receive, buffer gathers
// all bytes so far. The pending handlers share ownership, so it lives as long as an operation uses
// it.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::vector<char> piece;
    std::string buffer;
};

// Ends a connection once its answer (if any) is out. Bytes already received but not read are
// taken first, so closing does not reset the connection and cut the answer off.
void closeConnection(Connection& connection) {
    asio::error_code ignored;
    if (std::size_t waiting = connection.socket.available(ignored); waiting > 0 && !ignored) {
        std::vector<char> discard(waiting);
        // Non-blocking, so this read cannot stall the one thread that serves all connections.
        connection.socket.non_blocking(true, ignored);
        connection.socket.read_some(asio::buffer(discard), ignored);
    }
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection.socket.close(ignored);
}

}  // namespace

LoopbackListener::Verdict LoopbackListener::Verdict::accepting(std::string value) {
    return Verdict{Kind::accept, std::move(value), nullptr};
}

// The kind is still accept, so the browser gets the page as usual and the error then goes to
// whoever waits for the outcome.
LoopbackListener::Verdict LoopbackListener::Verdict::failing(std::exception_ptr error) {
    return Verdict{Kind::accept, {}, std::move(error)};
}

// Every member but the two OneShots is touched only on the listener's own thread, so they
// need no lock.
struct LoopbackListener::Impl {
    Impl(Settings s, std::string state, std::string_view pageText, Reader r,
         std::shared_ptr<const Clock> c)
        : io(std::make_shared<asio::io_context>(1)),
          work(asio::make_work_guard(*io)),
          acceptor(*io),
          settings(std::move(s)),
          expectedState(std::move(state)),
          page(std::make_shared<const std::string>(pageAnswer(pageText))),
          refused(std::make_shared<const std::string>(refusal())),
          reader(r),
          clock(std::move(c)) {}

    std::exception_ptr failure() const {
        return std::make_exception_ptr(
            AuthError::withKey(settings.failureCode, settings.failureKey));
    }

    // The first outcome wins; ending also cancels a pending start and closes the listener.
    void finish(std::exception_ptr error, std::string value = {}) {
        // A non-null error decides which way the outcome is settled; value is then ignored.
        const bool first = error ? outcome.setException(error) : outcome.set(std::move(value));
        ready.setException(std::make_exception_ptr(CancellationError()));
        // finish also runs on the caller's threads through stop and the destructor, so the close
        // is posted to the thread that owns the acceptor.
        if (first) asio::post(*io, [this] { closeAcceptor(); });
    }

    // Closing completes a pending async_accept with operation_aborted, which ends the accept
    // chain.
    void closeAcceptor() {
        asio::error_code ignored;
        acceptor.close(ignored);
    }

    void listen() {
        // The listener may have been stopped before this posted call got its turn; then no port is
        // bound at all.
        if (outcome.isReady()) {
            ready.setException(std::make_exception_ptr(CancellationError()));
            return;
        }
        asio::error_code error;
        // Port 0 lets the system pick a free port, and the loopback address keeps the listener off
        // the network interfaces. The chosen port is read back below.
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        std::uint16_t port = 0;
        if (!error) port = acceptor.local_endpoint(error).port();
        if (error || port == 0) {
            // Set before finish, which would otherwise put its CancellationError into ready first
            // and hide the real failure from start.
            ready.setException(failure());
            finish(failure());
            return;
        }
        accept();
        ready.set(port);
    }

    void accept() {
        acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
            // A connection may have completed just before the acceptor was closed, with its
            // handler still queued; then error is unset and only is_open tells.
            if (!acceptor.is_open() || error == asio::error::operation_aborted) return;
            // The peer gave up before its connection was taken. That concerns this one connection,
            // so listening goes on.
            if (error == asio::error::connection_aborted) {
                accept();
                return;
            }
            if (error) {
                finish(failure());
                return;
            }
            closeOnExec(socket);
            auto connection = std::make_shared<Connection>(std::move(socket));
            // The outcome can be settled while the close is still queued. Such a late connection
            // gets no answer, and no further accept is started.
            if (outcome.isReady()) {
                closeConnection(*connection);
                return;
            }
            read(connection);
            // Accepting continues while this connection is being read, so a client that connects
            // and sends nothing does not hold up the real redirect.
            accept();
        });
    }

    void read(const std::shared_ptr<Connection>& connection) {
        connection->piece.resize(settings.pieceSize);
        connection->socket.async_read_some(
            asio::buffer(connection->piece),
            [this, connection](const asio::error_code& error, std::size_t count) {
                // The peer stopped sending (or the receive failed) before the request was
                // complete: no answer.
                if (error) {
                    closeConnection(*connection);
                    return;
                }
                connection->buffer.append(connection->piece.data(), count);
                Verdict verdict;
                try {
                    // The reader gets everything received so far, from the first byte, each time,
                    // so it can judge a request that arrives in several pieces.
                    verdict = reader(connection->buffer, expectedState);
                } catch (...) {
                    log::info("loopback: a request could not be read: {}", log::currentFailure());
                    // An exception from the reader costs only this connection; it must not leave
                    // the handler, or it would escape io->run() and end the program.
                    verdict.kind = Verdict::Kind::drop;
                }
                switch (verdict.kind) {
                    case Verdict::Kind::readMore:
                        read(connection);
                        return;
                    case Verdict::Kind::drop:
                        closeConnection(*connection);
                        return;
                    case Verdict::Kind::refuse:
                        // Without an ending the outcome stays open, so a refused request does not
                        // end the wait.
                        send(connection, refused, std::nullopt);
                        return;
                    case Verdict::Kind::accept:
                        send(connection, page, std::move(verdict));
                        return;
                }
            });
    }

    // Sends one complete answer, then ends the connection; an accepted request's outcome is
    // set once the page is on its way.
    void send(const std::shared_ptr<Connection>& connection,
              const std::shared_ptr<const std::string>& answer, std::optional<Verdict> ending) {
        // The handler holds connection and answer because async_write does not copy the buffer;
        // both must outlive the write.
        asio::async_write(connection->socket, asio::buffer(*answer),
                          [this, connection, answer, ending = std::move(ending)](
                              const asio::error_code&, std::size_t) mutable {
                              closeConnection(*connection);
                              // Set after the close, because the woken caller may destroy the
                              // listener at once and would cut off a page still being sent. A
                              // failed write is ignored: the code has already been judged.
                              if (ending) finish(ending->error, std::move(ending->value));
                          });
    }

    // Declared ahead of work and acceptor, which are built from it and are destroyed before this
    // reference is released.
    std::shared_ptr<asio::io_context> io;
    // Keeps run() from returning while nothing is pending, as between construction and start.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    tcp::acceptor acceptor;
    const Settings settings;
    const std::string expectedState;
    const std::shared_ptr<const std::string> page;
    const std::shared_ptr<const std::string> refused;
    const Reader reader;
    const std::shared_ptr<const Clock> clock;
    OneShot<std::uint16_t> ready;
    OneShot<std::string> outcome;
    std::thread thread;
};

LoopbackListener::LoopbackListener(Settings settings, std::string expectedState,
                                   std::string_view pageText, Reader reader,
                                   std::shared_ptr<const Clock> clock)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(expectedState), pageText, reader,
                                   std::move(clock))) {
    // Refused here rather than at start: a system out of sockets cannot make a listener.
    impl_->acceptor.open(tcp::v4());
    closeOnExec(impl_->acceptor);
    // The thread starts last, since a throw from open while it was running would destroy a
    // joinable std::thread and terminate the program.
    impl_->thread = std::thread([io = impl_->io] { io->run(); });
}

// finish releases any waiter first, then the context is stopped. The join must come before Impl is
// freed, since the handlers hold it as a plain pointer.
LoopbackListener::~LoopbackListener() {
    impl_->finish(std::make_exception_ptr(CancellationError()));
    impl_->work.reset();
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t LoopbackListener::start(std::stop_token stop) {
    Impl* impl = impl_.get();
    asio::post(*impl->io, [impl] { impl->listen(); });
    try {
        return impl->ready.get(stop);
    } catch (const CancellationError&) {
        // A CancellationError can also come from finish, when the listener was ended elsewhere.
        // Only a request on this token needs to stop the listener here.
        if (stop.stop_requested()) this->stop();
        throw;
    }
}

std::string LoopbackListener::waitForOutcome(double timeoutSeconds, std::stop_token stop) {
    Impl* impl = impl_.get();
    // A redirect may arrive before this call; its result is returned without scheduling a timer.
    if (auto done = impl->outcome.tryGet()) return *done;
    auto timeout = std::make_exception_ptr(
        AuthError::withKey(impl->settings.timeoutCode, impl->settings.timeoutKey));
    // The timer outlives nothing: it signals the outcome and posts the close only while the
    // listener's context is still there.
    TimerHandle timer = impl->clock->schedule(
        durationFromSeconds(timeoutSeconds), [outcome = impl->outcome, ready = impl->ready,
                                              weakIO = std::weak_ptr(impl->io), impl, timeout] {
            // Whoever sets the outcome first wins, so a timer that fires just after an accepted
            // request does nothing.
            if (!outcome.setException(timeout)) return;
            ready.setException(std::make_exception_ptr(CancellationError()));
            if (auto io = weakIO.lock()) asio::post(*io, [impl] { impl->closeAcceptor(); });
        });
    // Cancels the timer on return and on throw alike, so it does not stay scheduled after the wait
    // is over.
    struct CancelTimer {
        TimerHandle& timer;
        ~CancelTimer() { timer.cancel(); }
    } cancelTimer{timer};
    try {
        return impl->outcome.get(stop);
    } catch (const CancellationError&) {
        if (stop.stop_requested()) this->stop();
        throw;
    }
}

void LoopbackListener::stop() { impl_->finish(std::make_exception_ptr(CancellationError())); }

std::string LoopbackListener::pageAnswer(std::string_view pageText) {
    std::string answer =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "Content-Length: " +
        std::to_string(pageText.size()) + "\r\n\r\n";
    answer += pageText;
    return answer;
}

std::string_view LoopbackListener::refusal() {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace dovra
