/*
 * Serves three voice paths: segments sent ahead, the finish that closes a dictation, and polls for
 * a finish answered as pending. An upload passes its checks in order (bearer, request id, query
 * options, multipart parts), claims a script for its id, is heard by the recognizer and is
 * answered as JSON. Requests of one id meet only in the "voiceJobs" state document: segments leave
 * their texts there, the finish reads them and stores its result, and polls read that result. A
 * check that fails throws ServiceRefusal, which the handler wrapper turns into the response.
 */
#include "VoiceRoutes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MultipartForm.hpp"
#include "PolishRules.hpp"
#include "ScriptedRecognizer.hpp"
#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "TakeText.hpp"
#include "UsageRoutes.hpp"
#include "foundation/Json.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "voice";
constexpr const char* kJobs = "voiceJobs";
// How long a finish waits for the segments it names.
constexpr std::chrono::milliseconds kSegmentWait{3000};
// Compared as a whole string with the part's Content-Type, so another spelling of the charset is
// refused.
constexpr const char* kPlainText = "text/plain; charset=UTF-8";
// Requests whose record the stand-in keeps.
constexpr std::size_t kKeptJobs = 1000;

// What one voice upload carried, read strictly.
struct VoiceUpload {
    std::string requestId;
    long long strength = 0;
    std::string style;
    // Empty means no translation is asked; the query parameter itself must still be present.
    std::string translationTarget;
    // Stays 0 unless an incremental finish names its count, so 0 also means that the upload's
    // audio is the whole take.
    long long segments = 0;
    // Only set together with segments >= 1, so a finish without segments always has its audio
    // heard.
    bool restQuiet = false;
    std::optional<std::string> writingTemplate;
    std::vector<std::string> languages;
    std::string dictionary;
    std::string audio;
};

// An absent header and an empty one are refused alike, so the id is never empty when it becomes a
// key in the jobs document.
std::string requestIdOf(const StandinRequest& request) {
    std::string id = request.header("x-dovra-voice-request");
    if (id.empty())
        throw ServiceRefusal(400, "missing_request_id", "X-Dovra-Voice-Request is missing");
    return id;
}

// Tells an absent parameter from an empty one: "translationTarget=" passes and gives "", while
// leaving it out is refused. A caller that needs a value checks for emptiness itself, as
// readOptions does for the style.
std::string requiredParam(const StandinRequest& request, const char* name) {
    auto value = request.param(name);
    if (!value)
        throw ServiceRefusal(400, "invalid_options", std::string("the query lacks ") + name);
    return *value;
}

void readOptions(const StandinRequest& request, VoiceUpload& upload) {
    upload.strength =
        wholeNumber(requiredParam(request, "strength"), "strength", "invalid_options");
    upload.style = requiredParam(request, "style");
    upload.translationTarget = requiredParam(request, "translationTarget");
    if (upload.style.empty()) throw ServiceRefusal(400, "invalid_options", "the style is empty");
}

// A flag with a single spelling: absent is false, "1" is true, and anything else, "0" included, is
// refused rather than read as false.
bool incremental(const StandinRequest& request) {
    auto value = request.param("incremental");
    if (value && *value != "1")
        throw ServiceRefusal(400, "invalid_options", "incremental must be 1");
    return value.has_value();
}

// Being noreturn matters to readParts, which dereferences a part right after the check that calls
// this when the part is null.
[[noreturn]] void malformed(const std::string& why) {
    throw ServiceRefusal(400, "invalid_multipart", why);
}

