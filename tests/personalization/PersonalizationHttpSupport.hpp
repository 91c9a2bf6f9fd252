#pragma once

#include "foundation/Bytes.hpp"
#include "personalization/PersonalizationError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/CallOutcome.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SignedInStandinTest.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace dovra::test {

inline const std::filesystem::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

// How a call ended: as for any service call, or the case name of a PersonalizationError.
inline std::string personalOutcomeOf(const std::function<void()>& call) {
    return outcomeOf(call, [](const std::exception& error) -> std::optional<std::string> {
        if (const auto* personal = dynamic_cast<const PersonalizationError*>(&error))
            return std::string(toString(personal->kind()));
        return std::nullopt;
    });
}

inline Bytes fileBytes(const std::filesystem::path& file) {
    const std::string text = ScratchFolder::read(file);
    return Bytes(text.begin(), text.end());
}

// The PCM of a 16-bit WAV file: the bytes of its "data" chunk.
inline Bytes wavPCM(const Bytes& wav) {
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::size_t size = wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 |
                                 static_cast<std::size_t>(wav[at + 7]) << 24;
        if (std::memcmp(wav.data() + at, "data", 4) == 0) {
            const std::size_t end = std::min(wav.size(), at + 8 + size);
            return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         wav.begin() + static_cast<std::ptrdiff_t>(end));
        }
        at += 8 + size + (size % 2);
    }
    throw std::runtime_error("no data chunk");
}

// Runs a command of the test's own tools; throws when it fails.
inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// `input` (any audio) as a dictation is kept: AAC in MPEG-4, 16 kHz mono, as the recorder
// writes it.
inline Bytes asDictation(const std::filesystem::path& input, ScratchFolder& scratch,
                         const std::string& name) {
    const auto output = scratch / (name + ".m4a");
    run("ffmpeg -nostdin -y -i " + input.string() + " -ac 1 -ar 16000 -c:a aac -b:a 32k " +
        output.string());
    return fileBytes(output);
}

// A synthetic voice saying `text`, as a 16 kHz WAV file.
inline std::filesystem::path syntheticVoice(const std::string& text, ScratchFolder& scratch,
                                            const std::string& name) {
    const auto raw = scratch / (name + "-raw.wav");
    const auto output = scratch / (name + ".wav");
    run("espeak-ng -w " + raw.string() + " '" + text + "'");
    run("sox " + raw.string() + " -r 16000 -c 1 -b 16 " + output.string());
    return output;
}

// The program's transport and client against a stand-in of its own, signed in as "token".
class PersonalizationHttpTest : public SignedInStandinTest {
protected:
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
};

}  // namespace dovra::test
