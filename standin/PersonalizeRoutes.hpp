#pragma once

namespace dovra::standin {

class StandinServer;

// The service's personalization paths, each with a bearer token (see acceptBearer):
//   POST /v1/personalize/script    {"language": text} (else 400 "invalid_request"): the reading
//                                  script of that language: {"steps": [{"type": "read",
//                                  "text"}, an untyped entry, a "free" one, ...], "sentences",
//                                  "maxSeconds"}. English unless the language's first subtag
//                                  has a script of its own.
//   POST /v1/personalize/profile?language=<tag>[&mode=recording]
//                                  body: a WAV file of 16-bit mono PCM at 16 kHz. 400
//                                  "invalid_audio" when it is no WAV, 413 "too_large" above
//                                  16 MB, 422 "unsupported_audio" for another encoding or
//                                  rate, 422 "too_short" under one second, 400
//                                  "invalid_language" / "invalid_mode". Answers {"profile":
//                                  {"accent", "region", "swaps", "words", "traits",
//                                  "summary"}} (and "mode": "recording" in that mode): the
//                                  words the recognizer hears, the pitch (YIN), loudness and
//                                  voicing as traits and summary, the swaps of the state.
//   POST /v1/personalize/speakers  {"audio": Base64 of any audio, "reference": Base64 of a WAV
//                                  as above, "languages": [text]} (else 400
//                                  "invalid_request"; 422 "unsupported_audio" when either does
//                                  not decode): {"selfShare": 0...1}, the similarity of the two
//                                  voices' pitch and spectral statistics (VoicePrint).
// State documents:
//   "personalizeScripts"  {"<language>": answer}: replaces the built-in script of a language
//                         (the whole tag first, then its first subtag)
//   "personalizeSwaps"    [{"spoken", "written"}]: the swaps every profile reports
// Faults and exact answers are the control interface's scripted answers.
void addPersonalizeRoutes(StandinServer& server);

}  // namespace dovra::standin
