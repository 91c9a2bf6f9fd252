#pragma once

// A test "browser" for the sign-in pages of the stand-in: it completes the hosted sign-in page
// and follows Google's authorization page, posting or redirecting to the loopback receiver
// the way a real browser would.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Bytes.hpp"
#include "service/FormEncoding.hpp"
#include "tests/auth/RawPeer.hpp"
#include "tests/support/RawHttp.hpp"

namespace dovra::test {

// The query value of `name` in `url`, percent escapes decoded.
inline std::string queryValue(const std::string& url, const std::string& name) {
    const auto start = url.find("?" + name + "=") != std::string::npos ? url.find("?" + name + "=")
                                                                       : url.find("&" + name + "=");
    if (start == std::string::npos) return {};
    const auto from = start + name.size() + 2;
    const std::string raw = url.substr(from, url.find('&', from) - from);
    return percentDecoded(raw).value_or(raw);
}

// "http://127.0.0.1:<port><target>" split into the port and the target.
inline std::pair<std::uint16_t, std::string> loopbackTarget(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    const auto slash = url.find('/', prefix.size());
    const auto query = url.find('?', prefix.size());
    const auto end = std::min(slash, query);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), end - prefix.size())));
    std::string target = end == std::string::npos ? "/" : url.substr(end);
    if (target.starts_with('?')) target = "/" + target;
    return {port, target};
}

inline std::string headerValue(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

inline std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The stand-in's sign-in page completed as `email`, the JSON way: the answer carries the
// redirect, the state and the refresh token the page would post to the receiver.
inline nlohmann::json completeSignInPage(int standinPort, const std::string& pageURL,
                                         const std::string& email) {
    const std::string body = stringOf(formURLEncoded({{"provider", queryValue(pageURL, "provider")},
                                                      {"redirect", queryValue(pageURL, "redirect")},
                                                      {"state", queryValue(pageURL, "state")},
                                                      {"email", email}}));
    const auto answer =
        exchangeRaw("127.0.0.1", standinPort,
                    "POST /auth/desktop HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(answer && statusLine(*answer) == "HTTP/1.1 200 OK") << answer.value_or("no answer");
    if (!answer) return nlohmann::json::object();
    return nlohmann::json::parse(answer->substr(answer->find("\r\n\r\n") + 4));
}

// Posts what the completed page sends back to the receiver; returns the receiver's answer.
inline std::string postSignInCallback(const nlohmann::json& completed) {
    const std::string body =
        stringOf(formURLEncoded({{"state", completed.value("state", "")},
                                 {"refresh_token", completed.value("refresh_token", "")}}));
    const auto [port, target] = loopbackTarget(completed.value("redirect", ""));
    return RawPeer::exchange(
               port, "POST " + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body)
        .value_or("no answer");
}

// Follows Google's authorization page at the stand-in as `choice` says (a login hint or a
// refusal), then brings the redirect to the loopback receiver; returns the receiver's answer.
inline std::string followGoogleAuthorization(const std::string& url, const std::string& choice) {
    const auto [port, target] = loopbackTarget(url + choice);
    const auto answer =
        exchangeRaw("127.0.0.1", port,
                    "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer && statusLine(*answer) == "HTTP/1.1 302 Found")
        << answer.value_or("no answer");
    if (!answer) return "no answer";
    const std::string location = headerValue(*answer, "Location");
    const auto [receiverPort, redirectTarget] = loopbackTarget(location);
    return RawPeer::exchange(receiverPort,
                             "GET " + redirectTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        .value_or("no answer");
}

}  // namespace dovra::test
