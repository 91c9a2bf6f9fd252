#pragma once

namespace dovra::standin {

class StandinServer;

// POST /v1/polish: polishes, translates or revises text. Needs a bearer token (acceptBearer)
// and the request id in "X-Dovra-Polish-Request" (else 400 "missing_request_id"). The body
// must be the client's JSON object: "text", "dictionary" and "styleMode" strings, "strength"
// an integer, "inputMode" "dictation" or "selection"; "recognizer" ("device") and
// "purposeRewrite" (true) only with "dictation"; "revisionInstruction" a non-empty string and
// never beside "translationTarget" (else 400 "invalid_request"). A text over 120000 UTF-16
// units answers 413 "transcript_too_large".
//
// The answer: {"text": the text after the polish rules of PolishRules.hpp with the request's
// dictionary, "strength", "styleMode", "inputMode", "requestId"}, plus "purposeRewrite" echoed,
// "userInstruction" (the instruction, trimmed) for a revision, and "translationTarget" when a
// translation was scripted. A text that is blank after polishing answers 422
// "no_clear_content".
//
// Control hooks: the state document "polish", written by tests:
//   "byRequest": {"<request id>": script}, "next": [script, ...] (taken in order by ids
//   without their own; kept for that id, so a resend gets the same)
// A script object may hold:
//   "text"         the answer's text in place of the polish rules (a revision's rewrite)
//   "translation"  the text answered when a target is asked; without it the answer carries
//                  no "translationTarget"
//   "instruction"  answered as "userInstruction"
//   "pending"      n: the first n requests with this id answer 409 "voice_request_pending"
//   "error"        {"status", "code", "state"?, "retryAfter"?}: answered instead
void addPolishRoutes(StandinServer& server);

}  // namespace dovra::standin
