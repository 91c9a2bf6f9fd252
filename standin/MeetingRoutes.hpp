#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dovra::standin {

class StandinServer;

// What 16 kHz mono samples say; empty for no speech. Called from any serving thread at once.
using MeetingHearing = std::function<std::string(const std::vector<std::int16_t>& samples)>;

// The service's meeting paths, with the stand-in's API base at its root. Each needs a bearer
// token (see acceptBearer) and, but for status, the request id in "X-Dovra-Voice-Request"
// (else 400 "missing_request_id"):
//   POST /v1/meetings/status      answers the state document "meetingStatus" as it stands ({}
//                                 when a test set none)
//   POST /v1/meetings/transcribe  "audio/mp4" body: {"text": what it says with the dictionary
//                                 of the context applied (rule 2 of PolishRules.hpp),
//                                 "noSpeech"}; no speech answers "" and true
//   POST /v1/meetings/captions    the same body: {"cues": [{"startMs", "endMs", "text"}]}, the
//                                 heard words in cues of up to eight words spread evenly over
//                                 the part's length
//   POST /v1/meetings/minutes     {"format": "concise"|"detailed", "text"} (else 400
//                                 "invalid_body"): {"text": "# Minutes" and one "- " bullet per
//                                 non-empty line, its leading "[hh:mm:ss] " dropped and its
//                                 first word in "**"; at most five bullets when concise}
// "X-Dovra-Context" is optional; when sent it must be the Base64 of a JSON object
// {"dictionary": text, "languages": [text]} (else 400 "invalid_context"). Audio that cannot be
// decoded answers 400 "invalid_audio" where the answer needs it.
//
// A request id that was answered before gets that first answer again, whatever the scripts
// say; a scripted error is not such an answer.
//
// Control hooks: the state document "meetings", written by tests:
//   "byRequest": {"<request id>": script}   for every request under that id
//   "byPath": {"transcribe"|"captions"|"minutes": script or [script, ...]}
//             for requests without their own: an object serves every request of the path, a
//             list serves one request each, in order
// A script is an object:
//   "text"     transcribe: what the audio says; captions: the words to cue; minutes: the
//              minutes answered as they are
//   "cues"     captions: answered as they are
//   "error"    {"status", "code", "state"?, "retryAfter"?}: answered in place of the result
//   "delayMs"  waits before answering
//   "hold"     waits until released through the control interface (path as sent)
//   "cut"      the work is done and kept as the id's answer, then the connection is cut
//              instead of answering
// The stand-in keeps its own record in the state document "meetingJobs", which tests may read:
//   {"<request id>": {"path": "transcribe"|"captions"|"minutes", "requests": count,
//    "audioBytes", "context": {"dictionary", "languages"} (when sent), "format", "text"
//    (minutes), "answer": {"status", "body"} (once answered)}}
void addMeetingRoutes(StandinServer& server, MeetingHearing hear);

}  // namespace dovra::standin
