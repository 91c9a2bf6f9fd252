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

}  // namespace dovra::standin
