/*
 * Stores one JSON record as an encrypted file. Saving goes from JSON to text to sealed bytes to an
 * atomic write, and loading runs the same path backwards. The two loaders differ in how they treat
 * a missing file; other failures reach the caller as exceptions.
 */
#include "storage/SealedFile.hpp"

#include "foundation/AtomicWrite.hpp"
#include "storage/SecureBox.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovra {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
}

// The whole file, or nullopt when it does not exist (only when `missingIsAbsent`).
std::optional<Bytes> readWhole(const std::filesystem::path& path, bool missingIsAbsent) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missingIsAbsent) return std::nullopt;
        fail(errno, path);
    }
    // Closes the descriptor on each way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno, path);
    // A directory can be opened read-only, so the kind is checked before reading: EISDIR for a
    // directory, EINVAL for anything else that is not a regular file.
    if (!S_ISREG(info.st_mode)) fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);

    Bytes content;
    // The size only saves reallocations; the loop reads to the end even if the file has grown
    // since.
    content.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is passed by value before unwinding runs Closer, so close cannot alter it.
            fail(errno, path);
        }
        if (got == 0) break;
        content.insert(content.end(), buffer, buffer + got);
    }
    return content;
}

Json decode(const SecureBox& box, const Bytes& sealed) {
    // Authentication comes before parsing, so the parser never sees altered bytes.
    Bytes plaintext = box.open(sealed);
    return parseJson(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

}  // namespace

// readWhole with false throws rather than give nullopt, so the dereference is valid.
Json SealedFile::load() const { return decode(*box, *readWhole(url, false)); }

std::optional<Json> SealedFile::loadIfPresent() const {
    std::optional<Bytes> sealed = readWhole(url, true);
    if (!sealed) return std::nullopt;
    return decode(*box, *sealed);
}

void SealedFile::save(const Json& record) const {
    std::string text = dumpSorted(record);
    Bytes sealed =
        box->seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    writeAtomically(url, std::span<const std::uint8_t>(sealed), 0600);
}

void SealedFile::remove() const noexcept {
    // The overload with an error code is needed: an exception leaving this noexcept function would
    // end the program.
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
}

}  // namespace dovra
