#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/CaptureDevice.hpp"

namespace dovra::test {

// What the fake input plays: the value (-1...1) of a channel at a time since the input began.
// Time runs on across captures and format changes, as a microphone's would.
using Signal = std::function<float(double seconds, int channel)>;

// An input for tests. Each started capture has its own thread, as a real one does, and
// delivers tap buffers only when the test asks (play), as fast as they can be handled.
class FakeCaptureDevice final : public CaptureDevice {
public:
    explicit FakeCaptureDevice(PcmFormat format, Signal signal = {});
    ~FakeCaptureDevice() override;

    std::unique_ptr<CaptureStream> open() override;
    std::optional<PcmFormat> inputFormat() override;
    MicrophoneAuthorization authorization() override;
    bool requestAccess(std::stop_token stop) override;

    void setSignal(Signal signal);
    // Without an input, open() throws noInput.
    void setAvailable(bool available);
    // Captures fail to start.
    void setStartFails(bool fails);
    // `grant` is what asking the user answers.
    void setAuthorization(MicrophoneAuthorization authorization, bool grant = false);
    int accessRequests() const;

    // Delivers `buffers` tap buffers through the running capture and waits until it has
    // handled them. Answers how many were delivered (0 when no capture runs).
    std::size_t play(std::size_t buffers);
    // Whole buffers covering `seconds` of input time.
    std::size_t playSeconds(double seconds);

    // The input changes to `format` (or goes away and comes back in it): the running capture
    // stops and reports configurationChanged; later captures open in `format`.
    void changeInput(PcmFormat format);
    // The running capture fails and reports deviceLost.
    void loseInput();

    double playedSeconds() const;
    // Captures opened / started so far, and the most that ran at once.
    int opens() const;
    int starts() const;
    int mostRunningAtOnce() const;
    int runningNow() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace dovra::test
