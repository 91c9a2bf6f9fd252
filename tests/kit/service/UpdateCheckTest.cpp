#include "service/UpdateCheck.hpp"

#include "FakeTransports.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"
#include "service/DovraConfig.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovra {
namespace {

using testing_support::FakeTransport;

const std::string kFallback = "https://dovra.example/#get-mac";

Bytes manifest(const std::string& json) { return bytesOf(json); }

TEST(UpdateCheckTest, BaseGivesManifestURLFallbackPageAndHost) {
    const UpdateCheck site("https://Dovra.Example");
    EXPECT_EQ(site.manifestURL(), "https://Dovra.Example/desktop/mac/latest.json");
    EXPECT_EQ(site.fallbackPage(), kFallback);
    EXPECT_EQ(site.webHost(), "dovra.example");

    EXPECT_EQ(UpdateCheck("https://dovra.example/site/").manifestURL(),
              "https://dovra.example/site/desktop/mac/latest.json");

    // The embedded stand-in: fetched over loopback HTTP, trusted links still https on its host.
    const UpdateCheck loopback("http://127.0.0.1:4567");
    EXPECT_EQ(loopback.manifestURL(), "http://127.0.0.1:4567/desktop/mac/latest.json");
    EXPECT_EQ(loopback.fallbackPage(), "https://127.0.0.1/#get-mac");
    EXPECT_TRUE(loopback.isTrustedLink("https://127.0.0.1/downloads/dovra.tar.gz"));
    EXPECT_TRUE(loopback.isTrustedLink(loopback.fallbackPage()));
    EXPECT_FALSE(loopback.isTrustedLink("http://127.0.0.1:4567/downloads/dovra.tar.gz"));
    EXPECT_FALSE(loopback.isTrustedLink("https://127.0.0.1:4567/downloads/dovra.tar.gz"));

    for (const char* bad : {"", "dovra.example", "ftp://dovra.example", "https://", "https:///x",
                            "https://user@dovra.example", "https://dovra.example?x=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UpdateCheck{bad}, std::invalid_argument);
    }
}

TEST(UpdateCheckTest, VersionParts) {
    using Parts = std::optional<std::vector<int>>;
    const std::pair<const char*, Parts> cases[] = {
        {"1.4.0", std::vector{1, 4, 0}},
        {"v1.4", std::vector{1, 4}},
        {"V2", std::vector{2}},
        {" \t1.2.3.4\t ", std::vector{1, 2, 3, 4}},
        {"\xE3\x80\x80"
         "1.2\xC2\xA0",
         std::vector{1, 2}},  // ideographic and no-break spaces
        {"007.010", std::vector{7, 10}},
        {"999999.0", std::vector{999999, 0}},
        {"1..2", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1234567", std::nullopt},
        {"1.4-beta", std::nullopt},
        {"V", std::nullopt},
        {"", std::nullopt},
        {".1", std::nullopt},
        {"1.", std::nullopt},
        {"vv1", std::nullopt},
        {"v 1", std::nullopt},
        {"1.2\n", std::nullopt},  // line breaks are not trimmed
        {"+1", std::nullopt},
        {"\xD9\xA1.2", std::nullopt},  // Arabic-Indic digit one
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(UpdateCheck::versionParts(text), expected);
    }
}

TEST(UpdateCheckTest, IsNewerComparesPartByPartWithMissingPartsAsZero) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"1.4.0", "1.3.9", true},     {"1.2.10", "1.2.9", true},  {"2", "1.9.9", true},
        {"1.2", "1.2.0", false},      {"1.2.0", "1.2", false},    {"1.4.0", "1.4", false},
        {"1.4.0", "V1.4.0.0", false}, {"1.3.9", "1.4.0", false},  {"1.0.0.1", "1", true},
        {"v10", "9.99", true},        {"1.4-beta", "1.0", false}, {"2.0", "1.0-beta", false},
        {"2.0", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.running);
        EXPECT_EQ(UpdateCheck::isNewer(c.candidate, c.running), c.newer);
    }
}

