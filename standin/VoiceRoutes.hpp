#pragma once

#include <memory>

namespace dovra::standin {

class StandinRecognizer;
class StandinServer;

// The service's voice paths, with the stand-in's API base at its root:
//   POST /v1/voice/finish    multipart upload of a dictation's audio (or its rest after the
//                            segments); answers the recognised, polished text
//   POST /v1/voice/segment   multipart upload of one segment; answers the live text with live=1
//   POST /v1/voice/result?id=<request id>   the result of a request answered as pending
// Each needs a bearer token (see acceptBearer) and, but for the result, the request id in
// "X-Dovra-Voice-Request". Malformed uploads answer 400 "invalid_multipart", bad query
// values 400 "invalid_options", a missing id 400 "missing_request_id". With
// "x-dovra-progress: 1" the finish upload answers as a progress stream (application/x-ndjson):
// progress lines "accepted", "recognized" (the heard text as live text, raw), "drafted", then
// the result line {"type":"result","status":...,"body":...}.
//
// What the audio says comes from `recognizer`. The answer: {"text": the heard text after the
// polish rules of PolishRules.hpp with the upload's dictionary, "heardText", "strength",
// "styleMode", "requestId", "segments"} plus "translationTarget" when a translation was
// scripted and "userInstruction" when an instruction was. Blank speech answers 422 "no_speech".
// With segments, the finish needs that many segments received for the id, waiting a few
// seconds for late ones (else 409 "voice_segment_missing"); their texts in order of number come
// before the rest's, which is not heard when the rest is quiet, joined as one text
// (TakeText.hpp), unless the recognizer hears the take across its parts
// (StandinRecognizer::recognizeTake). A segment's live text joins the texts so far.
//
// Control hooks: the state document "voice", written by tests:
//   "byRequest": {"<request id>": script}   the script of a named request
//   "nextTexts": [script, ...]              scripts for the next request ids without their own,
//                                           in order; each is taken by one id (its first
//                                           segment or its finish) and kept for that id
// A script is a string (what the finish upload's audio says) or an object:
//   "text"         what the finish upload's audio says (the rest, when segments went ahead)
//   "segments"     {"<seq>": what that segment says}
//   "instruction"  answered as "userInstruction"
//   "translation"  the text answered when a translation target is asked; without it the
//                  answer carries no "translationTarget"
//   "pending"      n: the finish upload and then n-1 result polls answer 409
//                  {"error":"voice_request_pending","state":"processing","retryAfterSeconds":1}
//                  (and "Retry-After: 1"); the poll after them answers the result
//   "error"        {"status", "code", "state"?, "retryAfter"?}: the finish upload answers this
// A finish answered with its result counts as a usage event of the token's account (feature
// "dictation", or "translation" when translated; see UsageRoutes.hpp).
//
// The stand-in keeps its own record in the state document "voiceJobs", which tests may read:
//   {"<request id>": {"script", "segments": {"<seq>": heard text}, "finish": {"segments",
//    "restQuiet", "languages", "dictionary", "writingTemplate", "audioBytes", "strength",
//    "style", "translationTarget"}, "result": {"status", "body"}, "pendingLeft"}}
void addVoiceRoutes(StandinServer& server, std::shared_ptr<StandinRecognizer> recognizer);
// With the scripted recognizer (ScriptedRecognizer.hpp).
void addVoiceRoutes(StandinServer& server);

}  // namespace dovra::standin
