/*
 * Answers a request with a JSON description of itself once its bearer token is accepted. One
 * handler is registered for five methods, and all of them read tokens from the server's shared
 * state.
 */
#include "EchoRoutes.hpp"

#include <nlohmann/json.hpp>

#include "ServiceBearer.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Utf8.hpp"

namespace dovra::standin {
namespace {

constexpr const char* kEchoPath = "/_standin/echo";

void echo(StandinState& state, const StandinRequest& request, StandinResponse& response) {
    // On refusal the response is left as acceptBearer() set it.
    if (!acceptBearer(state, request, response)) {
        return;
    }
    response.setJson(200, {{"method", request.method},
                           {"path", request.path},
                           {"query", request.query},
                           {"headers", request.headers},
                           {"body", repairUtf8(request.body)},
                           {"contentType", request.header("content-type")},
                           {"remotePort", request.remotePort}});
}

}  // namespace

void addEchoRoutes(StandinServer& server) {
    StandinState& state = server.state();
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        server.addRoute(method, kEchoPath,
                        [&state](const StandinRequest& request, StandinResponse& response) {
                            echo(state, request, response);
                        });
    }
}

}  // namespace dovra::standin
