#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Bytes.hpp"
#include "service/ProgressEvent.hpp"

namespace dovra {

// The real answer carried by a progress stream's result line.
struct StreamResult {
    std::int64_t status = 0;
    Bytes body;  // the result's body object, encoded as compact JSON

    bool operator==(const StreamResult&) const = default;
};

// Cuts a newline-delimited JSON progress stream into lines, hands the progress lines to the
// event callback as they complete and keeps the result line. One parser serves one answer.
// Errors are APIError status 0: "response_too_large" for an overlong line,
// "voice_stream_invalid" for a bad result line, "voice_stream_incomplete" from finish() when
// no result line came.
class ProgressStreamParser {
public:
    // A line may hold this many bytes before its LF.
    static constexpr std::size_t kMaxLineBytes = 1'056'768;
    // Only this many usable progress lines count; later ones are skipped.
    static constexpr int kMaxProgressLines = 64;
    // A progress line longer than this (as received) is skipped, unless it carries live text...
    static constexpr std::size_t kMaxPlainLineBytes = 1024;
    // ...in which case it may be this long.
    static constexpr std::size_t kMaxLiveLineBytes = 262'144;

    // Consumes `chunk`; complete lines are parsed at once. Once a result line has been read,
    // every further byte is ignored.
    void feed(std::string_view chunk, const ProgressHandler& onEvent);
    // The result: the one already read, else the last line without its LF if that is one.
    StreamResult finish(const ProgressHandler& onEvent);
    // One line, without its LF, exactly as received.
    void parseLine(std::string_view line, const ProgressHandler& onEvent);

    const std::optional<StreamResult>& result() const { return result_; }

private:
    std::string buffer_;
    int progressLines_ = 0;
    std::optional<StreamResult> result_;
};

}  // namespace dovra
