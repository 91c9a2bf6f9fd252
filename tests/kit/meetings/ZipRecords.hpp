/*
 * Decodes a ZIP archive held in memory into plain structs, so tests can compare single header
 * fields, names and data. Reading starts from the end record, whose offset leads to the central
 * headers, and each of these leads to its local header and data. Signatures, checksums and the
 * agreement between the two headers are not judged here but left to the tests. The only failure
 * raised is for a record that does not fit in the bytes; it stops the walk and returns what was
 * read so far.
 */
#pragma once

#include "foundation/Bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dovra::test {

// The test's own reader of a stored ZIP archive, field by field, so the writer is checked
// against the record layouts rather than against itself.
struct ZipLocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, compressedSize = 0, size = 0;
    std::uint16_t nameLength = 0, extraLength = 0;
};

// The fixed fields take 46 bytes, against 30 in the local header; the name follows them.
struct ZipCentralHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, compressedSize = 0, size = 0;
    std::uint16_t nameLength = 0, extraLength = 0, commentLength = 0, diskStart = 0,
                  internalAttributes = 0;
    std::uint32_t externalAttributes = 0, localOffset = 0;
};

struct ZipEndRecord {
    std::uint32_t signature = 0;
    std::uint16_t disk = 0, centralDisk = 0, entriesOnDisk = 0, entries = 0;
    std::uint32_t centralSize = 0, centralOffset = 0;
    std::uint16_t commentLength = 0;
};

// Keeps both headers and both names of one file side by side, so a test can check that they agree.
struct ZipEntry {
    std::size_t localOffset = 0;
    ZipLocalHeader local;
    std::string localName;
    Bytes data;
    ZipCentralHeader central;
    std::string centralName;
};

struct ZipArchive {
    ZipEndRecord end;
    std::vector<ZipEntry> entries;
};

class ZipReader {
public:
    // The bytes are held by reference and must outlive the reader.
    explicit ZipReader(const Bytes& bytes) : bytes_(bytes) {}

    // Reads the end record (the last 22 bytes), then each central header and the local entry
    // it points to. A record that runs past the end fails the test.
    ZipArchive read() {
        ZipArchive archive;
        if (bytes_.size() < 22) {
            ADD_FAILURE() << "shorter than an end record";
            return archive;
        }
        // The end record is taken to be the very last 22 bytes, which holds for an archive without
        // a trailing comment.
        std::size_t at = bytes_.size() - 22;
        ZipEndRecord& end = archive.end;
        end.signature = u32(at);
        end.disk = u16(at);
        end.centralDisk = u16(at);
        end.entriesOnDisk = u16(at);
        end.entries = u16(at);
        end.centralSize = u32(at);
        end.centralOffset = u32(at);
        end.commentLength = u16(at);

        // Each read moves the position it is given, so this one walks through all central headers
        // in turn.
        std::size_t central = end.centralOffset;
        for (int i = 0; i < end.entries && !failed_; ++i) {
            ZipEntry entry;
            ZipCentralHeader& c = entry.central;
            c.signature = u32(central);
            c.versionMadeBy = u16(central);
            c.versionNeeded = u16(central);
            c.flags = u16(central);
            c.method = u16(central);
            c.time = u16(central);
            c.date = u16(central);
            c.crc = u32(central);
            c.compressedSize = u32(central);
            c.size = u32(central);
            c.nameLength = u16(central);
            c.extraLength = u16(central);
            c.commentLength = u16(central);
            c.diskStart = u16(central);
            c.internalAttributes = u16(central);
            c.externalAttributes = u32(central);
            c.localOffset = u32(central);
            // The next header is read straight after the name, so the walk relies on entries
            // without extra fields or comments.
            entry.centralName = text(central, c.nameLength);

            // A separate position follows the local entry, which leaves the place in the central
            // directory untouched.
            std::size_t local = c.localOffset;
            entry.localOffset = local;
            ZipLocalHeader& l = entry.local;
            l.signature = u32(local);
            l.versionNeeded = u16(local);
            l.flags = u16(local);
            l.method = u16(local);
            l.time = u16(local);
            l.date = u16(local);
            l.crc = u32(local);
            l.compressedSize = u32(local);
            l.size = u32(local);
            l.nameLength = u16(local);
            l.extraLength = u16(local);
            entry.localName = text(local, l.nameLength);
            // The data is taken as it stands, without decompression, as fits stored entries.
            const std::string data = text(local, l.compressedSize);
            entry.data = bytesOf(data);
            archive.entries.push_back(std::move(entry));
        }
        return archive;
    }

private:
    bool has(std::size_t at, std::size_t count) {
        if (at + count <= bytes_.size()) return true;
        // Only the first overrun is reported. Later reads may fail as a result of it and would add
        // nothing.
        if (!failed_) ADD_FAILURE() << "a record runs past the end at " << at;
        failed_ = true;
        return false;
    }
    std::uint16_t u16(std::size_t& at) {
        if (!has(at, 2)) return 0;
        // The low byte comes first: 50 4B gives 0x4B50. On an overrun the result is 0 and the
        // position stays put.
        const std::uint16_t value = static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
        at += 2;
        return value;
    }
    std::uint32_t u32(std::size_t& at) {
        if (!has(at, 4)) return 0;
        std::uint32_t value = 0;
        // Goes from the last byte to the first, so 50 4B 01 02 becomes 0x02014B50.
        for (int i = 3; i >= 0; --i) value = (value << 8) | bytes_[at + i];
        at += 4;
        return value;
    }
    std::string text(std::size_t& at, std::size_t count) {
        if (!has(at, count)) return {};
        std::string value(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes_.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        return value;
    }

    const Bytes& bytes_;
    bool failed_ = false;
};

}  // namespace dovra::test
