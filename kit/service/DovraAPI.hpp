#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "platform/HTTPTypes.hpp"
#include "service/ProgressEvent.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra {

class HTTPTransport;

// The client of the service's HTTP API: one per open account, shared by every caller that talks
// to the service, immutable after construction and safe to call from any thread. Calls block
// and take a stop token last; a stop surfaces as CancellationError. Failures of the token
// provider, the transport and the answer check reach the caller unchanged, never wrapped.
class DovraAPI {
public:
    // Returns the signed-in user's ID token; true asks for a forced refresh. May block and throw.
    using TokenProvider = std::function<std::string(bool forceRefresh, std::stop_token stop)>;
    // Makes the complete request for a token; called once per attempt, so a resend differs
    // from the first try only in its token.
    using RequestBuilder = std::function<HTTPRequest(const std::string& token)>;
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    // Asks the service for a progress stream; always sent with the value "1".
    static constexpr std::string_view progressHeader = "x-dovra-progress";
    static constexpr double longTimeout = 900;
    static constexpr double defaultTimeout = 60;
    // The code of a call whose path or query cannot form a URL (status 0).
    static constexpr std::string_view invalidURLCode = "invalid_url";

    DovraAPI(std::string base, std::shared_ptr<HTTPTransport> transport, TokenProvider token);
    DovraAPI(const DovraAPI&) = delete;
    DovraAPI& operator=(const DovraAPI&) = delete;

    const std::string& base() const { return base_; }
    const std::shared_ptr<HTTPTransport>& transport() const { return transport_; }

    // Sends with the current token; a 401, or a 403 whose body mentions "email_not_verified",
    // is sent once more with a forcibly refreshed token. Returns the checked answer's object.
    Json sendAuthorized(const ProgressHandler* onProgress, const RequestBuilder& build,
                        std::stop_token stop) const;
    // Through the progress stream when a handler is given and the transport can stream;
    // otherwise a plain send and the handler hears nothing.
    HTTPResponse perform(const HTTPRequest& request, const ProgressHandler* onProgress,
                         std::stop_token stop) const;

    Json postJSON(std::string_view path, const Json& body, double timeout,
                  std::stop_token stop) const;
    // postJSON whose successful answer must be a JSON object (requireJSONObject).
    Json postJSONObject(std::string_view path, const Json& body, double timeout,
                        std::stop_token stop) const;
    // `query` is already percent-encoded, without "?", and may be empty.
    Json getJSON(std::string_view path, std::string_view query, double timeout,
                 std::stop_token stop) const;
    // Raw body out, raw body back; resent on 401 only. Extra headers are set after
    // Content-Type and Authorization and may replace them.
    Bytes postData(std::string_view path, std::string_view query, Bytes body,
                   const std::string& contentType, const HeaderList& extraHeaders, double timeout,
                   std::stop_token stop) const;

    // `body` as compact JSON with sorted keys, or nothing when it cannot be encoded (not an
    // object, or a number JSON cannot hold).
    static std::optional<std::string> jsonBody(const Json& body);
    // POST of jsonBody(body); "{}" when it cannot be encoded.
    static HTTPRequest jsonRequest(const std::string& url, const Json& body, double timeout,
                                   const std::string& token);
    // The one request builder: method, URL, timeout, one leading header (Accept or
    // Content-Type), then the bearer token.
    static HTTPRequest authorizedRequest(std::string method, std::string url, double timeout,
                                         std::string_view leadingHeader, std::string leadingValue,
                                         const std::string& token);
    // POST of "{}" with the default timeout.
    static HTTPRequest emptyJSONRequest(const std::string& url, const std::string& token);

    // Deletes the signed-in user's account with the token the caller holds; sent once, never
    // refreshed. Throws APIError 503 "account_deletion_pending" unless the answer says
    // "deleted": true.
    void deleteAccount(const std::string& idToken, std::stop_token stop) const;

    // "v1." + whole milliseconds since 1970 + "." + a fresh lower-case UUID.
    static std::string newRequestID(Date now);

    // The base with `path` appended (one leading "/" ignored), and with an already encoded
    // query. Throw APIError status 0 `invalidURLCode` when no URL can be formed.
    std::string url(std::string_view path) const;
    std::string url(std::string_view path, std::string_view query) const;

private:
    std::string token(bool forceRefresh, const std::stop_token& stop) const;
    // The one resend path: sends with the current token and, when `wantsResend` says so of the
    // answer, once more with a forcibly refreshed one. The answer is returned unchecked.
    HTTPResponse sendWithOneResend(const ProgressHandler* onProgress, const RequestBuilder& build,
                                   bool (*wantsResend)(const HTTPResponse&),
                                   const std::stop_token& stop) const;

    std::string base_;
    std::shared_ptr<HTTPTransport> transport_;
    TokenProvider token_;
};

// Whether an answer's text is the raw (not yet polished) transcript: only a JSON true counts.
bool isLiveRaw(const Json& object);

}  // namespace dovra
