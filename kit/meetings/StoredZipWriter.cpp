/*
 * Builds a ZIP archive from two buffers that grow together: adding an entry appends its header,
 * name and content to one and its directory header to the other, and finishing joins them and
 * appends the end record. Limits are checked before either buffer is touched, so a refused entry
 * leaves the archive as it was. Finishing changes nothing, so it can be repeated or followed by
 * more entries.
 */
#include "meetings/StoredZipWriter.hpp"

#include "meetings/RecordingDocumentExport.hpp"

#include <limits>

namespace dovra {
namespace {

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kTime = 0;
// Day in the low 5 bits, month in the next 4, years since 1980 above: 0x0021 is month 1, day 1,
// year 0.
constexpr std::uint16_t kDate = 0x0021;  // 1980-01-01

// ZIP numbers are little-endian, so 0x0800 is written as 00 08.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A size or offset the format can hold; 0xFFFFFFFF itself marks ZIP64, which is not written.
std::uint32_t fits32(std::size_t value) {
    if (value >= std::numeric_limits<std::uint32_t>::max()) {
        throw RecordingDocumentError(RecordingDocumentError::Kind::tooLong);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void StoredZipWriter::add(std::string_view name, std::span<const std::uint8_t> bytes) {
    // 0xFFFF entries would mark ZIP64 too.
    if (name.size() > std::numeric_limits<std::uint16_t>::max() ||
        entryCount >= std::numeric_limits<std::uint16_t>::max() - 1) {
        throw RecordingDocumentError(RecordingDocumentError::Kind::tooLong);
    }
    const auto nameLength = static_cast<std::uint16_t>(name.size());
    const std::uint32_t size = fits32(bytes.size());
    const std::uint32_t offset = fits32(localData.size());
    // 30 and 46 are the fixed header lengths. A 5-byte name with 10 bytes of content takes 30 + 5
    // + 10 = 45, which is the next entry's offset. The results are dropped; only the throw
    // matters.
    fits32(localData.size() + 30 + name.size() + bytes.size());
    fits32(centralData.size() + 46 + name.size());
    const std::uint32_t crc = RecordingDocumentExport::crc32(bytes);

    put32(localData, 0x04034B50);
    put16(localData, kVersion);
    put16(localData, kUtf8Names);
    put16(localData, kStored);
    put16(localData, kTime);
    put16(localData, kDate);
    put32(localData, crc);
    // Compressed and uncompressed size, equal because the content is stored as it is.
    put32(localData, size);
    put32(localData, size);
    put16(localData, nameLength);
    put16(localData, 0);
    localData.insert(localData.end(), name.begin(), name.end());
    localData.insert(localData.end(), bytes.begin(), bytes.end());

    put32(centralData, 0x02014B50);
    put16(centralData, kVersion);
    put16(centralData, kVersion);
    put16(centralData, kUtf8Names);
    put16(centralData, kStored);
    put16(centralData, kTime);
    put16(centralData, kDate);
    put32(centralData, crc);
    put32(centralData, size);
    put32(centralData, size);
    put16(centralData, nameLength);
    put16(centralData, 0);  // extra field
    put16(centralData, 0);  // comment
    put16(centralData, 0);  // disk
    put16(centralData, 0);  // internal attributes
    put32(centralData, 0);  // external attributes
    // Taken before the local header was appended, so it points at that header's first byte.
    put32(centralData, offset);
    centralData.insert(centralData.end(), name.begin(), name.end());

    ++entryCount;
}

Bytes StoredZipWriter::finish() const {
    Bytes archive;
    archive.reserve(localData.size() + centralData.size() + 22);
    archive.insert(archive.end(), localData.begin(), localData.end());
    archive.insert(archive.end(), centralData.begin(), centralData.end());
    put32(archive, 0x06054B50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, entryCount);
    put16(archive, entryCount);
    // The casts cannot lose anything, since add checked both lengths before growing the buffers.
    // The directory starts right after the local data, so that length is its offset.
    put32(archive, static_cast<std::uint32_t>(centralData.size()));
    put32(archive, static_cast<std::uint32_t>(localData.size()));
    put16(archive, 0);
    return archive;
}

}  // namespace dovra
