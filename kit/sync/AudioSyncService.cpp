/*
 * Exchanges recordings' audio parts with the service. A pass sends the pending deletions first,
 * then, if the scopes, the back-off time and the service's status allow it, uploads local parts
 * and looks for parts other devices have uploaded. Listed parts are stored as remote placeholders,
 * and their audio is fetched later by download(). Pending deletions, the back-off time and listing
 * times live in the sync store, and the upload and download marks live on the recording's parts.
 * After a successful answer the code checks that the run is still current before it stores
 * anything from it.
 */
#include "sync/AudioSyncService.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/FormatLocale.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "meetings/RecordingSummary.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "service/FormEncoding.hpp"
#include "service/JSONObject.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/HistoryStore.hpp"
#include "sync/JsonInteger.hpp"
#include "sync/ServerSyncStatus.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStopped.hpp"
#include "sync/SyncStore.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>

namespace dovra {
namespace {

constexpr const char* kPutPath = "v1/sync/audio/put";
constexpr const char* kListPath = "v1/sync/audio/list";
constexpr const char* kGetPath = "v1/sync/audio/get";
constexpr const char* kDeletePath = "v1/sync/audio/delete";
constexpr const char* kAudioType = "audio/mp4";
constexpr const char* kOctetType = "application/octet-stream";
constexpr const char* kJsonType = "application/json";
constexpr const char* kQuotaCode = "audio_quota_exceeded";

// The id is percent-encoded so that an "&" or "=" in it cannot be taken for part of the query.
std::string memoQuery(const std::string& id) { return "memo=" + percentEncodeUnreserved(id); }

// Memo "abc" and part 2 give "memo=abc&part=2".
std::string partQuery(const std::string& id, std::int64_t number) {
    return memoQuery(id) + "&part=" + std::to_string(number);
}

// A 4xx that concerns the one memo asked about: 401 is the sign-in's and 429 the whole
// service's, and 400 is the service's word that there is nothing it could delete.
bool refusedAlone(const APIError& error) {
    // So 403 and 404 count as a refusal of this memo alone, while 400, 401, 429 and 500 do not.
    return error.status > 400 && error.status < 500 && error.status != 401 && error.status != 429;
}

// The list answer's parts in answer order; a "parts" that is no array of objects lists none.
std::vector<AudioSyncService::CloudPart> cloudPartsOf(const Bytes& answer) {
    const Json object = parseJSONObject(answer);
    std::vector<AudioSyncService::CloudPart> parts;
    auto found = object.find("parts");
    if (found == object.end() || !found->is_array()) return parts;
    // One element that is not an object voids the whole list, whereas an object with unusable
    // numbers is skipped below by itself.
    if (!std::all_of(found->begin(), found->end(), [](const Json& e) { return e.is_object(); })) {
        return parts;
    }
    for (const Json& element : *found) {
        const std::optional<std::int64_t> number = jsonIntegerMember(element, "part");
        const std::optional<std::int64_t> ms = jsonIntegerMember(element, "ms");
        // A part number below 0 names no file the service could hold.
        if (!number || !ms || *ms <= 0 || *number < 0) continue;
        parts.emplace_back(*number, *ms);
    }
    return parts;
}

}  // namespace

AudioSyncService::AudioSyncService(std::shared_ptr<DovraAPI> api,
                                   std::shared_ptr<RecordingStore> recordings,
                                   std::shared_ptr<HistoryStore> history,
                                   std::shared_ptr<SyncStore> store, CurrentTest isCurrent,
                                   ClockFunction clock)
    : api_(std::move(api)),
      recordings_(std::move(recordings)),
      history_(std::move(history)),
      store_(std::move(store)),
      isCurrent_(std::move(isCurrent)),
      clock_(std::move(clock)) {}

std::optional<bool> AudioSyncService::available() const {
    std::lock_guard guard(lock_);
    return available_;
}

std::string AudioSyncService::lastError() const {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock; a reference could be read while a pass replaces the
    // text.
    return lastError_;
}

void AudioSyncService::setAvailable(std::optional<bool> value) {
    std::lock_guard guard(lock_);
    available_ = value;
}

void AudioSyncService::setLastError(std::string code) {
    std::lock_guard guard(lock_);
    lastError_ = std::move(code);
}

std::int64_t AudioSyncService::nowMs() const { return clock_().millisecondsSince1970(); }

// Called before work starts and again after requests, because the account may have changed while a
// request was under way. Cancellation is checked first, so it takes precedence over SyncStopped.
void AudioSyncService::ensureCurrent(const std::stop_token& stop) const {
    checkCancelled(stop);
    if (!isCurrent_()) throw SyncStopped();
}

bool AudioSyncService::audioScopesOn() const {
    // Both scopes are read from one copy of the state, so they belong to the same moment.
    const SyncState state = store_->state();
    return state.hasScope("audio") && state.hasScope("memo");
}

// Sends nothing itself: the id waits in the stored state until deletePending() of a later pass.
// Scheduling the same id twice keeps one entry.
void AudioSyncService::scheduleDelete(const std::string& id) {
    store_->update([&](SyncState& state) {
        if (std::find(state.audioDeletePending.begin(), state.audioDeletePending.end(), id) ==
            state.audioDeletePending.end()) {
            state.audioDeletePending.push_back(id);
        }
    });
}

// ---- The pass

void AudioSyncService::sync(SyncEngine& engine, std::stop_token stop) {
    // The engine is captured by reference, which is enough because the pass runs to its end within
    // this call.
    sync([&engine](const std::function<void()>& change) { engine.withSuppression(change); },
         std::move(stop));
}

void AudioSyncService::sync(const EchoSuppression& suppressed, std::stop_token stop) {
    ensureCurrent(stop);
    try {
        // Deletions come before the scope and back-off checks, so they are still sent when audio
        // sync is switched off or waiting.
        const std::string refused = deletePending(stop);
        if (!audioScopesOn()) return;
        // A pass may go ahead from the very millisecond the back-off ends.
        if (nowMs() < store_->state().audioBackoffUntil) return;

        const Json status =
            api_->postJSON(ServerSyncStatus::path, Json::object(), statusTimeout, stop);
        ensureCurrent(stop);
        const bool offered = ServerSyncStatus::parse(status).audioAvailable;
        setAvailable(offered);
        // When audio is not offered, the last error stays as it was.
        if (!offered) return;

        uploadReady(stop);
        checkCloudRecordings(suppressed, stop);
        // A deletion the service refused is still pending: the pass is not clean.
        setLastError(refused);
    } catch (const APIError& error) {
        // A 401 goes to the caller because it concerns the sign-in, not audio. Other service
        // errors end here as a stored code and perhaps a wait, so they do not fail the caller's
        // sync.
        if (error.status == 401) throw;
        handleError(error);
    }
}

// Sorts an error into one of four results: a 429 waits as long as the service asked, a full quota
// waits quotaWaitMs, a 503 marks audio as unavailable, and others just leave their code. The
// status is tested before the quota code, so a 429 carrying that code follows retryAfter.
void AudioSyncService::handleError(const APIError& error) {
    std::optional<std::int64_t> wait;
    if (error.status == 429) {
        // Converts seconds to milliseconds: 120 becomes 120000. Values too large to multiply
        // become the maximum instead of overflowing, and minRetryWaitMs is the lower bound, which
        // also covers zero and negative values.
        const std::int64_t asked =
            error.retryAfter > std::numeric_limits<std::int64_t>::max() / 1000
                ? std::numeric_limits<std::int64_t>::max()
                : error.retryAfter * 1000;
        wait = asked > minRetryWaitMs ? asked : minRetryWaitMs;
    } else if (error.code == kQuotaCode) {
        wait = quotaWaitMs;
    } else if (error.status == 503) {
        setAvailable(false);
    }
    if (wait) {
        // The addition saturates too, so the longest wait cannot wrap round into a time in the
        // past.
        const std::int64_t until = saturatingAdd(nowMs(), *wait);
        store_->update([&](SyncState& state) { state.audioBackoffUntil = until; });
    }
    setLastError(error.code);
}

std::string AudioSyncService::deletePending(std::stop_token stop) {
    // The loop runs over a copy, because successful deletions erase ids from the stored list on
    // the way.
    const std::vector<std::string> pending = store_->state().audioDeletePending;
    std::string refused;
    for (const std::string& id : pending) {
        try {
            api_->postData(kDeletePath, memoQuery(id), {}, kOctetType, {}, audioTimeout, stop);
        } catch (const APIError& error) {
            // A 401, a 429 or a server error stops the round, and the ids not yet reached stay
            // pending. A 400 counts as done and falls through to the erasure below. With a, b and
            // c pending and a 403 for b, a and c are erased, b stays and its code is returned.
            if (error.status != 400 && !refusedAlone(error)) throw;
            ensureCurrent(stop);
            if (error.status != 400) {
                // This id waits for a later pass; the others need not wait with it.
                handleError(error);
                // The first refusal is the one reported. sync() stores the returned code at its
                // end, where an empty one clears the last error.
                if (refused.empty()) refused = error.code;
                continue;
            }
        }
        ensureCurrent(stop);
        // Erased after the answer, so a request that failed on the way is repeated by a later
        // pass.
        store_->update([&](SyncState& state) { std::erase(state.audioDeletePending, id); });
    }
    return refused;
}

bool AudioSyncService::isEligible(const Recording& recording, const SyncState& state) const {
    if (recording.state != RecordingState::ready || recording.audioExpired ||
        recording.syncDeleted) {
        return false;
    }
    // The audio follows its memo: without a positive memo revision in the sync state the recording
    // waits.
    if (state.rev("memo", recording.id) <= 0) return false;
    return std::find(state.localOnly.begin(), state.localOnly.end(), recording.id) ==
           state.localOnly.end();
}

void AudioSyncService::uploadReady(std::stop_token stop) {
    // The epoch and the eligibility data come from this one copy for the whole run. Marks hold the
    // epoch as text, so parts marked under another epoch no longer match and are uploaded again.
    const SyncState state = store_->state();
    const std::string epochText = std::to_string(state.epoch);
    int uploads = 0;
    std::int64_t bytesSent = 0;

    for (const RecordingSummary& summary : recordings_->summaries()) {
        // The summary rules out recordings before the full record is loaded. The loaded one is
        // tested again in isEligible(), since it may have changed or gone since the summaries were
        // read.
        if (!summary.hasAudio || summary.audioExpired || summary.state != RecordingState::ready) {
            continue;
        }
        const std::optional<Recording> recording = recordings_->load(summary.id);
        if (!recording || !isEligible(*recording, state)) continue;
        const std::string& id = recording->id;

        for (std::size_t at = 0; at < recording->parts.size(); ++at) {
            const RecordingPart& part = recording->parts[at];
            // The index is the part's place in the recording and addresses the local store; the
            // number taken from its file name identifies it to the service. The two can differ.
            const int index = static_cast<int>(at);
            // Skips parts already sent in this epoch, parts the service or the size check refused,
            // and parts whose audio is not on this device.
            if (part.uploadedEpoch == epochText || part.uploadRefused || part.remote ||
                part.audioUnavailable) {
                continue;
            }
            const std::optional<std::int64_t> number = partNumber(part);
            if (!number) {
                log::warn("audio sync: a part file has no part number and is not uploaded");
                continue;
            }
            const std::optional<Bytes> audio = recordings_->partAudio(id, index);
            // Absent audio leaves no mark, so the part is tried again in the next pass.
            if (!audio) continue;

            auto markRefused = [&](const std::string& code) {
                ignoringFailure("audio sync: storing a refused part's mark", [&] {
                    recordings_->updatePart(id, index,
                                            [&](RecordingPart& p) { p.uploadRefused = code; });
                });
            };
            // Tested before the pass limits, so an oversized part is marked without using up any
            // of them.
            if (audio->size() > maxPartBytes) {
                markRefused("too_large");
                continue;
            }
            // Returning ends the uploads for all recordings, not just this one. The next pass
            // skips the marked parts and carries on from here.
            if (uploads >= maxUploadsPerPass) return;
            const auto size = static_cast<std::int64_t>(audio->size());
            // The run stops at the first part that would exceed the byte limit; it does not look
            // for a smaller one further on.
            if (bytesSent + size > maxBytesPerPass) return;

            // A length of 0 is sent as 1, because cloudPartsOf() drops listed parts without a
            // positive length. The local part keeps its own value.
            const std::int64_t ms = std::clamp<std::int64_t>(part.ms, 1, maxPartMs);
            try {
                api_->postData(kPutPath, partQuery(id, *number) + "&ms=" + std::to_string(ms),
                               *audio, kAudioType, {}, audioTimeout, stop);
            } catch (const APIError& error) {
                // These two codes concern this part alone, so it is marked and the run continues
                // without counting it. Other errors leave the run and are handled in sync().
                if (error.code != "too_large" && error.code != "invalid_part") throw;
                markRefused(error.code);
                continue;
            }
            ensureCurrent(stop);
            ++uploads;
            bytesSent += size;
            ignoringFailure("audio sync: storing an uploaded part's mark", [&] {
                recordings_->updatePart(id, index,
                                        [&](RecordingPart& p) { p.uploadedEpoch = epochText; });
            });
        }
    }
}

// Records when the memo was last dealt with; checkCloudRecordings() leaves it alone until
// listingIntervalMs has passed.
void AudioSyncService::markListed(const std::string& id, std::int64_t now) {
    store_->update([&](SyncState& state) { state.cloudAudioChecked[id] = now; });
}

void AudioSyncService::checkCloudRecordings(const EchoSuppression& suppressed,
                                            std::stop_token stop) {
    // One time serves the window, the interval and the marks, however long the requests take.
    const std::int64_t now = nowMs();
    const std::int64_t cutoff = saturatingAdd(now, -listingWindowMs);

    std::vector<std::pair<std::string, std::int64_t>> candidates;
    {
        const SyncState state = store_->state();
        for (const auto& [id, created] : state.pulledMemos) {
            if (created < cutoff) continue;
            auto checked = state.cloudAudioChecked.find(id);
            // A memo never listed counts as last listed at 0, the start of 1970.
            const std::int64_t last =
                checked == state.cloudAudioChecked.end() ? 0 : checked->second;
            if (saturatingAdd(now, -last) < listingIntervalMs) continue;
            candidates.emplace_back(id, created);
        }
    }
    // Newest first, so the limit cuts off the oldest. Those cut are not marked as listed and
    // remain candidates for later passes.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (candidates.size() > maxListingsPerPass) candidates.resize(maxListingsPerPass);

    for (const auto& candidate : candidates) {
        // Named, not bound: lambdas below capture them, which clang 14 refuses for bindings.
        const std::string& id = candidate.first;
        const auto& created = candidate.second;
        // A dictation's memo id need not be one a recording can carry: it never has audio.
        if (!RecordingStore::isValidID(id)) {
            // Marked although nothing was asked, so that it does not take a candidate's place
            // again in the next pass.
            markListed(id, now);
            continue;
        }
        const std::optional<Recording> existing = recordings_->load(id);
        // A recording of this device has its own audio; a cloud-only one may gain parts that
        // its maker uploaded after the last listing, unless its audio was removed here.
        if (existing && (existing->source != RecordingSource::cloud || existing->audioExpired ||
                         existing->syncDeleted)) {
            markListed(id, now);
            continue;
        }

        const Bytes answer =
            api_->postData(kListPath, memoQuery(id), {}, kJsonType, {}, audioTimeout, stop);
        ensureCurrent(stop);
        const std::vector<CloudPart> listed = cloudPartsOf(answer);
        // An empty answer is marked as well, which spaces out the questions about memos without
        // audio. If the request throws, no mark is set and the memo can be asked about again.
        markListed(id, now);
        if (listed.empty()) continue;

        if (existing) {
            Recording copy = *existing;
            // Tried on a copy first, so a recording without new parts is not written. The update
            // then repeats the merge on the stored record rather than writing back the copy.
            if (!addListedParts(copy, listed)) continue;
            ignoringFailure("audio sync: storing a cloud recording's new parts", [&] {
                recordings_->update(id, [&](Recording& r) { addListedParts(r, listed); });
            });
            continue;
        }

        const std::optional<HistoryEntry> entry = history_->entry(id);
        // The history entry supplies the new recording's title and text, so without one no
        // recording is made.
        if (!entry) continue;
        try {
            recordings_->addCloudRecording(id, cloudTitle(*entry),
                                           Date::fromMillisecondsSince1970(created), entry->text,
                                           listed);
        } catch (const std::exception&) {
            log::warn("audio sync: a cloud recording was not made: {}", log::currentFailure());
            // The history entry stays when the recording could not be made, so its text is not
            // lost.
            continue;
        }
        auto removeEntry = [&] {
            ignoringFailure("audio sync: storing the history entry of a cloud recording's removal",
                            [&] { history_->remove(id); });
        };
        // The removal goes through the caller's wrapper when one was given and runs directly when
        // the function is empty.
        if (suppressed) {
            suppressed(removeEntry);
        } else {
            removeEntry();
        }
    }
}

// ---- Download

AudioDownloadResult AudioSyncService::download(const std::string& id, std::stop_token stop) {
    // Fetches the remote parts one after another, writing the audio of each at once but gathering
    // the changes to the part flags for a single update. A part the service no longer has does not
    // stop the others; any other failure does.
    ensureCurrent(stop);
    const std::optional<Recording> recording = recordings_->load(id);
    if (!recording) return {};
    const std::string epochText = std::to_string(store_->epoch());
    // Parts are remembered by number, not index, because indexes can shift while the requests run.
    std::set<std::int64_t> fetched;
    std::set<std::int64_t> missing;

    // Called on the failing exits as well as at the end, so parts already written are not fetched
    // again next time. If the account is no longer current, nothing is stored.
    auto record = [&] {
        if ((fetched.empty() && missing.empty()) || !isCurrent_()) return;
        ignoringFailure("audio sync: storing a download's parts", [&] {
            recordings_->update(
                id, [&](Recording& r) { applyCloudParts(r, fetched, epochText, missing); });
        });
    };

    for (const RecordingPart& part : recording->parts) {
        if (!part.remote) continue;
        const std::optional<std::int64_t> number = partNumber(part);
        if (!number) {
            log::warn("audio sync: a remote part's file has no part number");
            continue;
        }
        try {
            const Bytes audio = api_->postData(kGetPath, partQuery(id, *number), {}, kOctetType, {},
                                               audioTimeout, stop);
            ensureCurrent(stop);
            // The part's place is looked up again: a pass may have added listed parts since.
            int index = -1;
            if (const std::optional<Recording> now = recordings_->load(id)) {
                for (std::size_t at = 0; at < now->parts.size(); ++at) {
                    if (partNumber(now->parts[at]) == number) index = static_cast<int>(at);
                }
            }
            recordings_->writePartAudio(id, index, audio);
            // Counted after the write, so a part whose file could not be written stays remote.
            fetched.insert(*number);
        } catch (const APIError& error) {
            // A 404 says the service has no such part, which is a result to store rather than an
            // error to report.
            if (error.status != 404) {
                record();
                throw;
            }
            missing.insert(*number);
        } catch (...) {
            record();
            throw;
        }
    }
    record();
    return {static_cast<int>(fetched.size()), static_cast<int>(missing.size())};
}

// ---- Values

std::optional<std::int64_t> AudioSyncService::partNumber(const RecordingPart& part) {
    // Empty when the file name carries no part number; callers then skip the part or sort it last.
    return RecordingStore::partNumberOf(part.file);
}

void AudioSyncService::applyCloudParts(Recording& recording, const std::set<std::int64_t>& fetched,
                                       const std::string& epochText,
                                       const std::set<std::int64_t>& missing) {
    for (RecordingPart& part : recording.parts) {
        const std::optional<std::int64_t> number = partNumber(part);
        if (number && fetched.contains(*number)) {
            // Marking the part as uploaded in this epoch keeps uploadReady() from sending back
            // what was just fetched.
            part.uploadedEpoch = epochText;
            part.remote = false;
        }
    }
    for (RecordingPart& part : recording.parts) {
        const std::optional<std::int64_t> number = partNumber(part);
        if (number && missing.contains(*number)) {
            // With remote cleared as well, later downloads do not ask for the part again, and
            // uploadReady() skips it.
            part.audioUnavailable = true;
            part.remote = false;
        }
    }
}

bool AudioSyncService::addListedParts(Recording& recording, const std::vector<CloudPart>& listed) {
    // Adds the listed parts that the recording lacks and returns whether there were any; if not,
    // the recording is left untouched.
    std::set<std::int64_t> held;
    for (const RecordingPart& part : recording.parts) {
        if (const std::optional<std::int64_t> number = partNumber(part)) held.insert(*number);
    }
    bool added = false;
    for (const auto& [number, ms] : listed) {
        // The insertion fails for a number already held and also for one repeated in the answer,
        // so neither is added twice.
        if (!held.insert(number).second) continue;
        RecordingPart part;
        part.file = RecordingStore::partFileName(number);
        part.ms = ms;
        // The part has no audio yet: the flag makes download() fetch it and uploadReady() pass
        // over it.
        part.remote = true;
        recording.parts.push_back(std::move(part));
        added = true;
    }
    if (!added) return false;
    // A cloud recording's parts lie end to end in number order, as when it was made.
    std::stable_sort(recording.parts.begin(), recording.parts.end(),
                     [](const RecordingPart& a, const RecordingPart& b) {
                         const auto na = partNumber(a);
                         const auto nb = partNumber(b);
                         // Parts without a number go last, and two of them compare as equal, which
                         // keeps their order and gives the sort the consistent ordering it
                         // requires.
                         if (!na || !nb) return na.has_value() && !nb.has_value();
                         return *na < *nb;
                     });
    // Starts are worked out afresh for all parts, since a new one may land in the middle. With
    // part 0 of 1000 ms and part 2 of 500 ms held, adding part 1 of 2000 ms gives starts 0, 1000
    // and 3000, so part 2 moves from 1000 to 3000.
    std::int64_t startMs = 0;
    for (RecordingPart& part : recording.parts) {
        part.startMs = startMs;
        startMs = saturatingAdd(startMs, part.ms);
    }
    return true;
}

std::string AudioSyncService::cloudTitle(const HistoryEntry& entry) {
    const std::string line = firstNonEmptyLine(entry.text);
    // Cut by graphemes, so an accented letter or emoji made of several code points is not split.
    if (!line.empty()) return prefixGraphemes(line, titleLength);
    // Text without a usable line is titled with the entry's creation time in the default locale,
    // or with an empty title if that cannot be formatted.
    return formattedDateTime(entry.createdAt, icu::DateFormat::kMedium, icu::DateFormat::kShort,
                             icu::Locale::getDefault())
        .value_or("");
}

}  // namespace dovra
