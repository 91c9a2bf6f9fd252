#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.hpp"

namespace dovra {

// One text field of a voice upload's multipart body. Its value stands in the body unchanged:
// nothing is escaped or searched for the boundary.
struct MultipartField {
    std::string name;
    std::string value;
    // Written as a "Content-Type" line of the part when present.
    std::optional<std::string> contentType;

    bool operator==(const MultipartField&) const = default;
};

// "DovraAudio" and the 32 lower-case hex digits of a fresh random UUID: 42 characters. One per
// call, kept for that call's resend.
std::string newMultipartBoundary();

// "multipart/form-data; boundary=" and the boundary.
std::string multipartContentType(const std::string& boundary);

// The body of a voice upload: the fields in the order given, then the audio as the file
// "recording.m4a" of type audio/mp4, then the closing delimiter. Every line ends with CR LF.
Bytes multipartVoiceBody(const std::string& boundary, const std::vector<MultipartField>& fields,
                         const Bytes& audio);

}  // namespace dovra
