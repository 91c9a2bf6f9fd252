#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"

namespace dovra {

// The lenient reader of answer bodies: the body's JSON object, or an empty object when the body
// is empty, is not strict JSON (ill-formed UTF-8 included), or holds anything but an object at
// the top. Never throws.
Json parseJSONObject(const Bytes& data);

}  // namespace dovra
