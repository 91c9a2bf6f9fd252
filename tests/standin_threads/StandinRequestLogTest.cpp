// The request log meeting the threads that serve connections: each thread records its requests
// and later marks their answers sent, while a control call waits for them on another thread.
// Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Bytes.hpp"
#include "platform/HTTPTypes.hpp"
#include "platform/URLSessionTransport.hpp"
#include "standin/StandinRequest.hpp"
#include "standin/StandinResponse.hpp"
#include "standin/StandinServer.hpp"
#include "standin/StandinState.hpp"

namespace dovra::standin {
namespace {

constexpr int kClients = 4;
constexpr int kRequestsEach = 10;

TEST(StandinRequestLog, AWaitForAnsweredRequestsSeesEveryExchangeTimedWhole) {
    StandinServer server(StandinState::inMemory(), true);
    server.addRoute("GET", "/health", [](const StandinRequest&, StandinResponse& response) {
        response.setJson(200, {{"ok", true}});
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.bind("127.0.0.1", 0));
    std::thread serving([&server] { server.run(); });

    // The reader waits while the clients run, on a connection of its own.
    std::string listed;
    std::thread reader([&] {
        URLSessionTransport transport("test");
        HTTPRequest request;
        request.url = base + "/_control/requests?path=/health&answered=1&waitMs=60000&atLeast=" +
                      std::to_string(kClients * kRequestsEach);
        request.setHeader("x-standin-control", server.controlToken());
        listed = stringOf(transport.send(request, {}).data);
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&base] {
            URLSessionTransport transport("test");  // keeps its connection between requests
            HTTPRequest request;
            request.url = base + "/health";
            for (int n = 0; n < kRequestsEach; ++n)
                EXPECT_EQ(transport.send(request, {}).status, 200);
        });
    }
    for (auto& client : clients) client.join();
    reader.join();
    server.stop();
    serving.join();

    const auto log = nlohmann::json::parse(listed);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kClients * kRequestsEach));
    for (const auto& entry : log) {
        ASSERT_TRUE(entry.contains("answerLastByteAt")) << entry.dump();
        EXPECT_LE(entry["firstByteAt"].get<std::int64_t>(),
                  entry["answerLastByteAt"].get<std::int64_t>());
    }
}

}  // namespace
}  // namespace dovra::standin
