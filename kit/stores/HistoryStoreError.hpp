#pragma once

#include <exception>

namespace dovra {

// The history store's own refusal: the history file exists but cannot be read, so nothing is
// written over it until it is recovered or erased.
class HistoryStoreError : public std::exception {
public:
    enum class Kind {
        unreadableArchive,
    };

    explicit HistoryStoreError(Kind kind) : kind(kind) {}

    Kind kind;

    bool operator==(const HistoryStoreError& other) const { return kind == other.kind; }
    const char* what() const noexcept override { return "history unreadable"; }
};

}  // namespace dovra
