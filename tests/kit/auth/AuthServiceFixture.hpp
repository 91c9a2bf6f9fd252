/*
 * Builds AuthService instances over a fake transport, secret store and clock, and supplies the
 * canned answers and error catchers that go with them. A test registers an answer on the
 * transport, calls the service, then inspects the requests sent, the stored record and the
 * session. Services built by one fixture share the store but not their session in memory, so
 * building a second one stands for a restart of the program. A session starts either from a
 * password sign-in, which brings an id token, or from a stored record, which needs a refresh
 * first.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AuthError.hpp"
#include "auth/AuthService.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Localization.hpp"
#include "platform/APIError.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"

namespace dovra::test {

inline const AuthService::Endpoints kEndpoints{"https://api.test", "https://identity.test",
                                               "https://token.test"};
inline constexpr const char* kSignInPath = "v1/accounts:signInWithPassword";
inline constexpr const char* kTokenPath = "token.test/v1/token";

// A sign-in answer of the identity service for `uid`.
inline nlohmann::json signInAnswer(const std::string& uid,
                                   const std::string& email = "ann@example.com",
                                   bool verified = true,
                                   const std::string& refreshToken = "refresh-1") {
    // The lifetime is sent as text, and the expiry tests count on its 3600 seconds.
    return {{"idToken", testToken({{"sub", uid}, {"email", email}, {"email_verified", verified}})},
            {"refreshToken", refreshToken},
            {"localId", uid},
            {"expiresIn", "3600"}};
}

inline nlohmann::json refreshAnswer(const std::string& uid, const std::string& idToken,
                                    const std::string& refreshToken = "refresh-2") {
    // The token endpoint uses snake_case names, unlike the sign-in answer. The service accepts the
    // answer only if user_id matches the uid of its session.
    return {{"id_token", idToken},
            {"refresh_token", refreshToken},
            {"user_id", uid},
            {"expires_in", "3600"}};
}

// Runs `operation` and returns the AuthError it threw (failing the test when it threw none).
template <typename Operation>
AuthError authErrorOf(Operation operation) {
    try {
        operation();
    } catch (const AuthError& error) {
        return error;
    }
    // ADD_FAILURE does not leave the function, so a placeholder is returned and the caller's
    // comparison goes on. An exception of another type is not caught here.
    ADD_FAILURE() << "no AuthError";
    return AuthError("", "");
}

template <typename Operation>
APIError apiErrorOf(Operation operation) {
    try {
        operation();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "no APIError";
    return APIError(-1, "");
}

inline AuthError keyed(const std::string& code, const std::string& key) {
    return AuthError(code, l10n::text(key, l10n::kKitTable));
}

class AuthServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<AuthService> make(std::shared_ptr<SecretStore> mirror = nullptr) {
        return AuthService::create(kEndpoints, transport, store, std::move(mirror), clock);
    }

    // Signs `uid` in with a password; the session then holds a fresh id token.
    SignedInUser signInAs(const std::string& uid, const std::string& refreshToken = "refresh-1") {
        // The answer has to be registered before signIn, which sends its request during the call.
        transport->answer(
            kSignInPath, jsonAnswer(200, signInAnswer(uid, "ann@example.com", true, refreshToken)));
        return service->signIn("ann@example.com", "secret", {});
    }

    // Stores a record for `uid` and loads it, as at a start: no id token yet.
    void restoreAs(const std::string& uid, const std::string& refreshToken = "refresh-1") {
        // Writing with put leaves writes() unchanged, so tests can count the service's own writes
        // from zero.
        store->put("session",
                   nlohmann::json{
                       {"uid", uid}, {"email", "ann@example.com"}, {"refreshToken", refreshToken}}
                       .dump());
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_TRUE(service->loadSession());
    }

    std::shared_ptr<RoutedTransport> transport = std::make_shared<RoutedTransport>();
    std::shared_ptr<TestSecretStore> store = std::make_shared<TestSecretStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Date{700000000.0});
    // Declared last because make() reads the three members above, and members are initialised in
    // order of declaration.
    std::shared_ptr<AuthService> service = make();
};

}  // namespace dovra::test