// The parts in the client's order: (segments, rest,) writingTemplate?, languages, dictionary,
// audio; nothing else.
void readParts(const StandinRequest& request, bool finish, bool withSegments, VoiceUpload& upload) {
    // Owns the parts for the whole function; take hands out pointers into it, so it must not
    // change after parsing.
    std::vector<MultipartPart> parts;
    try {
        parts = parseMultipartForm(request.header("content-type"), request.body);
    } catch (const std::invalid_argument& error) {
        malformed(error.what());
    }
    std::size_t next = 0;
    // Moves on only when the next part has the wanted name. An optional part that is absent
    // therefore leaves the cursor in place, and a part out of order makes the next required take
    // return null.
    auto take = [&](const char* name) -> const MultipartPart* {
        return next < parts.size() && parts[next].name == name ? &parts[next++] : nullptr;
    };
    // A type of nullopt demands that the part has no Content-Type at all, not that any type will
    // do.
    auto expectType = [](const MultipartPart& part, std::optional<std::string> type) {
        if (part.contentType != type)
            malformed("the part " + part.name + " has the wrong Content-Type");
        if (part.filename && part.name != "audio")
            malformed("the part " + part.name + " names a file");
    };
    // Without this branch a segments part is not taken, so in a segment upload or a plain finish
    // it stops the reading at the languages check.
    if (finish && withSegments) {
        const MultipartPart* segments = take("segments");
        if (!segments) malformed("an incremental finish needs the segments part first");
        expectType(*segments, std::nullopt);
        try {
            // Only the wording changes on failure: the catch below replaces the refusal's message,
            // and the code stays "invalid_multipart".
            upload.segments = wholeNumber(segments->body, "segments", "invalid_multipart");
        } catch (const ServiceRefusal&) {
            malformed("segments must be a whole number");
        }
        if (upload.segments < 1) malformed("segments must be at least 1");
        if (const MultipartPart* rest = take("rest")) {
            expectType(*rest, std::nullopt);
            if (rest->body != "quiet") malformed("rest must be quiet");
            upload.restQuiet = true;
        }
    }
    if (const MultipartPart* templatePart = take("writingTemplate")) {
        expectType(*templatePart, kPlainText);
        if (templatePart->body.empty()) malformed("an empty writingTemplate part");
        upload.writingTemplate = templatePart->body;
    }
    const MultipartPart* languages = take("languages");
    if (!languages) malformed("the languages part is missing or out of order");
    expectType(*languages, std::nullopt);
    // Text that does not parse becomes null and fails the array check below, so broken JSON gets
    // the same refusal as a wrong shape.
    const json list = tryParseJson(languages->body).value_or(nullptr);
    // Dumping the parsed list again and comparing it with the body enforces the compact form:
    // ["en","de"] passes, while ["en", "de"] with a space differs from its dump and is refused. An
    // empty array passes.
    if (!list.is_array() ||
        !std::all_of(list.begin(), list.end(), [](const json& l) { return l.is_string(); }) ||
        list.dump() != languages->body) {
        malformed("languages must be a compact JSON array of strings");
    }
    upload.languages = list.get<std::vector<std::string>>();
    const MultipartPart* dictionary = take("dictionary");
    if (!dictionary) malformed("the dictionary part is missing or out of order");
    expectType(*dictionary, kPlainText);
    upload.dictionary = dictionary->body;
    // Required even when the rest is quiet, although that audio may then go unheard.
    const MultipartPart* audio = take("audio");
    if (!audio) malformed("the audio part is missing or out of order");
    if (audio->filename != "recording.m4a" || audio->contentType != "audio/mp4") {
        malformed("the audio part must be recording.m4a of type audio/mp4");
    }
    upload.audio = audio->body;
    if (next != parts.size()) malformed("an unexpected part after the audio: " + parts[next].name);
}

// Segment texts in order of their numbers.
std::vector<std::string> segmentTexts(const json& job) {
    // Keys in the document are strings, which would sort "10" before "2"; the numeric map puts 2
    // before 10, so the texts join in spoken order.
    std::map<long long, std::string> ordered;
    if (job.is_object() && job.contains("segments") && job.at("segments").is_object()) {
        for (const auto& [seq, text] : job.at("segments").items()) {
            if (text.is_string()) ordered[std::stoll(seq)] = text.get<std::string>();
        }
    }
    std::vector<std::string> texts;
    for (auto& [seq, text] : ordered) texts.push_back(std::move(text));
    return texts;
}

// Shared by the finish and the poll, so both answer a pending request with the same body; the
// caller sets the matching Retry-After header.
json pendingBody() {
    return {{"error", "voice_request_pending"}, {"state", "processing"}, {"retryAfterSeconds", 1}};
}

// One desk serves all three routes and may be entered by several requests at once. What must
// outlast a request goes through state_, and each change to the jobs document is made inside one
// update call. It holds a reference to the state, which must outlive it.
class VoiceDesk {
public:
    VoiceDesk(StandinState& state, std::shared_ptr<StandinRecognizer> recognizer)
        : state_(state), recognizer_(std::move(recognizer)) {}

