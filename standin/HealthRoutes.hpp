#pragma once

namespace dovra::standin {

class StandinServer;

// GET /_standin/health → {"ok":true,"version":...}: lets a starter see the stand-in is up.
void addHealthRoutes(StandinServer& server);

}  // namespace dovra::standin
