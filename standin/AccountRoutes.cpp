#include "AccountRoutes.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "IdentityRoutes.hpp"
#include "ServiceBearer.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"

namespace dovra::standin {
namespace {

using nlohmann::json;

// Drops every entry of a token table that was issued to `uid`.
void forgetTokensOf(StandinState& state, const char* table, const std::string& uid) {
    state.update(table, [&](json& tokens) {
        if (!tokens.is_object()) return;
        // erase() returns the iterator after the removed entry, so the loop has no step of its
        // own. Entries that are not objects have no owner and stay.
        for (auto it = tokens.begin(); it != tokens.end();) {
            const bool owned = it->is_object() && it->value("uid", std::string()) == uid;
            it = owned ? tokens.erase(it) : std::next(it);
        }
    });
}

}  // namespace

void addAccountRoutes(StandinServer& server) {
    StandinState& state = server.state();
    server.addRoute("POST", "/v1/account/delete",
                    [&state](const StandinRequest& request, StandinResponse& response) {
                        const auto token = acceptBearer(state, request, response);
                        // Nothing is set here on a refusal: acceptBearer() was given the response
                        // for that.
                        if (!token) return;
                        if (const auto uid = uidForIdToken(state, *token)) {
                            state.update("identityAccounts", [&](json& accounts) {
                                if (accounts.is_object()) accounts.erase(*uid);
                            });
                            forgetTokensOf(state, "identityRefreshTokens", *uid);
                            forgetTokensOf(state, "identityIdTokens", *uid);
                        }
                        response.setJson(200, {{"deleted", true}});
                    });
}

}  // namespace dovra::standin
