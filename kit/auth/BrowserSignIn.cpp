/*
 * Carries one browser sign-in from the random state to the refresh token, and reads the HTTP
 * callback that ends it. run() starts a loopback receiver, puts its port and the state into the
 * page's URL, opens that URL and waits. The receiver hands the bytes it gets to parseRequest,
 * whose four results decide whether it goes on reading, refuses the request, fails the attempt or
 * returns the token. The state ties the two halves together: a callback counts only if it carries
 * the state that run() made.
 */
#include "auth/BrowserSignIn.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "auth/AuthError.hpp"
#include "auth/BrowserSignInReceiver.hpp"
#include "auth/GoogleOAuth.hpp"
#include "auth/PKCE.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "service/DovraConfig.hpp"
#include "service/FormEncoding.hpp"
#include "service/ServiceURL.hpp"

namespace dovra::BrowserSignIn {
namespace {

// Applies while the blank line that ends the header has not arrived: up to this many bytes
// parseRequest asks for more, beyond it the request is ignored.
constexpr std::size_t kMaximumHeader = 65536;
// The largest Content-Length accepted, so 65536 passes and 65537 makes the request invalid.
constexpr long kMaximumBody = 65536;

// Splits at `separator` as the page's reader always has: empty pieces dropped, and at most
// `maxSplits` splits counted among the pieces kept (the rest stays whole).
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits = SIZE_MAX) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        if (i > start) {
            pieces.push_back(text.substr(start, i - start));
            // The limit counts pieces kept, not separators met. With '=' and a limit of 1, "a=b=c"
            // gives "a" and "b=c", while "=a=b" gives "a" and "b" because the leading separator
            // yields no piece.
            if (pieces.size() == maxSplits) {
                start = i + 1;
                if (start < text.size()) pieces.push_back(text.substr(start));
                return pieces;
            }
        }
        start = i + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

// Keeps empty lines and gives at least one line even for empty text, which is why parseRequest can
// take front() without a check.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// A whole decimal number with an optional sign; nullopt for anything else or beyond `limit`
// either way.
std::optional<long> boundedInteger(std::string_view text, long limit) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long value = 0;
    bool tooLarge = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Adding up stops once the limit is passed, so a long run of digits cannot overflow: with
        // a limit of 65536 the value never gets beyond 655369.
        if (!tooLarge) {
            value = value * 10 + (c - '0');
            tooLarge = value > limit;
        }
    }
    if (tooLarge) return std::nullopt;
    return negative ? -value : value;
}

// A form field: a malformed escape, or escapes that do not make UTF-8, give the empty text.
std::string formDecode(std::string_view text) { return percentDecoded(text, true).value_or(""); }

// Returns nullopt both for a missing header and for a bad one; `invalid` tells them apart, as the
// caller takes a missing length as 0 but ignores a request with a bad one. The search starts at
// index 1 to pass over the request line.
std::optional<long> contentLength(const std::vector<std::string_view>& lines, bool& invalid) {
    std::optional<long> length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto pieces = splitDroppingEmpty(lines[i], ':', 1);
        if (pieces.size() != 2) continue;
        if (lowercasedRoot(trimWhitespaces(pieces[0])) != "content-length") continue;
        const auto value = boundedInteger(trimWhitespaces(pieces[1]), kMaximumBody);
        if (!value || *value < 0) {
            invalid = true;
            return std::nullopt;
        }
        // The search goes on after a match, so of several good lengths the last one counts, and a
        // single bad one still rejects the request.
        length = *value;
    }
    return length;
}

}  // namespace

std::string toString(Provider provider) {
    switch (provider) {
        case Provider::google:
            return "google";
        case Provider::apple:
            return "apple";
    }
    return "google";
}

std::optional<Provider> providerFromString(std::string_view text) {
    if (text == "google") return Provider::google;
    if (text == "apple") return Provider::apple;
    return std::nullopt;
}

std::optional<std::string> signInPage(std::string_view webBase) {
    return appendingPath(webBase, pagePath);
}

std::optional<std::string> signInPage() {
    const auto& base = DovraConfig::webBase();
    return base ? signInPage(*base) : std::nullopt;
}

std::string redirectURL(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(callbackPath);
}

std::string url(Provider provider, std::uint16_t port, const std::string& state,
                const std::string& pageURL) {
    const Bytes query = formURLEncoded(
        {{"provider", toString(provider)}, {"redirect", redirectURL(port)}, {"state", state}});
    return replacingQuery(pageURL, stringOf(query));
}

