/*
 * Converts a pending job to and from its JSON record and decides from the request id's own
 * timestamp whether its result can still be fetched. Decoding is strict and throws, leaving it to
 * the caller to decide what happens to a bad record. The resume checks never throw: an id that
 * does not parse simply cannot be resumed.
 */
#include "stores/PendingJob.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovra {

namespace {

// The pieces are views into `text`, which must outlive them. Empty ones vanish, so "v1..5" gives
// two pieces, not three.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
    // from_chars accepts a minus but no plus, so one plus is taken off first; a second one is
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets `error`, and trailing characters as in "12ab" leave `end` short of the text's
    // end; both give no value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Json PendingJob::toJson() const {
    Json json = Json::object();
    // These keys must match the ones fromJson reads. Renaming a required one makes stored records
    // undecodable, and PendingJobStore::list deletes such records.
    json["requestID"] = requestID;
    json["options"] = options.toJson();
    json["sent"] = sent;
    put(json, "createdAt", createdAt);
    putOptional(json, "autoBlocked", autoBlocked);
    putOptional(json, "deviceRequestID", deviceRequestID);
    putOptional(json, "deviceText", deviceText);
    return json;
}

PendingJob PendingJob::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonError(JsonError::Kind::notAnObject, "", "a pending job");
    PendingJob job;
    job.requestID = requireField<std::string>(json, "requestID");
    const Json* options = findMember(json, "options");
    if (options == nullptr || options->is_null()) {
        throw JsonError(JsonError::Kind::missingKey, "options", "required");
    }
    job.options = VoiceOptions::fromJson(*options);
    job.sent = requireField<bool>(json, "sent");
    job.createdAt = requireField<Date>(json, "createdAt");
    job.autoBlocked = optionalField<bool>(json, "autoBlocked");
    job.deviceRequestID = optionalField<std::string>(json, "deviceRequestID");
    job.deviceText = optionalField<std::string>(json, "deviceText");
    return job;
}

bool PendingJob::canResume(Date now) const {
    const std::vector<std::string_view> pieces = nonEmptyPieces(requestID, '.');
    // The third piece only has to be present; its form is not checked.
    if (pieces.size() != 3 || pieces[0] != "v1" || pieces[1].empty()) return false;
    const std::optional<std::int64_t> milliseconds = decimal(pieces[1]);
    if (!milliseconds || *milliseconds <= 0) return false;
    // For "v1.1700000000000.x" the job starts at second 1,700,000,000: at 1,700,086,099 the age is
    // 86,099 and it can resume, at 1,700,086,100 it cannot. A clock set back before the start
    // gives a negative age and also refuses.
    const double age = now.secondsSince1970() - static_cast<double>(*milliseconds) / 1000.0;
    return age >= 0 && age < resumableSeconds;
}

bool PendingJob::canAutoResume(Date now) const {
    // An unset optional does not equal true, so records without the key are not blocked.
    if (autoBlocked == true) return false;
    return canResume(now);
}

std::optional<DeviceTextAttempt> PendingJob::deviceAttempt() const {
    // An id without text, or the reverse, is no attempt, since the two are only useful as a pair.
    if (!deviceRequestID || !deviceText || deviceRequestID->empty() || deviceText->empty()) {
        return std::nullopt;
    }
    return DeviceTextAttempt{*deviceText, *deviceRequestID};
}

}  // namespace dovra
