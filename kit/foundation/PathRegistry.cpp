/*
 * Turns a path into a registry key, falling back to a purely textual normal form when the file
 * system cannot resolve it.
 */
#include "foundation/PathRegistry.hpp"

#include <system_error>

namespace dovra {

std::filesystem::path canonicalPathKey(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) {
        absolute = file;
    }
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

}  // namespace dovra
