// Which URLs the program hands to the user's browser.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/WebPage.hpp"

namespace dovra {
namespace {

TEST(WebPage, OnlyWellFormedHttpPagesWithAHostReachTheBrowser) {
    struct Case {
        std::string url;
        bool openable;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:40123/auth/desktop?provider=google&state=abc", true},
        {"https://accounts.example.com/o/oauth2/v2/auth?client_id=x", true},
        {"", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.com", false},
        {"http://", false},
        {"https:///path-only", false},
        {"http://exa mple.com/", false},
        {"--help", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isOpenableWebPage(c.url), c.openable) << c.url;
    }
    EXPECT_FALSE(openWebPage("file:///etc/passwd")) << "refused before any handler runs";
}

// The contact row's address goes to the mail program only as a plain local@domain.
TEST(WebPage, OnlyPlainAddressesReachTheMailProgram) {
    EXPECT_TRUE(isOpenableMailAddress("help@dovra.example"));
    EXPECT_FALSE(isOpenableMailAddress("help@dovra.example?body=x"));
    EXPECT_FALSE(isOpenableMailAddress("x@y.z&to=z@y.x"));
    EXPECT_FALSE(openMailAddress("help@dovra.example\nBcc: x@y.z"))
        << "refused before any handler runs";
}

// A shared history entry: the body alone, every character that is not unreserved encoded, so no
// text can add a recipient, subject or other header.
TEST(WebPage, AMailDraftCarriesOnlyTheEncodedBody) {
    EXPECT_EQ(mailDraftUrl("Call the bank"), "mailto:?body=Call%20the%20bank");
    EXPECT_EQ(mailDraftUrl("a&to=x@example.com\nü?#"),
              "mailto:?body=a%26to%3Dx%40example.com%0A%C3%BC%3F%23");
}

}  // namespace
}  // namespace dovra
