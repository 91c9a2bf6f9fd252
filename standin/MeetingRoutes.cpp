/*
 * Answers four meeting paths with results that are scripted in a state document or derived from
 * the request. Apart from status, a handler checks the bearer, the request id and its own inputs,
 * then hands serve a function that builds the result. serve records the request through arrive,
 * replays an earlier answer if there is one, and otherwise waits, fails, or builds and keeps an
 * answer as the script says. Scripts and job records live in StandinState documents, and the mutex
 * of the one shared MeetingDesk keeps the steps that read and change them together. Bad input
 * leaves as a thrown ServiceRefusal.
 */
#include "MeetingRoutes.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ConnectionSocket.hpp"
#include "HoldGate.hpp"
#include "PolishRules.hpp"
#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "meetings";
constexpr const char* kJobs = "meetingJobs";
constexpr const char* kStatus = "meetingStatus";
// The limit handed to forgetOldestJobs at both places that write the job record. Replaying a first
// answer depends on its entry still being there.
constexpr std::size_t kKeptJobs = 1000;
constexpr std::size_t kWordsPerCue = 8;
constexpr std::size_t kConciseBullets = 5;

// An empty string still counts as scripted and differs from nullopt: transcribe then answers
// noSpeech without hearing the audio, and minutes answers an empty text.
std::optional<std::string> scriptedText(const json& script) {
    const json* text = findMember(script, "text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

// Runs before serve, so a request refused here leaves no entry in the job record.
std::string requestIdOf(const StandinRequest& request) {
    std::string id = request.header("x-dovra-voice-request");
    if (id.empty())
        throw ServiceRefusal(400, "missing_request_id", "X-Dovra-Voice-Request is missing");
    return id;
}

// `languages` is a JSON array already checked to hold strings. It is copied to the job record and
// has no effect on the answer, while `dictionary` also shapes the transcribed text.
struct Context {
    std::string dictionary;
    json languages;
};

// Tells a missing header (nullopt, and the request goes on) from a malformed one, which is
// refused.
std::optional<Context> contextOf(const StandinRequest& request) {
    const std::string header = request.header("x-dovra-context");
    if (header.empty()) return std::nullopt;
    const std::optional<Bytes> bytes = base64Decode(header);
    // Bad Base64 and bad JSON both become null here, so they end in the same refusal as an object
    // with the wrong members.
    const json object =
        bytes ? tryParseJson(std::string(bytes->begin(), bytes->end())).value_or(nullptr) : nullptr;
    const json* dictionary = findMember(object, "dictionary");
    const json* languages = findMember(object, "languages");
    // An empty languages array passes, since all_of holds for no elements.
    if (dictionary == nullptr || !dictionary->is_string() || languages == nullptr ||
        !languages->is_array() ||
        !std::all_of(languages->begin(), languages->end(),
                     [](const json& language) { return language.is_string(); })) {
        throw ServiceRefusal(400, "invalid_context",
                             "X-Dovra-Context must be Base64 of {dictionary, languages}");
    }
    return Context{dictionary->get<std::string>(), *languages};
}

// Runs while an answer is being made, after arrive has recorded the request. Undecodable audio
// therefore leaves a job entry with no answer, and the same id can be tried again.
std::vector<std::int16_t> samplesOf(const std::string& body) {
    try {
        return AudioDecoder::decodeBytes(Bytes(body.begin(), body.end())).samples;
    } catch (const AudioDecoderError&) {
        log::info("stand-in: meeting audio could not be decoded: {}", log::currentFailure());
        throw ServiceRefusal(400, "invalid_audio", "the body is no audio that can be decoded");
    }
}

// Splits on runs of blanks, so no word is empty: " so  we\nstart " gives "so", "we", "start". Text
// of blanks alone gives an empty list, which cuesOf turns into no cues.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() &&
               !(text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
        if (at > start) words.emplace_back(text.substr(start, at - start));
    }
    return words;
}

// The words in cues of up to eight, spread evenly over `lengthMs`.
json cuesOf(const std::vector<std::string>& words, std::int64_t lengthMs) {
    json cues = json::array();
    // Rounds up: 17 words give (17 + 7) / 8 = 3 cues, holding 8, 8 and 1 words. No words give a
    // count of 0, so the loop that divides by it does not run.
    const std::size_t count = (words.size() + kWordsPerCue - 1) / kWordsPerCue;
    for (std::size_t k = 0; k < count; ++k) {
        std::string text;
        for (std::size_t w = k * kWordsPerCue; w < std::min(words.size(), (k + 1) * kWordsPerCue);
             ++w) {
            if (!text.empty()) text += ' ';
            text += words[w];
        }
        const auto n = static_cast<std::int64_t>(count);
        const auto index = static_cast<std::int64_t>(k);
        // Multiplying before dividing keeps rounding errors from adding up: three cues over 10000
        // ms run 0 to 3333, 3333 to 6666 and 6666 to 10000. A cue ends where the next one starts,
        // and the last ends exactly at lengthMs.
        cues.push_back({{"startMs", lengthMs * index / n},
                        {"endMs", lengthMs * (index + 1) / n},
                        {"text", std::move(text)}});
    }
    return cues;
}

// A line without its leading "[hh:mm:ss]" mark.
std::string withoutTimeMark(const std::string& line) {
    // "[00:01:05] Hello" becomes "Hello", while "[note] Hello" and a line with no closing bracket
    // come back whole.
    if (line.empty() || line.front() != '[') return line;
    const std::size_t close = line.find(']');
    if (close == std::string::npos) return line;
    const std::string mark = line.substr(1, close - 1);
    // The empty mark needs its own test, because all_of is true for no characters and would strip
    // "[]". Digits and colons are not checked to form a real time, so "[7]" is dropped too.
    const bool timeLike = !mark.empty() && std::all_of(mark.begin(), mark.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ':';
    });
    return timeLike ? trimWhitespacesAndNewlines(line.substr(close + 1)) : line;
}

