/*
 * Checks the shape of an Apple identity token and builds the form body that carries it to the
 * identity service.
 */
#include "auth/AppleSignIn.hpp"

#include <string_view>

#include "auth/AuthError.hpp"
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "service/FormEncoding.hpp"

namespace dovra::AppleSignIn {

std::string identityToken(const std::optional<Bytes>& from) {
    auto unusable = [] { return AuthError::withKey("apple_failed", "auth.apple_failed"); };
    if (!from) throw unusable();
    const std::string_view text(reinterpret_cast<const char*>(from->data()), from->size());
    if (!isValidUtf8(text)) throw unusable();
    std::string trimmed = trimWhitespacesAndNewlines(text);

    int pieces = 0;
    std::size_t start = 0;
    // Counts the non-empty pieces: "a.b.c" gives 3, while "a..c" gives 2 and is refused. The last
    // piece ends at the text's end, which moves start past it and stops the loop; empty text
    // counts 0.
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find('.', start);
        if (end == std::string::npos) end = trimmed.size();
        if (end > start) ++pieces;
        start = end + 1;
    }
    if (pieces != 3) throw unusable();
    return trimmed;
}

std::string idpBody(const std::string& idToken, const std::string& rawNonce) {
    return stringOf(
        formURLEncoded({{"id_token", idToken}, {"providerId", "apple.com"}, {"nonce", rawNonce}}));
}

}  // namespace dovra::AppleSignIn