TEST(UpdateCheckTest, TrustedLinksAreHttpsOnTheWebHostWithoutUserAndOnPort443) {
    const UpdateCheck site("https://dovra.example");
    const std::pair<const char*, bool> cases[] = {
        {"https://dovra.example/downloads/dovra-1.4.0.tar.gz", true},
        {"https://dovra.example", true},
        {"HTTPS://DOVRA.EXAMPLE/Get", true},
        {"https://dovra.example:443/get", true},
        {"https://dovra.example/get?v=1.4#linux", true},
        {"https://dovra.example#@evil.example", true},  // "@" in the fragment is not user info
        {"https://dovra.example/%7Eget", true},
        {"http://dovra.example/get", false},
        {"ftp://dovra.example/get", false},
        {"https://evil.example/get", false},
        {"https://get.dovra.example/get", false},
        {"https://dovra.example.evil.example/get", false},
        {"https://dovra.exampl/get", false},
        {"https://dovra.example./get", false},
        {"https://dovra.example:8443/get", false},
        {"https://dovra.example:80/get", false},
        {"https://dovra.example:99999/get", false},
        {"https://user@dovra.example/get", false},
        {"https://user:secret@dovra.example/get", false},
        {"https://@dovra.example/get", false},
        {"https://dovra.example@evil.example/get", false},
        {"https://dovra.example:443@evil.example/get", false},
        {"https://dovra.example\\@evil.example/get", false},
        {"https://evil.example\\.dovra.example/get", false},
        {"https://dovra.example%2Eevil.example/get", false},
        {"https://%64ovra.example/get", false},
        {"https://d\xD0\xBEvra.example/get", false},  // Cyrillic o
        {"https://xn--dvra-1we.example/get", false},
        {"https://dovra.example/get file", false},
        {" https://dovra.example/get", false},
        {"https://dovra.example/get\n", false},
        {"https://dovra.example\t/get", false},
        {"https://dovra.example/get%zz", false},
        {"https:dovra.example/get", false},
        {"https:///dovra.example/get", false},
        {"//dovra.example/get", false},
        {"/get", false},
        {"", false},
        {"javascript:alert(1)//dovra.example", false},
        {"https://[::1]/get", false},
    };
    for (const auto& [link, trusted] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(site.isTrustedLink(link), trusted);
    }
    EXPECT_TRUE(site.isTrustedLink(site.fallbackPage()));
}

