/*
 * Turns the chunks of a newline-delimited JSON answer into progress events and one final result.
 * feed() cuts the lines, holding an unfinished one in `buffer_` until a later chunk completes it,
 * and parseLine() sorts them: progress lines go to the handler, a result line sets `result_`.
 * finish() belongs after the last chunk, as it also parses a line left without its LF and throws
 * when there is still no result.
 */
#include "service/ProgressStreamParser.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/Ascii.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "platform/APIError.hpp"

namespace dovra {
namespace {

// Searched for only in lines that fail to parse, to tell a damaged result line, which is an error,
// from other noise, which is skipped. Parsed lines are judged by their "type" member.
constexpr std::string_view kResultMarker = R"("type":"result")";

// Most lines need no trimming; only ends that are white space or non-ASCII go through the
// Unicode-aware trim.
std::string trimmed(std::string_view text) {
    if (text.empty()) return {};
    auto front = static_cast<unsigned char>(text.front());
    auto back = static_cast<unsigned char>(text.back());
    if (front < 0x80 && back < 0x80 && !isAsciiWhitespace(text.front()) &&
        !isAsciiWhitespace(text.back())) {
        return std::string(text);
    }
    return trimWhitespacesAndNewlines(text);
}

// A JSON number read as an integer, the fraction dropped; booleans are not numbers.
std::optional<std::int64_t> integerValue(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(number > kMax ? kMax : number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    double number = std::trunc(value->get<double>());
    // Casting a double outside the int64 range is undefined, so values from 9.2e18 on, just under
    // 2^63 (about 9.223e18), are clamped first.
    if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

bool isTrue(const Json* value) {
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

void emit(const ProgressHandler& onEvent, ProgressEvent event) {
    if (onEvent) onEvent(event);
}

}  // namespace

void ProgressStreamParser::feed(std::string_view chunk, const ProgressHandler& onEvent) {
    while (!chunk.empty() && !result_) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        std::size_t lineBytes =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data())
                  : chunk.size();
        // Checked before anything is appended, so `buffer_` never grows past the limit even when
        // no LF ever comes.
        if (buffer_.size() + lineBytes > kMaxLineBytes) {
            throw APIError::local("response_too_large");
        }
        if (!found) {
            buffer_.append(chunk);
            return;
        }
        if (buffer_.empty()) {
            parseLine(chunk.substr(0, lineBytes), onEvent);
        } else {
            buffer_.append(chunk.substr(0, lineBytes));
            // The line is moved out and `buffer_` emptied before parsing, so an exception from
            // parseLine() or the handler leaves no old text to be joined to the next line.
            std::string line = std::move(buffer_);
            buffer_.clear();
            parseLine(line, onEvent);
        }
        chunk.remove_prefix(lineBytes + 1);
    }
}

StreamResult ProgressStreamParser::finish(const ProgressHandler& onEvent) {
    if (result_) return *result_;
    if (!buffer_.empty()) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        parseLine(line, onEvent);
        if (result_) return *result_;
    }
    throw APIError::local("voice_stream_incomplete");
}

void ProgressStreamParser::parseLine(std::string_view line, const ProgressHandler& onEvent) {
    std::string storage;
    std::string text = trimmed(validUtf8View(line, storage));
    if (text.empty()) return;

    std::optional<Json> parsed = parseObjectLenient(text);
    if (!parsed) {
        if (text.find(kResultMarker) != std::string::npos) {
            throw APIError::local("voice_stream_invalid");
        }
        return;
    }
    const Json& object = *parsed;
    const Json* type = findMember(object, "type");
    if (type == nullptr || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();

    if (kind == "result") {
        auto status = integerValue(findMember(object, "status"));
        const Json* body = findMember(object, "body");
        if (!status || *status < 100 || *status > 599 || body == nullptr || !body->is_object()) {
            throw APIError::local("voice_stream_invalid");
        }
        result_ = StreamResult{*status, bytesOf(dumpSorted(*body))};
        return;
    }
    if (kind != "progress" || progressLines_ >= kMaxProgressLines) return;

    std::string stage = tolerantField<std::string>(object, "stage").value_or("");
    const Json* live = findMember(object, "live");
    std::optional<std::string> liveText;
    if (live != nullptr && live->is_string()) {
        liveText = live->get<std::string>();
    } else if (live != nullptr && live->is_object()) {
        liveText = tolerantField<std::string>(*live, "text");
    }
    // The size is that of the line as received, before trimming. A line dropped here does not use
    // up one of the counted places, whereas one without a stage does, though it emits nothing.
    if (line.size() > (liveText ? kMaxLiveLineBytes : kMaxPlainLineBytes)) return;
    ++progressLines_;
    if (stage.empty()) return;

    std::int64_t total = integerValue(findMember(object, "total")).value_or(0);
    std::int64_t index = integerValue(findMember(object, "index")).value_or(0);
    // Steps that do not fit together become 0 of 0: index 6 of 5 is reset, while 2 of 5 and 5 of 5
    // are kept.
    if (total < 1 || index < 0 || total < index) {
        total = 0;
        index = 0;
    }
    emit(onEvent, ProgressStage{stage, index, total});
    // `liveText` is set only when `live` is not null, which the dereference below relies on. The
    // raw flag may stand beside `live` or inside it.
    if (stage == "recognized" && liveText) {
        bool raw = isTrue(findMember(object, "liveRaw")) ||
                   (live->is_object() && isTrue(findMember(*live, "liveRaw")));
        emit(onEvent, ProgressLive{std::move(*liveText), raw});
    }
}

}  // namespace dovra
