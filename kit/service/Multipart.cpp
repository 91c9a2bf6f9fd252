/*
 * Builds the body and the content type of a multipart voice upload. Both functions must be given
 * the same boundary, because the receiver splits the body at the one the content type names.
 */
#include "service/Multipart.hpp"

#include <algorithm>

#include "foundation/Uuid.hpp"

namespace dovra {

std::string newMultipartBoundary() {
    std::string hex = newUuidLowercase();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "DovraAudio" + hex;
}

std::string multipartContentType(const std::string& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

Bytes multipartVoiceBody(const std::string& boundary, const std::vector<MultipartField>& fields,
                         const Bytes& audio) {
    // A delimiter line has two hyphens more than the boundary itself; the closing one in `tail`
    // has two after it as well.
    const std::string delimiter = "--" + boundary + "\r\n";
    // The text before the audio is one string, converted once; audio and the close follow.
    std::string head;
    for (const MultipartField& field : fields) {
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n";
        if (field.contentType) head += "Content-Type: " + *field.contentType + "\r\n";
        head += "\r\n";
        head += field.value;
        head += "\r\n";
    }
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"audio\"; filename=\"recording.m4a\"\r\n";
    head += "Content-Type: audio/mp4\r\n\r\n";
    // The audio brings no line end of its own, so the leading CR LF puts the closing delimiter on
    // a new line.
    const std::string tail = "\r\n--" + boundary + "--\r\n";

    Bytes body;
    body.reserve(head.size() + audio.size() + tail.size());
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), audio.begin(), audio.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

}  // namespace dovra
