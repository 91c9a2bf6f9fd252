#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/Bytes.hpp"

namespace dovra {

class UserDefaults;

// The OAuth client the Google sign-in presents to Google; both values come from the user's
// or the installer's configuration, never from our code. The secret is never logged or shown.
struct GoogleOAuthClient {
    std::string clientID;
    std::string clientSecret;

    using Environment = std::map<std::string, std::string>;

    // Settings keys read by resolve, in the program's own settings.
    static constexpr const char* kClientIDKey = "DovraGoogleClientID";
    static constexpr const char* kClientSecretKey = "DovraGoogleClientSecret";

    // The first source that yields a client: "DOVRA_GOOGLE_CLIENT_ID" (and
    // "DOVRA_GOOGLE_CLIENT_SECRET") in `environment`, then the file at `clientFile`, then the
    // two settings keys in `settings` (may be null).
    static std::optional<GoogleOAuthClient> resolve(const Environment& environment,
                                                    const std::filesystem::path& clientFile,
                                                    const UserDefaults* settings);
    // resolve over the process environment, "oauth-client.json" in the application folder and
    // `settings`.
    static std::optional<GoogleOAuthClient> resolve(const UserDefaults* settings);

    // A client file as Google hands it out ({"installed": {...}}) or its inner object alone.
    static std::optional<GoogleOAuthClient> parseClientFile(const Bytes& bytes);

    static Environment processEnvironment();
    static std::filesystem::path defaultClientFile();

    bool operator==(const GoogleOAuthClient&) const = default;
};

}  // namespace dovra
