#pragma once

// A PulseAudio daemon of our own with a virtual microphone: a null sink "spk" whose monitor
// is remapped to a mono source "virtmic", the default input. What paplay plays into "spk"
// is what the microphone hears, paced in real time. The daemon has its own runtime folder,
// so several can run at once; it is stopped by its pid.
//
// Header-only and free of the test framework: the recorder benchmark uses it too.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dovra::test {

class VirtualMicrophone {
public:
    VirtualMicrophone() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dovra-pulse-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        try {
            run({"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "-L",
                 "module-native-protocol-unix", "-L", "module-null-sink sink_name=spk"});
            std::ifstream pidFile(folder_ / "pulse" / "pid");
            pidFile >> daemon_;
            if (daemon_ <= 0) {
                throw std::runtime_error("the sound server wrote no pid");
            }
            microphoneModule_ = capture({"pactl", "load-module", "module-remap-source",
                                         "master=spk.monitor", "source_name=virtmic", "channels=1",
                                         "master_channel_map=mono", "channel_map=mono"});
            while (!microphoneModule_.empty() && std::isspace(microphoneModule_.back())) {
                microphoneModule_.pop_back();
            }
            run({"pactl", "set-default-source", "virtmic"});
        } catch (...) {
            stop();
            throw;
        }
    }

    ~VirtualMicrophone() { stop(); }

    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // The address a client connects to.
    std::string server() const { return "unix:" + (folder_ / "pulse" / "native").string(); }
    const std::filesystem::path& folder() const { return folder_; }

    // Plays a sound file into the sink the microphone listens to; returns when it has played.
    void play(const std::filesystem::path& file) { run({"paplay", "--device=spk", file.string()}); }

    // Starts playing a sound file into the sink; finished() tells when it has played.
    pid_t startPlaying(const std::filesystem::path& file) {
        return launch({"paplay", "--device=spk", file.string()}, nullptr);
    }

    // Whether a playback has ended; throws when it failed.
    static bool finished(pid_t playback) {
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(playback, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == 0) {
            return false;
        }
        if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("paplay failed");
        }
        return true;
    }

    // Takes the virtual microphone away; the server falls back to the sink's monitor.
    void removeMicrophone() { run({"pactl", "unload-module", microphoneModule_}); }

    // Stops the daemon by its pid and waits until it is gone. Idempotent.
    void stop() {
        if (daemon_ > 0) {
            const int watch = static_cast<int>(::syscall(SYS_pidfd_open, daemon_, 0));
            if (::kill(daemon_, SIGTERM) == 0 && watch >= 0) {
                pollfd gone{watch, POLLIN, 0};
                if (::poll(&gone, 1, 10000) != 1) {
                    ::kill(daemon_, SIGKILL);
                    ::poll(&gone, 1, 10000);
                }
            }
            if (watch >= 0) {
                ::close(watch);
            }
            daemon_ = -1;
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            folder_.clear();
        }
    }

    // Runs a program against this server; throws unless it exits with 0.
    void run(const std::vector<std::string>& arguments) const { spawn(arguments, nullptr); }

    // The same, answering what it wrote.
    std::string capture(const std::vector<std::string>& arguments) const {
        std::string output;
        spawn(arguments, &output);
        return output;
    }

private:
    void spawn(const std::vector<std::string>& arguments, std::string* output) const {
        const pid_t pid = launch(arguments, output);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error(arguments.front() + " failed");
        }
    }

    // Starts a program against this server; with `output`, reads all it writes first.
    pid_t launch(const std::vector<std::string>& arguments, std::string* output) const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (!variable.starts_with("XDG_RUNTIME_DIR=") && !variable.starts_with("HOME=") &&
                !variable.starts_with("PULSE_SERVER=")) {
                environment.push_back(variable);
            }
        }
        environment.push_back("XDG_RUNTIME_DIR=" + folder_.string());
        environment.push_back("HOME=" + folder_.string());
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);

        int pipe[2] = {-1, -1};
        if (output != nullptr && ::pipe2(pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output != nullptr) {
            posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned =
            ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (output != nullptr) {
            ::close(pipe[1]);
            if (spawned == 0) {
                char chunk[512];
                ssize_t got = 0;
                while ((got = ::read(pipe[0], chunk, sizeof chunk)) > 0 ||
                       (got < 0 && errno == EINTR)) {
                    if (got > 0) {
                        output->append(chunk, static_cast<std::size_t>(got));
                    }
                }
            }
            ::close(pipe[0]);
        }
        if (spawned != 0) {
            throw std::runtime_error("cannot run " + arguments.front());
        }
        return pid;
    }

    std::filesystem::path folder_;
    pid_t daemon_ = -1;
    std::string microphoneModule_;
};

}  // namespace dovra::test
