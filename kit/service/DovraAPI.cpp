#include "service/DovraAPI.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Uuid.hpp"
#include "service/APIError.hpp"
#include "service/HTTPTransport.hpp"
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

bool isSuccess(std::int64_t status) { return status >= 200 && status <= 299; }

}  // namespace

DovraAPI::DovraAPI(std::string base, std::shared_ptr<HTTPTransport> transport, TokenProvider token)
    : base_(std::move(base)), transport_(std::move(transport)), token_(std::move(token)) {
    if (!transport_) throw std::invalid_argument("DovraAPI needs a transport");
    if (!token_) throw std::invalid_argument("DovraAPI needs a token provider");
}

std::string DovraAPI::token(bool forceRefresh, const std::stop_token& stop) const {
    checkCancelled(stop);
    return token_(forceRefresh, stop);
}

Json DovraAPI::sendAuthorized(const ProgressHandler* onProgress, const RequestBuilder& build,
                              std::stop_token stop) const {
    HTTPResponse answer = perform(build(token(false, stop)), onProgress, stop);
    if (wantsFreshToken(answer)) {
        // At most once: a second 401 or 403 is reported by the check below.
        answer = perform(build(token(true, stop)), onProgress, stop);
    }
    return APIError::check(answer.status, answer.data, answer.headers);
}

HTTPResponse DovraAPI::perform(const HTTPRequest& request, const ProgressHandler* onProgress,
                               std::stop_token stop) const {
    checkCancelled(stop);
    if (onProgress != nullptr && *onProgress) {
        if (auto* streaming = dynamic_cast<StreamingHTTPTransport*>(transport_.get())) {
            HTTPRequest streamed = request;
            streamed.setHeader(progressHeader, "1");
            return streaming->stream(streamed, *onProgress, stop);
        }
    }
    return transport_->send(request, stop);
}

Json DovraAPI::postJSON(std::string_view path, const Json& body, double timeout,
                        std::stop_token stop) const {
    const std::string target = url(path);
    RequestBuilder build = [&](const std::string& token) {
        return jsonRequest(target, body, timeout, token);
    };
    return sendAuthorized(nullptr, build, stop);
}

Json DovraAPI::getJSON(std::string_view path, std::string_view query, double timeout,
                       std::stop_token stop) const {
    const std::string target = url(path, query);
    RequestBuilder build = [&](const std::string& token) {
        HTTPRequest request;
        request.method = "GET";
        request.url = target;
        request.timeout = timeout;
        request.setHeader("Accept", "application/json");
        request.setHeader("Authorization", "Bearer " + token);
        return request;
    };
    return sendAuthorized(nullptr, build, stop);
}

Bytes DovraAPI::postData(std::string_view path, std::string_view query, Bytes body,
                         const std::string& contentType, const HeaderList& extraHeaders,
                         double timeout, std::stop_token stop) const {
    const std::string target = url(path, query);
    auto build = [&](const std::string& token) {
        HTTPRequest request;
        request.method = "POST";
        request.url = target;
        request.timeout = timeout;
        request.setHeader("Content-Type", contentType);
        request.setHeader("Authorization", "Bearer " + token);
        for (const auto& [name, value] : extraHeaders) request.setHeader(name, value);
        request.body = body;
        return request;
    };
    checkCancelled(stop);
    HTTPResponse answer = transport_->send(build(token(false, stop)), stop);
    if (answer.status == 401) {
        checkCancelled(stop);
        answer = transport_->send(build(token(true, stop)), stop);
    }
    if (isSuccess(answer.status)) return std::move(answer.data);
    APIError::check(answer.status, answer.data, answer.headers);  // throws for every other status
    throw APIError(answer.status, "request_failed");
}

HTTPRequest DovraAPI::jsonRequest(const std::string& url, const Json& body, double timeout,
                                  const std::string& token) {
    HTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.timeout = timeout;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Authorization", "Bearer " + token);
    const bool encodable = body.is_object() && !holdsNonFinite(body);
    request.body = bytesOf(encodable ? dumpSorted(body) : std::string("{}"));
    return request;
}

HTTPRequest DovraAPI::emptyJSONRequest(const std::string& url, const std::string& token) {
    return jsonRequest(url, Json::object(), defaultTimeout, token);
}

void DovraAPI::deleteAccount(const std::string& idToken, std::stop_token stop) const {
    const HTTPRequest request =
        jsonRequest(url("v1/account/delete"), Json::object(), defaultTimeout, idToken);
    checkCancelled(stop);
    const HTTPResponse answer = transport_->send(request, stop);
    const Json object = APIError::check(answer.status, answer.data, answer.headers);
    if (tolerantField<bool>(object, "deleted") != true) {
        throw APIError(503, "account_deletion_pending");
    }
}

std::string DovraAPI::newRequestID(Date now) {
    return "v1." + std::to_string(now.millisecondsSince1970()) + "." + newUuidLowercase();
}

std::string DovraAPI::url(std::string_view path) const {
    std::optional<std::string> formed = appendingPath(base_, path);
    if (!formed) throw APIError::local(std::string(invalidURLCode));
    return std::move(*formed);
}

std::string DovraAPI::url(std::string_view path, std::string_view query) const {
    std::optional<std::string> formed = appendingQuery(url(path), query);
    if (!formed) throw APIError::local(std::string(invalidURLCode));
    return std::move(*formed);
}

bool isLiveRaw(const Json& object) {
    const Json* member = findMember(object, "liveRaw");
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

}  // namespace dovra
