#pragma once

#include <stdexcept>
#include <string_view>

namespace dovra::DictionaryCSV {

// Why a dictionary file cannot be imported. The screens choose the words for each case.
class ImportError : public std::runtime_error {
public:
    enum class Kind {
        tooLarge,            // more than maxBytes bytes
        unreadableEncoding,  // neither UTF-8 nor Shift-JIS (code page 932) text
        malformed,           // the input ends inside a quoted field
        tooManyRows,         // more than maxRows non-blank data rows
    };

    explicit ImportError(Kind kind);

    Kind kind() const { return kind_; }
    bool operator==(const ImportError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The case's name as written above ("tooLarge", ...).
std::string_view toString(ImportError::Kind kind);

}  // namespace dovra::DictionaryCSV
