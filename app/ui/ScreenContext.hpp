#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dovra {

class AudioOutput;
class CaptureDevice;
class Clock;
class MainQueue;
class PrivateTempDir;
class ThreadPool;
class UserDefaults;
struct SettingsLinks;

// How a screen leaves the program: a web page to the browser, an address to the mail program.
// Each answers whether it could hand the address on. Empty: the desktop's own handlers
// (`openWebPage`, `openMailAddress`); tests hand in recorders.
struct LinkOpener {
    std::function<bool(const std::string& url)> openWebPage;
    std::function<bool(const std::string& address)> openMailAddress;
};

// What every screen runs on, handed down by the windows that host it: the main queue its flows
// resume on, the clock its timers use (a fake one in tests), the pool for blocking work, and
// where its players play (empty: the desktop's sound server). The recordings and settings
// pages also find here the microphone, the private temporary folder, the program's user defaults,
// the maker's links and how to open them; each may be empty where the host has none.
struct ScreenContext {
    using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

    std::shared_ptr<MainQueue> queue;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<ThreadPool> pool;
    OutputFactory audioOutput;
    std::shared_ptr<CaptureDevice> microphone = nullptr;
    std::shared_ptr<const PrivateTempDir> temporaryFolder = nullptr;
    std::shared_ptr<UserDefaults> defaults = nullptr;
    std::shared_ptr<const SettingsLinks> links = nullptr;
    LinkOpener opener = {};
};

}  // namespace dovra
