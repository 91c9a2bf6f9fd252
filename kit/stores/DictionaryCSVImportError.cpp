/*
 * Gives each kind of import failure its name and builds the exception's message from it, so what()
 * reads "DictionaryCSV.ImportError.tooLarge" for a file over the limit.
 */
#include "stores/DictionaryCSVImportError.hpp"

#include <string>

namespace dovra::DictionaryCSV {

ImportError::ImportError(Kind kind)
    : std::runtime_error("DictionaryCSV.ImportError." + std::string(toString(kind))), kind_(kind) {}

std::string_view toString(ImportError::Kind kind) {
    using Kind = ImportError::Kind;
    switch (kind) {
        case Kind::tooLarge:
            return "tooLarge";
        case Kind::unreadableEncoding:
            return "unreadableEncoding";
        case Kind::malformed:
            return "malformed";
        case Kind::tooManyRows:
            return "tooManyRows";
    }
    // Reached only by a value that is no enumerator.
    return "malformed";
}

}  // namespace dovra::DictionaryCSV
