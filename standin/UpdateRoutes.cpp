/*
 * Adds three read-only routes to a running server: one looks up a state document anew at each
 * request, and the other two send a page built once, when the route is added.
 */
#include "UpdateRoutes.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"

namespace dovra::standin {

void addUpdateRoutes(StandinServer& server) {
    // The manifest handler keeps this reference and uses it after this function has returned, so
    // the state must live as long as the routes do.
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
    // The help pages the settings' help row opens, Japanese and English.
    const auto helpPage = [](const char* lang, const char* title) {
        // The finished page moves into the handler, which owns it; the two pointers are read only
        // during this call.
        return [page = std::string("<!DOCTYPE html>\n<html lang=\"") + lang +
                       "\"><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title +
                       "</h1><p>Dovra Voice for the desktop.</p></body></html>\n"](
                   const StandinRequest&, StandinResponse& response) {
            response.setText(200, page, "text/html; charset=utf-8");
        };
    };
    server.addRoute("GET", "/help/mac", helpPage("ja", "Dovra Voice ヘルプ"));
    server.addRoute("GET", "/en/help/mac", helpPage("en", "Dovra Voice Help"));
}

}  // namespace dovra::standin
