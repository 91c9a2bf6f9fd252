#pragma once

namespace dovra::standin {

class StandinServer;

// The maker's web site as far as the program reads it: GET /desktop/mac/latest.json answers
// the state document "updateManifest" as JSON (404 while it is not set), so a test publishes
// a release by setting that document. GET /help/mac and /en/help/mac answer a short help page
// in Japanese and English.
void addUpdateRoutes(StandinServer& server);

}  // namespace dovra::standin
