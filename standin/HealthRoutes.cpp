/*
 * Registers one route with a fixed answer; its handler reads neither the request nor any state, so
 * it does not depend on a test's setup.
 */
#include "HealthRoutes.hpp"

#include <nlohmann/json.hpp>

#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"

namespace dovra::standin {

void addHealthRoutes(StandinServer& server) {
    server.addRoute("GET", "/_standin/health",
                    [](const StandinRequest&, StandinResponse& response) {
                        response.setJson(200, {{"ok", true}, {"version", DOVRA_STANDIN_VERSION}});
                    });
}

}  // namespace dovra::standin
