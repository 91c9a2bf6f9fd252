/*
 * Turns a session into the bytes that are stored and back again, as a JSON object of three
 * strings; the id token never goes into those bytes, and bytes that fail to parse as such an
 * object come back as nullopt, not as an exception.
 */
#include "auth/AuthServiceSession.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"

namespace dovra {

Bytes AuthServiceSession::encodeStored() const {
    Json object = Json::object();
    object["uid"] = uid;
    object["email"] = email;
    object["refreshToken"] = refreshToken;
    return bytesOf(dumpSorted(object));
}

std::optional<AuthServiceSession> AuthServiceSession::decodeStored(const Bytes& bytes) {
    try {
        const Json object =
            parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // An array or a bare number is valid JSON and parses without error, so it is turned away
        // before the fields are looked up.
        if (!object.is_object()) return std::nullopt;
        AuthServiceSession session;
        session.uid = requireField<std::string>(object, "uid");
        session.email = requireField<std::string>(object, "email");
        session.refreshToken = requireField<std::string>(object, "refreshToken");
        session.expiresAt = distantPast();
        return session;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// The platform's "distant past" (year 1), as seconds since 2001.
Date AuthServiceSession::distantPast() { return Date{-63114076800.0}; }

}  // namespace dovra
