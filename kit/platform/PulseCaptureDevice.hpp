#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/CaptureDevice.hpp"

namespace dovra {

// Captures through the PulseAudio client API (served by PulseAudio or PipeWire). One
// connection to the server is kept for the device's life, on PulseAudio's own threaded main
// loop, and made again when the server went away. Each capture copies what the server
// delivers into a queue and hands it on from a thread of its own, so nothing of ours runs on
// the server's thread or under its lock.
//
// A capture follows the input it was opened on: when the default input changes, that input
// goes away or changes its format, the capture stops and reports configurationChanged; when
// the capture or the connection fails, deviceLost.
//
// Recording is authorized when the server has an input that is not the monitor of an
// output; there is nobody to ask, so the authorization is never notDetermined.
class PulseCaptureDevice final : public CaptureDevice {
public:
    // `server`: a server address as PulseAudio writes it ("unix:/run/user/1000/pulse/native");
    // empty for the server the environment names. Connects at first use.
    explicit PulseCaptureDevice(std::string server = {});
    ~PulseCaptureDevice() override;
    PulseCaptureDevice(const PulseCaptureDevice&) = delete;
    PulseCaptureDevice& operator=(const PulseCaptureDevice&) = delete;

    std::unique_ptr<CaptureStream> open() override;
    std::optional<PcmFormat> inputFormat() override;
    MicrophoneAuthorization authorization() override;
    bool requestAccess(std::stop_token stop) override;

    struct Connection;

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace dovra