    // Hears the upload, or answers its scripted error, and records the outcome before deciding how
    // to send it. A refusal on the way, such as a missing segment, skips the record, so a later
    // poll finds no result from that attempt.
    void finish(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return;
        VoiceUpload upload;
        upload.requestId = requestIdOf(request);
        readOptions(request, upload);
        readParts(request, true, incremental(request), upload);
        // Claimed only after the upload has been read, so a malformed one does not use up a script
        // from the queue.
        const json script = scriptFor(upload.requestId);

        json body;
        int status = 200;
        std::string heard;
        if (const json* error = findMember(script, "error")) {
            status = scriptedError(*error, body, response);
        } else {
            std::vector<std::string> pieces;
            std::optional<std::string> whole;
            const RecognitionRequest rest{upload.requestId, std::nullopt, upload.audio,
                                          upload.languages};
            if (upload.segments >= 1) {
                // Must come before recognizeTake, as it refuses the finish when segments are
                // missing.
                pieces = arrivedSegments(upload);
                // More segments may have arrived than the finish names; with four stored and
                // segments = 3, the three lowest numbers are kept.
                pieces.resize(static_cast<std::size_t>(upload.segments));
                whole = recognizer_->recognizeTake(rest, upload.segments, upload.restQuiet);
            }
            // A text for the whole take replaces the segment texts, since adding it to them would
            // repeat their words. Without one, the rest is heard separately and comes last, unless
            // it is quiet.
            if (whole) {
                pieces = {*whole};
            } else if (!upload.restQuiet) {
                pieces.push_back(recognizer_->recognize(rest));
            }
            heard = joinedTakeText(pieces, true);
            status = answer(upload, script, heard, body);
        }

        // A missing or non-integer "pending" counts as 0, which answers the result at once.
        const long long pending =
            findMember(script, "pending") && script.at("pending").is_number_integer()
                ? script.at("pending").get<long long>()
                : 0;
        // Stores the real status and body; the pending answer below overwrites both local values,
        // and the polls need the originals.
        record(upload, status, body, pending);
        // Also runs for a finish about to be answered as pending. The poll that later delivers the
        // result notes nothing, so a request polled several times is not counted again.
        if (status == 200) {
            noteUsage(state_, *token, upload.requestId,
                      body.contains("translationTarget") ? "translation" : "dictation",
                      answerChars(body));
        }
        if (pending >= 1) {
            status = 409;
            body = pendingBody();
            response.setHeader("Retry-After", "1");
        }
        // The stream is chosen last, so it can carry a pending answer or a scripted error as its
        // result line.
        if (request.header("x-dovra-progress") == "1") {
            stream(response, status, body, heard);
        } else {
            response.setJson(status, body);
        }
    }

    // A finish can overtake the last segment uploads on other connections, so it gives them
    // a moment to arrive before refusing.
    std::vector<std::string> arrivedSegments(const VoiceUpload& upload) {
        const auto count = static_cast<std::size_t>(upload.segments);
        // Counts the distinct segment numbers stored, so a segment uploaded twice under one number
        // counts once. The outcome of the wait is not used here: the texts are read afresh below,
        // and that count decides.
        state_.waitFor(
            kJobs,
            [&](const json& jobs) {
                return jobs.is_object() && jobs.contains(upload.requestId) &&
                       segmentTexts(jobs.at(upload.requestId)).size() >= count;
            },
            kSegmentWait);
        std::vector<std::string> pieces = segmentTexts(job(upload.requestId));
        if (pieces.size() < count) {
            throw ServiceRefusal(409, "voice_segment_missing",
                                 "fewer segments arrived than the finish upload names");
        }
        return pieces;
    }

