#pragma once

#include "foundation/Bytes.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace dovra {

// A ZIP archive collected in memory, every entry stored uncompressed with its CRC-32 and sizes
// in the local header (no data descriptors, extra fields, comments or ZIP64), names flagged as
// UTF-8 and every date 1980-01-01, so equal entries give equal bytes.
struct StoredZipWriter {
    // The local headers, names and contents of the entries so far; its length is the offset of
    // the next local header.
    Bytes localData;
    // The central-directory headers and names of the same entries, in the same order.
    Bytes centralData;
    std::uint16_t entryCount = 0;

    // Appends an entry. Throws RecordingDocumentError(tooLong) when the entry or the archive
    // would pass the format's 16-bit counts or 32-bit sizes and offsets.
    void add(std::string_view name, std::span<const std::uint8_t> bytes);
    // The archive: the entries, the central directory and the end record.
    Bytes finish() const;
};

}  // namespace dovra
