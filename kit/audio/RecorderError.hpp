#pragma once

#include <stdexcept>

namespace dovra {

// The recorders' refusals. The recorders raise only `unavailable` (cannot be set up, or
// produced nothing); the other cases complete the vocabulary callers match on.
class RecorderError : public std::runtime_error {
public:
    enum class Kind { permissionDenied, busy, unavailable };

    explicit RecorderError(Kind kind);
    Kind kind;
};

const char* toString(RecorderError::Kind kind);

}  // namespace dovra
