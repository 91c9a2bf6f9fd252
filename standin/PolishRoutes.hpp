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
// Reading mode ("inputMode": "reading", a selection card's translation): the body holds only
// "text", "inputMode", "translationTarget" (one of TranslationChoices::all) and optionally
// "readingFallbackTarget" (another of them), else 400 "invalid_request". The answer:
// {"text": "[" + target + "] " + the text after the polish rules without a dictionary,
// "translationTarget": the target, "sourceLanguage": "en" for ASCII text, none otherwise}.
//
// An answered request counts as a usage event of the token's account (see UsageRoutes.hpp):
// "translation" when translated or read, "dictation" for a dictation's text, else "polish".
//
// Control hooks: the state document "polish", written by tests:
//   "byRequest": {"<request id>": script}, "next": [script, ...] (taken in order by ids
//   without their own; kept for that id, so a resend gets the same)
// A script object may hold:
//   "text"         the answer's text in place of the polish rules (a revision's rewrite) or,
//                  in reading mode, of the translation, where it is answered even when blank
//   "translation"  the text answered when a target is asked; without it the answer carries
//                  no "translationTarget" (selection and dictation)
//   "translationTarget", "sourceLanguage"
//                  in reading mode, answered in place of the built-in ones; null leaves the
//                  member out
//   "instruction"  answered as "userInstruction"
//   "pending"      n: the first n requests with this id answer 409 "voice_request_pending"
//                  (not in reading mode)
//   "error"        {"status", "code", "state"?, "retryAfter"?}: answered instead
//   "hold"         true: the answer waits for a release of "/v1/polish"; a name: for a release
//                  of "/v1/polish#<name>"; a hold that ends otherwise cuts the connection
//   "times"        n: the script answers only the first n requests with this id; later ones
//                  get the built-in answer
void addPolishRoutes(StandinServer& server);

}  // namespace dovra::standin
