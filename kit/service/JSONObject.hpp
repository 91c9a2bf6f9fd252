#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"

namespace dovra {

// The lenient reader of answer bodies: the body's JSON object, or an empty object when the body
// is empty, is not strict JSON (ill-formed UTF-8 included), or holds anything but an object at
// the top. Never throws.
Json parseJSONObject(const Bytes& data);

// The strict reader, for answers whose keys decide what is stored: a successful answer must
// be a JSON object. Anything else (empty, not JSON, a list, a page of HTML) throws APIError
// 502 `invalidAnswerCode`, so a broken answer is a failure and not an empty result.
inline constexpr const char* invalidAnswerCode = "invalid_answer";
Json requireJSONObject(const Bytes& data);

}  // namespace dovra