// Builds one bullet per line: "[00:00:05] Anna agrees" becomes "- **Anna** agrees". Text without a
// usable line yields the heading alone.
std::string derivedMinutes(const std::string& text, const std::string& format) {
    std::string minutes = "# Minutes";
    std::size_t bullets = 0;
    std::size_t start = 0;
    // `<=` lets start equal the size, which gives one last empty line that is skipped. The end is
    // then size(), start becomes size() + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line =
            withoutTimeMark(trimWhitespacesAndNewlines(text.substr(start, end - start)));
        start = end + 1;
        // Comes before the concise limit, so blank lines and lines holding just a time mark use up
        // no bullet.
        if (line.empty()) continue;
        if (format == "concise" && bullets == kConciseBullets) break;
        const std::size_t space = line.find(' ');
        // With no space in the line, `space` is npos and substr takes the whole line as the bold
        // word.
        minutes += "\n- **" + line.substr(0, space) + "**";
        if (space != std::string::npos) minutes += line.substr(space);
        ++bullets;
    }
    return minutes;
}

// Does nothing when the current thread has no connection socket.
void cutConnection() {
    if (auto socket = ConnectionSocket::current()) socket->cut();
}

// Holds what the four routes share. The handlers may run on several threads at once, so the steps
// that touch scripts and jobs go through arrive and keep, which take mutex_.
class MeetingDesk {
public:
    MeetingDesk(StandinServer& server, MeetingHearing hear)
        : state_(server.state()), holds_(server.holds()), hear_(std::move(hear)) {}

    void status(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        // Requires a JSON object but reads none of its members; the answer comes from the state
        // document alone.
        if (!tryParseJson(request.body).value_or(nullptr).is_object()) {
            throw ServiceRefusal(400, "invalid_body", "the body must be a JSON object");
        }
        response.setJson(200, state_.document(kStatus).value_or(json::object()));
    }

    void transcribe(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const std::string id = requestIdOf(request);
        const std::optional<Context> context = contextOf(request);
        // The function passed here runs before serve returns, which lets it capture locals by
        // reference. It is skipped when an earlier answer is replayed or the script asks for an
        // error.
        serve(request, response, "transcribe", id, received(request, context),
              [&](const json& script) {
                  std::string heard;
                  if (std::optional<std::string> text = scriptedText(script)) {
                      // Scripted text replaces the hearing, so the body is not even decoded.
                      heard = *text;
                  } else {
                      heard = hear_(samplesOf(request.body));
                  }
                  // Trimmed before the test for speech, so scripted or heard text of blanks alone
                  // also counts as no speech.
                  heard = trimWhitespacesAndNewlines(heard);
                  const bool noSpeech = heard.empty();
                  const std::string dictionary = context ? context->dictionary : std::string();
                  return json{
                      {"text", noSpeech ? std::string() : withDictionary(heard, dictionary)},
                      {"noSpeech", noSpeech}};
              });
    }

