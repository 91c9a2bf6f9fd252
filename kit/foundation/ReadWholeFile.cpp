/*
 * Reads a file into memory as binary; an empty result can mean an empty file as well as a failure.
 */
#include "foundation/ReadWholeFile.hpp"

#include <fstream>
#include <iterator>

namespace dovra {

Bytes readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return {};
    }
    return data;
}

}  // namespace dovra
