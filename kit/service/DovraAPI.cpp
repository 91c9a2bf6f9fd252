/*
 * Builds the service's HTTP requests, sends them through the given transport and turns the answers
 * into JSON, raw bytes or an APIError. The JSON and data calls form their URL first, then pass a
 * builder to sendWithOneResend, which fetches a token, builds the request and performs it, and
 * repeats this once with a forced token refresh when the answer calls for it. Status checking
 * comes last, on the final answer. deleteAccount stands apart: it sends once, with the token its
 * caller supplies.
 */
#include "service/DovraAPI.hpp"
#include "service/ProgressStreamSink.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "platform/HTTPTransport.hpp"
#include "service/JSONObject.hpp"
#include "service/ServiceURL.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dovra {
namespace {

constexpr std::string_view kEmailNotVerified = "email_not_verified";

// The platform's encoder refuses NaN and infinities where nlohmann would write null.
bool holdsNonFinite(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    // Arrays and objects are walked alike, since iterating a JSON object yields its values: a NaN
    // in an array under some key is found on the third level of calls.
    if (value.is_structured()) {
        return std::any_of(value.begin(), value.end(),
                           [](const Json& child) { return holdsNonFinite(child); });
    }
    return false;
}

// A 401, or a 403 whose body mentions the unverified e-mail anywhere. The body is searched as
// raw bytes: the marker is ASCII, and replacing ill-formed UTF-8 never touches ASCII bytes, so
// the repaired text holds it exactly when the raw bytes do.
bool wantsFreshToken(const HTTPResponse& answer) {
    if (answer.status == 401) return true;
    if (answer.status != 403) return false;
    return std::search(answer.data.begin(), answer.data.end(), kEmailNotVerified.begin(),
                       kEmailNotVerified.end()) != answer.data.end();
}

// The range must match the one in APIError::check, because postData counts on check to throw for
// whatever is turned down here.
bool isSuccess(std::int64_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Both collaborators are tested here, so the other methods use them without a null check.
DovraAPI::DovraAPI(std::string base, std::shared_ptr<HTTPTransport> transport, TokenProvider token)
    : base_(std::move(base)), transport_(std::move(transport)), token_(std::move(token)) {
    if (!transport_) throw std::invalid_argument("DovraAPI needs a transport");
    if (!token_) throw std::invalid_argument("DovraAPI needs a token provider");
}

// Cancellation is checked first, so a call already stopped does not ask the provider for a token.
std::string DovraAPI::token(bool forceRefresh, const std::stop_token& stop) const {
    checkCancelled(stop);
    return token_(forceRefresh, stop);
}

// The builder runs once per attempt because the token is part of the request's headers. The first
// token is taken without a forced refresh, the second with one. A 401 followed by a 200 returns
// the 200; two 401s return the second.
HTTPResponse DovraAPI::sendWithOneResend(const ProgressHandler* onProgress,
                                         const RequestBuilder& build,
                                         bool (*wantsResend)(const HTTPResponse&),
                                         const std::stop_token& stop) const {
    HTTPResponse answer = perform(build(token(false, stop)), onProgress, stop);
    if (wantsResend(answer)) {
        // At most once: a second refusal is reported by the caller's check.
        answer = perform(build(token(true, stop)), onProgress, stop);
    }
    return answer;
}

Json DovraAPI::sendAuthorized(const ProgressHandler* onProgress, const RequestBuilder& build,
                              std::stop_token stop) const {
    HTTPResponse answer = sendWithOneResend(onProgress, build, wantsFreshToken, stop);
    return APIError::check(answer.status, answer.data, answer.headers);
}

HTTPRequest DovraAPI::authorizedRequest(std::string method, std::string url, double timeout,
                                        std::string_view leadingHeader, std::string leadingValue,
                                        const std::string& token) {
    HTTPRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout = timeout;
    request.setHeader(leadingHeader, std::move(leadingValue));
    request.setHeader("Authorization", "Bearer " + token);
    return request;
}

// Progress needs a handler that is set and a transport that can stream. Without either, the
// request goes out unchanged and the caller still gets its answer, only without progress.
HTTPResponse DovraAPI::perform(const HTTPRequest& request, const ProgressHandler* onProgress,
                               std::stop_token stop) const {
    checkCancelled(stop);
    if (onProgress != nullptr && *onProgress) {
        if (auto* streaming = dynamic_cast<StreamingHTTPTransport*>(transport_.get())) {
            // The header belongs to the streamed form alone, so it is set on a copy and the
            // caller's request stays as it was.
            HTTPRequest streamed = request;
            streamed.setHeader(progressHeader, "1");
            return streamWithProgress(*streaming, streamed, *onProgress, stop);
        }
    }
    return transport_->send(request, stop);
}

Json DovraAPI::postJSON(std::string_view path, const Json& body, double timeout,
                        std::stop_token stop) const {
    // Formed before the token is fetched, so an invalid URL throws without troubling the provider
    // or the network.
    const std::string target = url(path);
    // The builder captures by reference, which holds because it is used only while this call is
    // running.
    RequestBuilder build = [&](const std::string& token) {
        return jsonRequest(target, body, timeout, token);
    };
    return sendAuthorized(nullptr, build, stop);
}

// Differs from postJSON in how a 2xx body is read: requireJSONObject takes it instead of
// APIError::check, which here serves only to throw for the other statuses.
Json DovraAPI::postJSONObject(std::string_view path, const Json& body, double timeout,
                              std::stop_token stop) const {
    const std::string target = url(path);
    RequestBuilder build = [&](const std::string& token) {
        return jsonRequest(target, body, timeout, token);
    };
    HTTPResponse answer = sendWithOneResend(nullptr, build, wantsFreshToken, stop);
    if (isSuccess(answer.status)) return requireJSONObject(answer.data);
    return APIError::check(answer.status, answer.data, answer.headers);
}

Json DovraAPI::getJSON(std::string_view path, std::string_view query, double timeout,
                       std::stop_token stop) const {
    const std::string target = url(path, query);
    RequestBuilder build = [&](const std::string& token) {
        return authorizedRequest("GET", target, timeout, "Accept", "application/json", token);
    };
    return sendAuthorized(nullptr, build, stop);
}

Bytes DovraAPI::postData(std::string_view path, std::string_view query, Bytes body,
                         const std::string& contentType, const HeaderList& extraHeaders,
                         double timeout, std::stop_token stop) const {
    const std::string target = url(path, query);
    RequestBuilder build = [&](const std::string& token) {
        HTTPRequest request =
            authorizedRequest("POST", target, timeout, "Content-Type", contentType, token);
        // Set after Content-Type and Authorization, so they may replace them.
        for (const auto& [name, value] : extraHeaders) request.setHeader(name, value);
        // Copied rather than moved, since a resend runs the builder again and needs the whole body
        // a second time.
        request.body = body;
        return request;
    };
    // Narrower than wantsFreshToken: a 403 is not resent here, even when its body names the
    // unverified e-mail.
    auto unauthorized = [](const HTTPResponse& answer) { return answer.status == 401; };
    HTTPResponse answer = sendWithOneResend(nullptr, build, unauthorized, stop);
    if (isSuccess(answer.status)) return std::move(answer.data);
    APIError::check(answer.status, answer.data, answer.headers);  // throws for every other status
    throw APIError(answer.status, "request_failed");
}

HTTPRequest DovraAPI::jsonRequest(const std::string& url, const Json& body, double timeout,
                                  const std::string& token) {
    HTTPRequest request =
        authorizedRequest("POST", url, timeout, "Content-Type", "application/json", token);
    // A body that jsonBody turns down is sent as an empty object.
    request.body = bytesOf(jsonBody(body).value_or("{}"));
    return request;
}

std::optional<std::string> DovraAPI::jsonBody(const Json& body) {
    if (!body.is_object() || holdsNonFinite(body)) return std::nullopt;
    return dumpSorted(body);
}

HTTPRequest DovraAPI::emptyJSONRequest(const std::string& url, const std::string& token) {
    return jsonRequest(url, Json::object(), defaultTimeout, token);
}

// Neither the token provider nor the resend takes part, so a 401 reaches the caller as an APIError
// after a single attempt.
void DovraAPI::deleteAccount(const std::string& idToken, std::stop_token stop) const {
    const HTTPRequest request =
        jsonRequest(url("v1/account/delete"), Json::object(), defaultTimeout, idToken);
    checkCancelled(stop);
    const HTTPResponse answer = transport_->send(request, stop);
    const Json object = APIError::check(answer.status, answer.data, answer.headers);
    // A 2xx status alone does not confirm the deletion: a missing value and false both differ from
    // true, and the 503 is then made here, not sent by the service.
    if (tolerantField<bool>(object, "deleted") != true) {
        throw APIError(503, "account_deletion_pending");
    }
}

// For a time of 1700000000000 ms the result is "v1.1700000000000." followed by a new UUID, which
// keeps two IDs of the same millisecond apart.
std::string DovraAPI::newRequestID(Date now) {
    return "v1." + std::to_string(now.millisecondsSince1970()) + "." + newUuidLowercase();
}

std::string DovraAPI::url(std::string_view path) const {
    std::optional<std::string> formed = appendingPath(base_, path);
    if (!formed) throw APIError::local(std::string(invalidURLCode));
    return std::move(*formed);
}

// The path is joined first and the query added to the result; a failure in either step throws the
// same local error.
std::string DovraAPI::url(std::string_view path, std::string_view query) const {
    std::optional<std::string> formed = appendingQuery(url(path), query);
    if (!formed) throw APIError::local(std::string(invalidURLCode));
    return std::move(*formed);
}

bool isLiveRaw(const Json& object) {
    const Json* member = findMember(object, "liveRaw");
    // Only a JSON true counts: a missing member, the string "true" and the number 1 all give
    // false. The type test must come before get, which throws for a value that is not a boolean.
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

}  // namespace dovra
