// dovra-standin: prints the port it listens on (and, with --control, the control token) on
// stdout and serves until SIGTERM, SIGINT or, with --exit-on-stdin-eof, the end of stdin, so a
// parent that dies takes it along. Nothing else goes to stdout; problems go to stderr.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "AccountRoutes.hpp"
#include "BrowserSignInRoutes.hpp"
#include "DeviceStandinRecognizer.hpp"
#include "EchoRoutes.hpp"
#include "GoogleOAuthRoutes.hpp"
#include "HealthRoutes.hpp"
#include "IdentityRoutes.hpp"
#include "MeetingRoutes.hpp"
#include "PersonalizeRoutes.hpp"
#include "PolishRoutes.hpp"
#include "StandinOptions.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "SyncAudioRoutes.hpp"
#include "SyncRoutes.hpp"
#include "UpdateRoutes.hpp"
#include "UsageRoutes.hpp"
#include "VoiceRoutes.hpp"
#include "platform/MoonshineBackend.hpp"

namespace {

using namespace dovra::standin;

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

enum class StopReason { Signal, StdinEnded, ServerEnded };

StopReason waitForStop(int signals, int serverEnded, bool watchStdin) {
    for (;;) {
        pollfd entries[3] = {
            {signals, POLLIN, 0}, {serverEnded, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int result = ::poll(entries, watchStdin ? 3 : 2, -1);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return StopReason::Signal;
        }
        if (entries[0].revents != 0) {
            return StopReason::Signal;
        }
        if (entries[1].revents != 0) {
            return StopReason::ServerEnded;
        }
        if (watchStdin && entries[2].revents != 0) {
            char discard[4096];
            ssize_t count = ::read(STDIN_FILENO, discard, sizeof discard);
            if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
                return StopReason::StdinEnded;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    StandinOptions options;
    try {
        options = StandinOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "dovra-standin: " << error.what() << "\n";
        return 2;
    }

    // Stop signals are taken through a descriptor; block them before any thread starts so
    // every thread inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    int serverEnded = ::eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || serverEnded < 0) {
        std::cerr << "dovra-standin: cannot watch for stop signals\n";
        return 1;
    }

    try {
        auto state =
            options.stateDir ? StandinState::inFolder(*options.stateDir) : StandinState::inMemory();
        if (options.verifyEmailOnSignUp) {
            setVerifyEmailOnSignUp(*state, *options.verifyEmailOnSignUp);
        }
        StandinServer server(state, options.control);
        addHealthRoutes(server);
        addIdentityRoutes(server);
        addBrowserSignInRoutes(server);
        addGoogleOAuthRoutes(server);
        if (options.control) {
            addEchoRoutes(server);
        }
        addUpdateRoutes(server);
        // Uploads are heard by the on-device recognizer unless a test scripted them. Its model
        // loads with the first upload that needs it and is let go once none has for the
        // recognizer's quiet time, so a stand-in that hears speech now and then stays light.
        addVoiceRoutes(server, std::make_shared<DeviceStandinRecognizer>(server.state()));
        addMeetingRoutes(server, &DeviceStandinRecognizer::hearSamples);
        addPolishRoutes(server);
        addAccountRoutes(server);
        addUsageRoutes(server);
        addPersonalizeRoutes(server);
        addSyncRoutes(server);
        addSyncAudioRoutes(server);

        if (options.warmRecognizer) {
            // Before the port is printed: a client that times answers never waits for the load.
            dovra::MoonshineBackend::keepLoaded();
            dovra::MoonshineBackend::settle();
        }
        int port = server.bind(options.bindAddress, options.port);
        std::string lines = std::to_string(port) + "\n";
        if (options.control) {
            lines += "control-token " + server.controlToken() + "\n";
        }
        if (!writeAll(STDOUT_FILENO, lines)) {
            std::cerr << "dovra-standin: cannot write the port to stdout\n";
            return 1;
        }

        std::thread serving([&server, serverEnded] {
            server.run();
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(serverEnded, &one, sizeof one);
        });
        StopReason reason = waitForStop(signals, serverEnded, options.exitOnStdinEof);
        server.stop();
        serving.join();
        if (reason == StopReason::ServerEnded) {
            std::cerr << "dovra-standin: the server stopped serving unexpectedly\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "dovra-standin: " << error.what() << "\n";
        return 1;
    }
}
