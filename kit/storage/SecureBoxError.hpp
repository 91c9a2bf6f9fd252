#pragma once

#include <exception>

namespace dovra {

// Why a sealed envelope could not be made or opened. Stores treat both opening failures alike:
// the file is unreadable under this installation's key.
class SecureBoxError : public std::exception {
public:
    enum class Kind {
        incorrectParameterSize,  // shorter than nonce and tag, or a key that is not 256 bits
        authenticationFailure,   // wrong key, or any byte of the envelope changed
        cryptoLibraryFailure,    // the cipher itself could not run
    };

    explicit SecureBoxError(Kind kind) : kind(kind) {}

    Kind kind;

    bool operator==(const SecureBoxError& other) const { return kind == other.kind; }
    const char* what() const noexcept override;
};

}  // namespace dovra
