#include "shell/TerminationSignals.hpp"

#include <QSocketNotifier>

#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace dovra {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, so plain globals.
volatile sig_atomic_t gWriteEnd = -1;

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    const int fd = gWriteEnd;
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

struct TerminationSignals::Impl {
    std::array<int, 2> pipe{-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, kSignals.size()> previous{};
    std::function<void()> onSignal;
};

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : impl_(std::make_unique<Impl>()) {
    assert(gWriteEnd < 0 && "one TerminationSignals at a time");
    impl_->onSignal = std::move(onSignal);
    if (::pipe2(impl_->pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->pipe[0], QSocketNotifier::Read);
    Impl* impl = impl_.get();
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->notifier.get(),
                     [impl] {
                         std::array<char, 64> drain{};
                         while (::read(impl->pipe[0], drain.data(), drain.size()) > 0) {
                         }
                         if (impl->onSignal) {
                             impl->onSignal();
                         }
                     });
    gWriteEnd = impl_->pipe[1];

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], nullptr, &impl_->previous[i]);
        // An interrupt or hang-up ignored by whoever started us (nohup, a background job)
        // stays ignored.
        if (kSignals[i] != SIGTERM && impl_->previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(kSignals[i], &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
    }
    gWriteEnd = -1;
    impl_->notifier.reset();
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
}

}  // namespace dovra
