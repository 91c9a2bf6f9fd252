/*
 * Decides whether a request's bearer token is accepted and which account it stands for.
 * acceptBearer combines the lists in the "tokens" document with the tokens known to uidForIdToken;
 * on success it leaves the response untouched, on refusal it fills it in. The token it returns is
 * what accountOfBearer takes.
 */
#include "ServiceBearer.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "IdentityRoutes.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinState.hpp"

namespace dovra::standin {
namespace {

bool listed(const nlohmann::json& tokens, const char* list, const std::string& token) {
    if (!tokens.is_object()) return false;
    auto found = tokens.find(list);
    return found != tokens.end() && found->is_array() &&
           std::find(found->begin(), found->end(), token) != found->end();
}

}  // namespace

std::optional<std::string> acceptBearer(StandinState& state, const StandinRequest& request,
                                        StandinResponse& response) {
    static const std::string kBearer = "Bearer ";
    const std::string authorization = request.header("authorization");
    // The scheme must be spelled exactly "Bearer " with one space; any other header, or none,
    // becomes an empty token and answers 401.
    const std::string token =
        authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : std::string();
    if (token.empty()) {
        response.setJson(401, {{"error", "unauthorized"}});
        return std::nullopt;
    }
    const auto tokens = state.document("tokens").value_or(nlohmann::json::object());
    // Tested before acceptance, so a token that is also listed as valid, or was issued by the
    // identity routes, still answers 403.
    if (listed(tokens, "unverified", token)) {
        response.setJson(403, {{"error", "email_not_verified"}});
        return std::nullopt;
    }
    if (listed(tokens, "valid", token) || uidForIdToken(state, token)) return token;
    response.setJson(401, {{"error", "unauthorized"}});
    return std::nullopt;
}

std::string accountOfBearer(StandinState& state, const std::string& token) {
    // The prefixes keep the two kinds of key apart: a listed token "abc" becomes "token:abc" and
    // cannot meet the records of user id "abc", which are under "uid:abc".
    if (std::optional<std::string> uid = uidForIdToken(state, token)) return "uid:" + *uid;
    return "token:" + token;
}

}  // namespace dovra::standin
