/*
 * Finds the OAuth client id and secret for the Google sign-in. resolve asks the environment, then
 * the client file, then the settings, and stops at the first source that names a non-empty id.
 * Each source yields a whole client, so an id from one is never paired with a secret from another.
 * The secret is optional in all three and is empty when absent.
 */
#include "auth/GoogleOAuthClient.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "foundation/Text.hpp"
#include "foundation/UserDefaults.hpp"
#include "service/JSONObject.hpp"
#include "storage/AccountPaths.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace dovra {
namespace {

// A build setting that was never expanded ("$(NAME)") is no value at all.
bool isUnexpandedSetting(std::string_view text) { return text.starts_with("$("); }

// The id alone decides whether this source counts: a secret set without an id is ignored.
std::optional<GoogleOAuthClient> fromEnvironment(
    const GoogleOAuthClient::Environment& environment) {
    auto id = environment.find("DOVRA_GOOGLE_CLIENT_ID");
    if (id == environment.end()) return std::nullopt;
    std::string clientID = trimWhitespaces(id->second);
    // An id of nothing but whitespace counts as unset, so resolve moves on to the client file.
    if (clientID.empty()) return std::nullopt;
    auto secret = environment.find("DOVRA_GOOGLE_CLIENT_SECRET");
    return GoogleOAuthClient{std::move(clientID),
                             secret == environment.end() ? std::string() : secret->second};
}

std::optional<GoogleOAuthClient> fromSettings(const UserDefaults* settings) {
    if (settings == nullptr) return std::nullopt;
    auto id = settings->stringValue(GoogleOAuthClient::kClientIDKey);
    if (!id) return std::nullopt;
    std::string clientID = trimWhitespaces(*id);
    if (clientID.empty() || isUnexpandedSetting(clientID)) return std::nullopt;
    auto secret = settings->stringValue(GoogleOAuthClient::kClientSecretKey);
    // An unusable secret does not void the client. It becomes empty, and the token request then
    // leaves the field out.
    if (!secret || isUnexpandedSetting(*secret)) secret = std::string();
    return GoogleOAuthClient{std::move(clientID), std::move(*secret)};
}

}  // namespace

std::optional<GoogleOAuthClient> GoogleOAuthClient::resolve(const Environment& environment,
                                                            const std::filesystem::path& clientFile,
                                                            const UserDefaults* settings) {
    if (auto client = fromEnvironment(environment)) return client;
    // A missing or unreadable file reads as empty and names no client.
    if (auto client = parseClientFile(readWholeFile(clientFile))) return client;
    return fromSettings(settings);
}

std::optional<GoogleOAuthClient> GoogleOAuthClient::resolve(const UserDefaults* settings) {
    return resolve(processEnvironment(), defaultClientFile(), settings);
}

std::optional<GoogleOAuthClient> GoogleOAuthClient::parseClientFile(const Bytes& bytes) {
    const Json outer = parseJSONObject(bytes);
    const Json* installed = findMember(outer, "installed");
    // When "installed" is missing or is not an object, the members are looked up in the outer
    // object itself.
    const Json& object = installed != nullptr && installed->is_object() ? *installed : outer;
    auto clientID = tolerantField<std::string>(object, "client_id");
    if (!clientID || clientID->empty()) return std::nullopt;
    return GoogleOAuthClient{std::move(*clientID),
                             tolerantField<std::string>(object, "client_secret").value_or("")};
}

GoogleOAuthClient::Environment GoogleOAuthClient::processEnvironment() {
    Environment environment;
    // The array ends with a null entry, and environ itself can be null when the environment was
    // cleared.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Only the first "=" separates, so "A=b=c" gives the name "A" and the value "b=c".
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace does not overwrite, so the first of two entries with the same name is kept.
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::filesystem::path GoogleOAuthClient::defaultClientFile() {
    return AccountPaths::appDirectory() / "oauth-client.json";
}

}  // namespace dovra