    void captions(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const std::string id = requestIdOf(request);
        const std::optional<Context> context = contextOf(request);
        serve(request, response, "captions", id, received(request, context),
              [&](const json& script) {
                  // Scripted cues go out unchecked and without decoding the body.
                  if (const json* cues = findMember(script, "cues")) return json{{"cues", *cues}};
                  // Decoded even when the words are scripted, because the cue times need the
                  // length of the audio.
                  const std::vector<std::int16_t> samples = samplesOf(request.body);
                  std::optional<std::string> heard = scriptedText(script);
                  if (!heard) heard = hear_(samples);
                  // Widened before the multiplication so that it is done in 64 bits. At 16 kHz,
                  // 40000 samples give 40000 * 1000 / 16000 = 2500 ms.
                  const auto lengthMs =
                      static_cast<std::int64_t>(samples.size()) * 1000 / kSpeechSampleRate;
                  return json{{"cues", cuesOf(wordsOf(*heard), lengthMs)}};
              });
    }

    void minutes(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const std::string id = requestIdOf(request);
        // Must outlive the call to serve: `format` and `text` point into it and are read again
        // inside the function passed there.
        const json body = tryParseJson(request.body).value_or(nullptr);
        const json* format = findMember(body, "format");
        const json* text = findMember(body, "text");
        if (format == nullptr || !format->is_string() ||
            (*format != "concise" && *format != "detailed") || text == nullptr ||
            !text->is_string()) {
            throw ServiceRefusal(400, "invalid_body",
                                 "the body must be {format: concise|detailed, text}");
        }
        serve(request, response, "minutes", id, {{"format", *format}, {"text", *text}},
              [&](const json& script) {
                  std::optional<std::string> minutes = scriptedText(script);
                  if (!minutes) {
                      minutes =
                          derivedMinutes(text->get<std::string>(), format->get<std::string>());
                  }
                  return json{{"text", *minutes}};
              });
    }

private:
    // Records the size of the audio, not the audio itself, to keep the state document small.
    static json received(const StandinRequest& request, const std::optional<Context>& context) {
        json record = {{"audioBytes", request.body.size()}};
        if (context) {
            record["context"] = {{"dictionary", context->dictionary},
                                 {"languages", context->languages}};
        }
        return record;
    }

    // Notes the request and finds what answers it: the id's first answer, or a script.
    struct Arrival {
        // Stays null when an earlier answer was found or no script matches; the request is then
        // answered by default.
        json script;
        std::optional<json> earlier;
    };

    Arrival arrive(const std::string& path, const std::string& id, const json& fields) {
        // Held over both the job update and takeScript, so requests arriving together are recorded
        // and given their scripts one at a time. Two requests under one id can still both pass
        // before either has an answer; keep settles that.
        std::lock_guard guard(mutex_);
        Arrival arrival;
        state_.update(kJobs, [&](json& jobs) {
            if (!jobs.is_object()) jobs = json::object();
            json& job = jobs[id];
            // An id reused on another path starts afresh.
            if (!job.is_object() || job.value("path", path) != path) job = json::object();
            job["path"] = path;
            job["requests"] = job.value("requests", 0) + 1;
            // A repeat overwrites the fields with its own, while an existing answer stays as it
            // was.
            for (const auto& [key, value] : fields.items()) job[key] = value;
            // Copied out now, because the pointer leads into the document and forgetOldestJobs may
            // change it.
            if (const json* answer = findMember(job, "answer")) arrival.earlier = *answer;
            forgetOldestJobs(jobs, kKeptJobs);
        });
        // A repeat of an answered id takes no script, so it does not use up an entry of a list
        // meant for the next request.
        if (!arrival.earlier) arrival.script = takeScript(path, id);
        return arrival;
    }

    // Called with mutex_ held. A script under the request id wins over one for the path and stays
    // in place for later requests.
    json takeScript(const std::string& path, const std::string& id) {
        json script;
        state_.update(kScripts, [&](json& scripts) {
            if (const json* named = findMember(scripts, "byRequest");
                named && named->contains(id)) {
                script = named->at(id);
                return;
            }
            // Tested step by step before indexing, because operator[] on a non-const json would
            // insert missing keys into the tests' document.
            if (!scripts.is_object() || !scripts.contains("byPath") ||
                !scripts["byPath"].is_object() || !scripts["byPath"].contains(path)) {
                return;
            }
            json& forPath = scripts["byPath"][path];
            if (forPath.is_array()) {
                if (forPath.empty()) return;
                script = forPath.front();
                // Removed in the same update that reads it, so one entry serves one request. It is
                // used up on arrival, even if that request then fails or is cut. Once the list is
                // empty the path answers by default.
                forPath.erase(forPath.begin());
            } else {
                script = forPath;
            }
        });
        return script;
    }

