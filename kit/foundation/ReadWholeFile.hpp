#pragma once

#include <filesystem>

#include "foundation/Bytes.hpp"

namespace dovra {

// The whole file, or nothing when it cannot be opened or read to the end.
Bytes readWholeFile(const std::filesystem::path& path);

}  // namespace dovra
