#pragma once

#include <optional>
#include <string>

namespace dovra::standin {

class StandinState;
struct StandinRequest;
struct StandinResponse;

// The bearer check of the service's own paths. A token is accepted when the identity routes
// issued it and it is still good, or when a test listed it in the state document "tokens"
// {"valid": [...]}; one listed under "unverified" answers 403 {"error":"email_not_verified"}.
// A missing or unknown token answers 401 {"error":"unauthorized"}. Returns the accepted token,
// or nothing with `response` filled in.
std::optional<std::string> acceptBearer(StandinState& state, const StandinRequest& request,
                                        StandinResponse& response);

// Whose records an accepted token reaches: the user id of a token the identity routes issued
// (so a refreshed token finds the same records), else the token itself.
std::string accountOfBearer(StandinState& state, const std::string& token);

}  // namespace dovra::standin
