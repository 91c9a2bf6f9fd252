#include "UpdateRoutes.hpp"

#include <nlohmann/json.hpp>

#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"

namespace dovra::standin {

void addUpdateRoutes(StandinServer& server) {
    StandinState& state = server.state();
    server.addRoute("GET", "/desktop/mac/latest.json",
                    [&state](const StandinRequest&, StandinResponse& response) {
                        const auto manifest = state.document("updateManifest");
                        if (!manifest) {
                            response.setError(404, "not_found", "no release is published");
                            return;
                        }
                        response.setJson(200, *manifest);
                        response.setHeader("Cache-Control", "no-cache");
                    });
}

}  // namespace dovra::standin