std::string run(Provider provider, const OpenFunction& open, const std::string& pageURL,
                double timeoutSeconds, std::shared_ptr<const Clock> clock, std::stop_token stop) {
    // A new state for each run, so a late callback from an earlier attempt does not match this
    // one.
    const std::string state = randomURLSafeToken(32);
    BrowserSignInReceiver receiver(state, l10n::text("auth.browser_return_page", l10n::kKitTable),
                                   std::move(clock));
    // Whatever happens, nothing of the attempt outlives it.
    struct StopAtEnd {
        BrowserSignInReceiver& receiver;
        ~StopAtEnd() { receiver.stop(); }
    } stopAtEnd{receiver};
    // The receiver must listen before the browser opens, because the port it gets is part of the
    // redirect in the URL. `stop` is copied here, as it is still needed for the wait below.
    const std::uint16_t port = receiver.start(stop);
    if (!open(url(provider, port, state, pageURL))) {
        throw AuthError::withKey("browser_failed", "auth.browser_failed");
    }
    return receiver.waitForToken(timeoutSeconds, std::move(stop));
}

// Takes the bytes received so far and can be called again with more after Incomplete. Method and
// path are checked before the body is waited for, so a request for something else is ignored as
// soon as its header is in.
Request parseRequest(std::string_view received, std::string_view expectedState) {
    const auto blank = received.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        if (received.size() <= kMaximumHeader) return Incomplete{};
        return Ignore{};
    }
    // `header` and the lines cut from it are views that may point into this string, so it has to
    // live as long as they do.
    std::string storage;
    const std::string_view header = validUtf8View(received.substr(0, blank), storage);
    const auto lines = splitLines(header);
    const auto requestLine = splitDroppingEmpty(lines.front(), ' ');
    if (requestLine.size() < 2 || requestLine[0] != "POST") return Ignore{};
    // A query after the path does not matter: "/callback?x=1" is cut to "/callback" before the
    // comparison.
    if (requestLine[1].substr(0, requestLine[1].find('?')) != callbackPath) return Ignore{};

    bool invalidLength = false;
    const long length = contentLength(lines, invalidLength).value_or(0);
    if (invalidLength) return Ignore{};
    // The body is measured on the raw bytes, since Content-Length counts those and not the text
    // after UTF-8 handling. Bytes beyond the stated length are not read.
    const std::string_view rest = received.substr(blank + 4);
    if (rest.size() < static_cast<std::size_t>(length)) return Incomplete{};

    std::string bodyStorage;
    const std::string_view body =
        validUtf8View(rest.substr(0, static_cast<std::size_t>(length)), bodyStorage);
    std::map<std::string, std::string> fields;
    for (std::string_view field : splitDroppingEmpty(body, '&')) {
        const auto pieces = splitDroppingEmpty(field, '=', 1);
        if (pieces.empty()) continue;
        // A repeated name keeps its last value. "state=" gives an empty value, and "=x" gives the
        // name "x" with an empty value, since empty pieces are dropped.
        fields[formDecode(pieces[0])] = pieces.size() > 1 ? formDecode(pieces[1]) : std::string();
    }
    // The state is checked before the token, so only a callback of this attempt can give Failed
    // and end the wait; a stranger's request is merely ignored.
    const auto state = fields.find("state");
    if (fields.empty() || state == fields.end() || !statesMatch(state->second, expectedState)) {
        return Ignore{};
    }
    const auto token = fields.find("refresh_token");
    std::string refreshToken =
        token == fields.end() ? std::string() : trimWhitespacesAndNewlines(token->second);
    if (refreshToken.empty()) return Failed{};
    return Token{std::move(refreshToken)};
}

bool statesMatch(std::string_view received, std::string_view expected) {
    if (received.empty()) return false;
    const std::size_t length = std::max(received.size(), expected.size());
    // The lengths have to count on their own: the shorter text is padded with zero bytes below, so
    // "a" and "a" followed by a zero byte would otherwise compare equal.
    unsigned difference = received.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < received.size() ? static_cast<unsigned char>(received[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        // Differences are gathered instead of returning at the first one, so the loop runs over
        // the full length wherever the texts differ.
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

}  // namespace dovra::BrowserSignIn