TEST(UpdateCheckTest, ParseManifestTakesTheFirstTrustedLinkOrTheFallbackPage) {
    const UpdateCheck site("https://dovra.example");
    using Manifest = UpdateCheck::Manifest;
    const std::pair<const char*, std::optional<Manifest>> cases[] = {
        {R"({"version":"1.4.0","download":"https://dovra.example/d"})",
         Manifest{"1.4.0", "https://dovra.example/d"}},
        {R"({"version":"1.4.0","url":"https://dovra.example/u"})",
         Manifest{"1.4.0", "https://dovra.example/u"}},
        {R"({"version":"1.4.0","download":"https://dovra.example/d","url":"https://dovra.example/u"})",
         Manifest{"1.4.0", "https://dovra.example/d"}},
        {R"({"version":"1.4.0","download":"http://dovra.example/d","url":"https://dovra.example/u"})",
         Manifest{"1.4.0", "https://dovra.example/u"}},
        {R"({"version":"1.4.0","download":"not a url","url":"https://dovra.example/u"})",
         Manifest{"1.4.0", "https://dovra.example/u"}},
        {R"({"version":"1.4.0","download":42,"url":"https://dovra.example/u"})",
         Manifest{"1.4.0", "https://dovra.example/u"}},
        {R"({"version":"1.4.0","download":"https://evil.example/d","url":"https://dovra.example:8443/u"})",
         Manifest{"1.4.0", kFallback}},
        {R"({"version":"1.4.0","download":"https://user@dovra.example/d"})",
         Manifest{"1.4.0", kFallback}},
        {R"({"version":"1.4.0"})", Manifest{"1.4.0", kFallback}},
        {R"({"version":" v1.4.0\t","notes":["x"]})", Manifest{" v1.4.0\t", kFallback}},
        {R"({"version":"1.4-beta","download":"https://dovra.example/d"})", std::nullopt},
        {R"({"version":1.4,"download":"https://dovra.example/d"})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"download":"https://dovra.example/d"})", std::nullopt},
        {R"(["1.4.0"])", std::nullopt},
        {R"("1.4.0")", std::nullopt},
        {R"({"version":"1.4.0")", std::nullopt},
        {R"({"version":"1.4.0"} trailing)", std::nullopt},
        {"", std::nullopt},
        {"\xFF\xFE", std::nullopt},
        {"{\"version\":\"1.4.0\",\"download\":\"https://dovra.example/\xFF\"}", std::nullopt},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(site.parseManifest(manifest(json)), expected);
    }
}

TEST(UpdateCheckTest, NoticeOnlyForANewerVersion) {
    const UpdateCheck site("https://dovra.example");
    const Bytes trusted =
        manifest(R"({"version":"1.4.0","download":"https://dovra.example/dovra-1.4.0.tar.gz"})");
    EXPECT_EQ(site.notice(trusted, "1.3.9"),
              (UpdateNotice{"1.4.0", "https://dovra.example/dovra-1.4.0.tar.gz"}));
    for (const char* running : {"1.4", "1.4.0", "V1.4.0.0", "1.5", "1.4-beta", "", "V"}) {
        SCOPED_TRACE(running);
        EXPECT_EQ(site.notice(trusted, running), std::nullopt);
    }
    EXPECT_EQ(
        site.notice(manifest(R"({"version":"v2","download":"http://dovra.example/x"})"), "1.3.9"),
        (UpdateNotice{"v2", kFallback}));
    EXPECT_EQ(site.notice(manifest(R"({"version":"2..0"})"), "1.3.9"), std::nullopt);
}

class UpdateCheckFetchTest : public ::testing::Test {
protected:
    static std::string body(const std::string& version = "1.4.0") {
        return R"({"version":")" + version + R"(","download":"https://dovra.example/get"})";
    }

    UpdateCheck site_{"https://dovra.example"};
    FakeTransport transport_;
};

TEST_F(UpdateCheckFetchTest, SendsOneManifestRequest) {
    transport_.answer(200, body());
    EXPECT_EQ(site_.check("1.3.9", transport_),
              (UpdateNotice{"1.4.0", "https://dovra.example/get"}));

    const auto requests = transport_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, "https://dovra.example/desktop/mac/latest.json");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), DovraConfig::userAgent());
    EXPECT_EQ(requests[0].timeout, 20);
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(UpdateCheckFetchTest, OnlyStatus200Counts) {
    for (int status : {201, 203, 204, 206, 301, 304, 404, 500, 0}) {
        SCOPED_TRACE(status);
        transport_.answer(status, body());
        EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);
    }
}

TEST_F(UpdateCheckFetchTest, BodyCapIs16384Bytes) {
    const std::string exact =
        body() + std::string(UpdateCheck::kMaxManifestBytes - body().size(), ' ');
    ASSERT_EQ(exact.size(), 16'384u);
    transport_.answer(200, exact);
    EXPECT_EQ(site_.check("1.3.9", transport_),
              (UpdateNotice{"1.4.0", "https://dovra.example/get"}));
    transport_.answer(200, exact + " ");
    EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);
}

TEST_F(UpdateCheckFetchTest, FailuresEndWithoutNotice) {
    transport_.fail(APIError::local("network"));
    EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);
    transport_.fail(CancellationError());
    EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);
    transport_.fail(std::runtime_error("anything"));
    EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);
    transport_.answer(200, "<html>maintenance</html>");
    EXPECT_EQ(site_.check("1.3.9", transport_), std::nullopt);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(site_.check("1.3.9", transport_, stop.get_token()), std::nullopt);
    EXPECT_EQ(transport_.requests().size(), 4u);
}

}  // namespace
}  // namespace dovra
