#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "service/UpdateCheck.hpp"
#include "tests/support/StandinTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace dovra {
namespace {

// The manifest route of the stand-in, reached over real HTTP with the program's transport.
// The stand-in's base is loopback http; the links it publishes are https on its host, so the
// trust test runs exactly as it does against the maker's site.
class UpdateCheckHttpTest : public test::StandinTest {
protected:
    std::optional<UpdateNotice> check(const std::string& running) {
        const UpdateCheck site(baseUrl());
        return site.check(running, transport_);
    }

    URLSessionTransport transport_{DovraConfig::userAgent()};
};

TEST_F(UpdateCheckHttpTest, NewerReleaseGivesItsTrustedLink) {
    standin().setStateDocument("updateManifest",
                               {{"version", "99.1.0"},
                                {"download", "https://127.0.0.1/downloads/dovra-99.1.0.tar.gz"},
                                {"notes", "ignored"}});
    EXPECT_EQ(check("1.0.0"),
              (UpdateNotice{"99.1.0", "https://127.0.0.1/downloads/dovra-99.1.0.tar.gz"}));
    EXPECT_EQ(check("99.1"), std::nullopt);

    const auto requests = standin().requests("/desktop/mac/latest.json");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), DovraConfig::userAgent());
}

TEST_F(UpdateCheckHttpTest, LinkToTheStandinItselfIsReplacedByTheFallbackPage) {
    const std::string plainLink = baseUrl() + "/downloads/dovra.tar.gz";
    standin().setStateDocument("updateManifest", {{"version", "v99"}, {"download", plainLink}});
    EXPECT_EQ(check("1.0.0"), (UpdateNotice{"v99", "https://127.0.0.1/#get-mac"}));
}

TEST_F(UpdateCheckHttpTest, NoPublishedReleaseOrAnOddAnswerGivesNothing) {
    EXPECT_EQ(check("1.0.0"), std::nullopt);  // 404 while nothing is published

    const std::string manifest = R"({"version":"99.0","download":"https://127.0.0.1/d"})";
    standin().script({{"path", "/desktop/mac/latest.json"},
                      {"status", 203},
                      {"body", manifest},
                      {"contentType", "application/json"}});
    EXPECT_EQ(check("1.0.0"), std::nullopt);
    standin().script({{"path", "/desktop/mac/latest.json"},
                      {"status", 200},
                      {"body", manifest + std::string(UpdateCheck::kMaxManifestBytes, ' ')},
                      {"contentType", "application/json"}});
    EXPECT_EQ(check("1.0.0"), std::nullopt);
    // An answer that never ends is read no further than one byte past the limit.
    standin().script({{"path", "/desktop/mac/latest.json"}, {"endless", true}, {"body", manifest}});
    EXPECT_EQ(check("1.0.0"), std::nullopt);
    standin().script({{"path", "/desktop/mac/latest.json"},
                      {"status", 200},
                      {"body", manifest},
                      {"contentType", "application/json"}});
    EXPECT_EQ(check("1.0.0"), (UpdateNotice{"99.0", "https://127.0.0.1/d"}));
}

}  // namespace
}  // namespace dovra