    // Hears one segment and stores its text under its number, replacing the text of an earlier
    // upload with the same number. With live=1 it answers the text joined from the segments stored
    // so far.
    void segment(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        VoiceUpload upload;
        upload.requestId = requestIdOf(request);
        const long long seq = wholeNumber(requiredParam(request, "seq"), "seq", "invalid_options");
        if (!incremental(request))
            throw ServiceRefusal(400, "invalid_options", "a segment needs incremental=1");
        readOptions(request, upload);
        auto liveParam = request.param("live");
        if (liveParam && *liveParam != "1")
            throw ServiceRefusal(400, "invalid_options", "live must be 1");
        readParts(request, false, false, upload);
        // Called for its effect: the id gets its script with its first segment, so requests for
        // other ids in between cannot take it before the finish.
        scriptFor(upload.requestId);

        const std::string heard =
            recognizer_->recognize({upload.requestId, seq, upload.audio, upload.languages});
        json stored;
        state_.update(kJobs, [&](json& jobs) {
            if (!jobs.is_object()) jobs = json::object();
            jobs[upload.requestId]["segments"][std::to_string(seq)] = heard;
            // Copied inside the update and before old jobs are dropped, so the live text matches
            // this very change whatever other uploads do afterwards.
            stored = jobs[upload.requestId];
            forgetOldestJobs(jobs, kKeptJobs);
        });
        json body = {{"requestId", upload.requestId}, {"seq", seq}};
        if (liveParam) {
            const std::vector<std::string> texts = segmentTexts(stored);
            body["live"] = {
                {"text", joinedTakeText(texts, false)}, {"parts", texts.size()}, {"liveRaw", true}};
        }
        response.setJson(200, body);
    }

    // Reads the stored result and counts down the polls still to be answered as pending. The
    // request body must be a JSON object, but its members are not used.
    void result(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const std::string id = request.param("id").value_or("");
        if (id.empty()) throw ServiceRefusal(400, "missing_request_id", "the query lacks id");
        if (!tryParseJson(request.body).value_or(nullptr).is_object()) {
            throw ServiceRefusal(400, "invalid_request", "the body must be a JSON object");
        }
        json outcome;
        bool pending = false;
        state_.update(kJobs, [&](json& jobs) {
            // An unknown id and an id with segments but no finish both leave outcome null and
            // answer 404.
            if (!jobs.is_object() || !jobs.contains(id) || !jobs[id].contains("result")) return;
            json& job = jobs[id];
            const long long left = job.value("pendingLeft", 0LL);
            if (left > 0) {
                job["pendingLeft"] = left - 1;
                pending = true;
            }
            // Set for a pending poll too, because a null outcome below means that there is no
            // result at all.
            outcome = job["result"];
        });
        if (outcome.is_null())
            throw ServiceRefusal(404, "voice_result_missing", "no result for this id");
        if (pending) {
            response.setHeader("Retry-After", "1");
            response.setJson(409, pendingBody());
            return;
        }
        response.setJson(outcome.at("status").get<int>(), outcome.at("body"));
    }

private:
    // Gives an id the same script each time. The lock spans lookup, taking and storing, so two
    // uploads of a new id cannot each take one from the queue. When there is no script nothing is
    // stored, and a later upload of the id looks again.
    json scriptFor(const std::string& id) {
        std::lock_guard guard(assigning_);
        const json current = job(id);
        if (const json* script = findMember(current, "script")) return *script;
        json script = takeScript(state_, kScripts, "nextTexts", id);
        if (!script.is_null()) {
            state_.update(kJobs, [&](json& jobs) {
                if (!jobs.is_object()) jobs = json::object();
                jobs[id]["script"] = script;
                forgetOldestJobs(jobs, kKeptJobs);
            });
        }
        return script;
    }

    // Returns a copy, and an empty object for an unknown id, so callers can look for members
    // without a check of their own.
    json job(const std::string& id) const {
        const auto jobs = state_.document(kJobs);
        if (!jobs || !jobs->is_object() || !jobs->contains(id)) return json::object();
        return jobs->at(id);
    }

    // Builds the body and returns its status. The translation replaces "text" only when a target
    // was asked and a translation is scripted; otherwise the polished text stays and
    // "translationTarget" is left out, which finish then counts as "dictation". "heardText" keeps
    // the recognised words either way.
    static int answer(const VoiceUpload& upload, const json& script, const std::string& heard,
                      json& body) {
        if (heard.empty()) {
            body = {{"error", "no_speech"}};
            return 422;
        }
        body = {{"text", polishedText(heard, upload.dictionary)},
                {"heardText", heard},
                {"strength", upload.strength},
                {"styleMode", upload.style},
                {"requestId", upload.requestId},
                {"segments", upload.segments}};
        const json* translation = findMember(script, "translation");
        if (!upload.translationTarget.empty() && translation && translation->is_string()) {
            body["text"] = *translation;
            body["translationTarget"] = upload.translationTarget;
        }
        if (const json* instruction = findMember(script, "instruction");
            instruction && instruction->is_string()) {
            body["userInstruction"] = *instruction;
        }
        return 200;
    }

