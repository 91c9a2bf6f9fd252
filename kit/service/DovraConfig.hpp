#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovra::DovraConfig {

// Endpoints are constants of the build, never read from the environment or user settings. An
// absent one means the build names no remote service: the program runs its embedded stand-in
// and hands the stand-in's loopback URLs to the session through constructors, as tests do.
// Each is made once and the same object is returned on every read, from any thread.
const std::optional<std::string>& apiBase();          // the service's HTTP API
const std::optional<std::string>& identityBase();     // the identity REST API
const std::optional<std::string>& secureTokenBase();  // the token refresh API
const std::optional<std::string>& googleAuthBase();   // OAuth authorization and token endpoints
const std::optional<std::string>& webBase();          // the maker's web site
// The maker's contact e-mail address from the build (DOVRA_CONTACT_ADDRESS); empty when the
// build names none.
const std::string& contactAddress();

// The program's version from the build; "0.1.0" when the build gives none.
std::string appVersion();
// "DovraVoiceApple/<version> (macOS)": the service keys on this exact form, whatever the OS.
std::string userAgent();

// The speech recognizer's locale for the user's languages; only the first one counts.
std::string recognizerLocale(const std::vector<std::string>& languages);

}  // namespace dovra::DovraConfig