    // Keeps the id's first answer; answers whichever answer the id now has.
    json keep(const std::string& id, json answer) {
        std::lock_guard guard(mutex_);
        state_.update(kJobs, [&](json& jobs) {
            if (!jobs.is_object()) jobs = json::object();
            // The entry may have been forgotten while the request waited. It is then created again
            // with just the answer, and arrive accepts such an entry without a path.
            json& job = jobs[id];
            if (!job.is_object()) job = json::object();
            // The first answer wins: when two requests under one id both did the work, the later
            // one discards its result and returns the stored one.
            if (const json* first = findMember(job, "answer")) {
                answer = *first;
            } else {
                job["answer"] = answer;
            }
            forgetOldestJobs(jobs, kKeptJobs);
        });
        return answer;
    }

    // False when the answer is not to be sent: the wait ended without a release, or the
    // server stops.
    bool waitAsScripted(const json& script, const StandinRequest& request) {
        // Values that are not positive integers are ignored. The delay runs before the hold, and a
        // pause that reports failure ends the wait at once.
        const json* delay = findMember(script, "delayMs");
        if (delay != nullptr && delay->is_number_integer() && delay->get<long long>() > 0 &&
            !holds_.pause(std::chrono::milliseconds(delay->get<long long>()))) {
            return false;
        }
        const json* hold = findMember(script, "hold");
        // Just the JSON value true holds; a number or a text such as "true" does not.
        if (hold != nullptr && *hold == true) {
            HoldGate::Ticket ticket = holds_.enter(request.path);
            auto socket = ConnectionSocket::current();
            std::function<bool()> clientGone;
            // Lets the wait notice a client that has gone. It refers to the local socket, which
            // stays in scope until wait returns. Without a socket the function stays empty.
            if (socket) clientGone = [&socket] { return socket->peerHasLeft(); };
            if (holds_.wait(ticket, clientGone) != HoldGate::Outcome::Released) return false;
        }
        return true;
    }

    template <class Make>
    void serve(const StandinRequest& request, StandinResponse& response, const std::string& path,
               const std::string& id, const json& fields, Make make) {
        // The order below matters: replay, then wait, then error, then work, then cut. mutex_ is
        // free during the wait and the work, so a held request does not block others.
        const Arrival arrival = arrive(path, id, fields);
        // A replay ignores the scripts entirely: it is neither delayed, held nor cut.
        if (arrival.earlier) {
            response.setJson(arrival.earlier->at("status").get<int>(), arrival.earlier->at("body"));
            return;
        }
        const json& script = arrival.script;
        if (!waitAsScripted(script, request)) {
            cutConnection();
            return;
        }
        // Handled before keep, so the error is not stored and a retry under the same id is looked
        // up afresh, taking the next entry if the path has a list.
        if (const json* error = findMember(script, "error")) {
            json body;
            const int status = scriptedError(*error, body, response);
            response.setJson(status, body);
            return;
        }
        // If make throws, nothing is kept. The result of keep is used rather than the value just
        // built, since another request may have stored its answer first.
        const json answer = keep(id, {{"status", 200}, {"body", make(script)}});
        // Comes after keep on purpose: the client loses the connection, and its retry under the
        // same id receives the stored answer.
        if (const json* cut = findMember(script, "cut"); cut != nullptr && *cut == true) {
            cutConnection();
            return;
        }
        response.setJson(answer.at("status").get<int>(), answer.at("body"));
    }

    // This reference and the next belong to the server, which must outlive the desk.
    StandinState& state_;
    HoldGate& holds_;
    // Called without mutex_ held, so several requests may be inside it at once.
    MeetingHearing hear_;
    std::mutex mutex_;
};

}  // namespace

// One desk serves the four routes, so they share one mutex and one job record; a request id is
// therefore common to the paths.
void addMeetingRoutes(StandinServer& server, MeetingHearing hear) {
    auto desk = std::make_shared<MeetingDesk>(server, std::move(hear));
    server.addRoute("POST", "/v1/meetings/status", deskRoute<&MeetingDesk::status>(desk));
    server.addRoute("POST", "/v1/meetings/transcribe", deskRoute<&MeetingDesk::transcribe>(desk));
    server.addRoute("POST", "/v1/meetings/captions", deskRoute<&MeetingDesk::captions>(desk));
    server.addRoute("POST", "/v1/meetings/minutes", deskRoute<&MeetingDesk::minutes>(desk));
}

}  // namespace dovra::standin