    // Sets finish, result and pendingLeft anew, so a repeated finish replaces the earlier outcome
    // and restarts the countdown, while the id's script and segments stay.
    void record(const VoiceUpload& upload, int status, const json& body, long long pending) {
        json finish = {{"segments", upload.segments},
                       {"restQuiet", upload.restQuiet},
                       {"languages", upload.languages},
                       {"dictionary", upload.dictionary},
                       {"audioBytes", upload.audio.size()},
                       {"strength", upload.strength},
                       {"style", upload.style},
                       {"translationTarget", upload.translationTarget}};
        if (upload.writingTemplate) finish["writingTemplate"] = *upload.writingTemplate;
        state_.update(kJobs, [&](json& jobs) {
            if (!jobs.is_object()) jobs = json::object();
            json& job = jobs[upload.requestId];
            job["finish"] = finish;
            job["result"] = {{"status", status}, {"body", body}};
            // The finish itself uses up one pending answer. With pending = 3 this stores 2: two
            // polls answer 409, taking it to 1 and 0, and the third gets the result.
            job["pendingLeft"] = pending > 1 ? pending - 1 : 0;
            forgetOldestJobs(jobs, kKeptJobs);
        });
    }

    // Builds all lines as one text. The HTTP status is 200 whatever the outcome, so a client must
    // read the real status from the last line.
    static void stream(StandinResponse& response, int status, const json& body,
                       const std::string& heard) {
        auto line = [](const json& object) {
            // An indent of -1 keeps each object on one line, as the format needs, and line breaks
            // inside strings are escaped. The replace handler swaps invalid UTF-8 for a
            // replacement character, where the default would throw.
            return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        };
        std::string text = line({{"type", "progress"}, {"stage", "accepted"}});
        if (!heard.empty()) {
            text += line({{"type", "progress"},
                          {"stage", "recognized"},
                          {"live", heard},
                          {"liveRaw", true}});
        }
        text += line({{"type", "progress"}, {"stage", "drafted"}});
        text += line({{"type", "result"}, {"status", status}, {"body", body}});
        response.setText(200, std::move(text), "application/x-ndjson");
    }

    StandinState& state_;
    std::shared_ptr<StandinRecognizer> recognizer_;
    // Guards only the assignment of scripts in scriptFor; recognition runs without it, so a slow
    // upload does not hold up the others.
    std::mutex assigning_;
};

// Wraps a VoiceDesk method, chosen at compile time, as a route handler. The lambda holds a share
// of the desk and so keeps it alive. Only ServiceRefusal is answered here; other exceptions pass
// on to the caller.
template <void (VoiceDesk::*Serve)(const StandinRequest&, StandinResponse&)>
StandinHandler handler(std::shared_ptr<VoiceDesk> desk) {
    return [desk](const StandinRequest& request, StandinResponse& response) {
        try {
            ((*desk).*Serve)(request, response);
        } catch (const ServiceRefusal& refusal) {
            answerRefusal(response, refusal);
        }
    };
}

}  // namespace

void addVoiceRoutes(StandinServer& server, std::shared_ptr<StandinRecognizer> recognizer) {
    // All three routes must share this one desk, or the lock in scriptFor would not cover a
    // segment and a finish of the same id.
    auto desk = std::make_shared<VoiceDesk>(server.state(), std::move(recognizer));
    server.addRoute("POST", "/v1/voice/finish", handler<&VoiceDesk::finish>(desk));
    server.addRoute("POST", "/v1/voice/segment", handler<&VoiceDesk::segment>(desk));
    server.addRoute("POST", "/v1/voice/result", handler<&VoiceDesk::result>(desk));
}

void addVoiceRoutes(StandinServer& server) {
    addVoiceRoutes(server, std::make_shared<ScriptedRecognizer>(server.state()));
}

}  // namespace dovra::standin
