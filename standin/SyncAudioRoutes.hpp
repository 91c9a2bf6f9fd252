#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

class StandinServer;
class StandinState;

// The service's cloud audio of recordings, per account and memo, each path with a bearer token
// (see acceptBearer) and the memo's id in the query key "memo" (400 "invalid_request" when it
// is missing, empty, longer than 200 bytes, "." or "..", or holds "/", "\" or a control
// character, so that no id names a place outside the account's audio folder).
//   POST /v1/sync/audio/put     ?memo=&part=N&ms=M, the part's audio as the body: stores it
//                               in place of any earlier audio of that part; {"part", "ms",
//                               "bytes"}. 400 "invalid_part" for a part that is no decimal
//                               number up to 99,999, an ms outside 1 to 600,000 or an empty
//                               body; 413 "too_large" above 2,000,000 bytes; 403
//                               "audio_quota_exceeded" when the account's audio would pass
//                               its limit.
//   POST /v1/sync/audio/list    ?memo=: {"parts": [{"part", "ms"}]} in part order.
//   POST /v1/sync/audio/get     ?memo=&part=N: the part's audio, "application/octet-stream";
//                               404 "not_found" when the service does not hold it.
//   POST /v1/sync/audio/delete  ?memo=: removes every part of the memo; {"deleted": count}.
// The audio lies in the state folder under "sync-audio/<account in hex>/<memo>/part-N.audio"
// (in memory for a state kept in memory); the state document "syncAudio" {"<account>":
// {"<memo>": {"<N>": {"ms", "bytes"}}}} says which parts are held. The limit is the document
// "syncLimits"'s "audioLimitBytes" (1,000,000,000 bytes when absent).
void addSyncAudioRoutes(StandinServer& server);

// The status answer's "audio" member for `account`: {"available", "usedBytes", "limitBytes",
// "keepDays"}.
nlohmann::json cloudAudioStatus(const StandinState& state, const std::string& account);

// Removes all of `account`'s cloud audio, as the end of sync consent with deleteRemote does.
void wipeCloudAudio(StandinState& state, const std::string& account);

}  // namespace dovra::standin
