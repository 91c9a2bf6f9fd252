/*
 * Checks which paths DictionaryCSV::readFile accepts and how it fails on the others. Each case's
 * make function returns a path, and the parameterised test folds the call into one Outcome: bytes
 * returned, an ImportError of kind tooLarge, or an fs::filesystem_error. The size limit is
 * inclusive, links are followed to their target, and FIFOs, directories and devices are refused.
 * The table compares sizes only, so a separate test compares the bytes themselves.
 */
#include "stores/DictionaryCSV.hpp"

#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace dovra {
namespace {

using DictionaryCSV::ImportError;
namespace fs = std::filesystem;

// tooLarge stands for an ImportError of that kind, refused for an fs::filesystem_error raised
// before any bytes are returned.
enum class Outcome { read, tooLarge, refused };

struct FileCase {
    // Becomes the last part of the test's name, so gtest needs it unique within the table and made
    // of letters and digits.
    const char* name;
    // Makes the thing to read in the folder and returns its path.
    std::function<fs::path(const fs::path& folder)> make;
    Outcome outcome;
    std::size_t size = 0;  // bytes read, for Outcome::read
};

// Names the case instead of dumping its bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

fs::path regularFile(const fs::path& folder, std::size_t size) {
    fs::path file = folder / "terms.csv";
    test::ScratchFolder::write(file, std::string(size, 'a'));
    return file;
}

// gtest builds a new fixture for each case, so the cases can reuse names such as terms.csv without
// meeting each other's files.
class DictionaryCSVReadFile : public ::testing::TestWithParam<FileCase> {
protected:
    test::ScratchFolder scratch_;
};

TEST_P(DictionaryCSVReadFile, ReadsOnlyRegularFilesWithinTheLimit) {
    const FileCase& c = GetParam();
    fs::path path = c.make(scratch_.path());
    std::optional<Outcome> outcome;
    // Stays 0 when readFile throws, which matches the default size of the failing cases.
    std::size_t size = 0;
    try {
        size = DictionaryCSV::readFile(path).size();
        outcome = Outcome::read;
    } catch (const ImportError& error) {
        // An ImportError of another kind leaves the outcome empty, and the comparison below then
        // fails instead of passing it off as tooLarge.
        if (error.kind() == ImportError::Kind::tooLarge) outcome = Outcome::tooLarge;
    } catch (const fs::filesystem_error&) {
        outcome = Outcome::refused;
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DictionaryCSVReadFile,
    ::testing::Values(
        FileCase{"Empty", [](const fs::path& f) { return regularFile(f, 0); }, Outcome::read, 0},
        FileCase{"ExactlyTheLimit",
                 [](const fs::path& f) { return regularFile(f, DictionaryCSV::maxBytes); },
                 Outcome::read, DictionaryCSV::maxBytes},
        FileCase{"OneByteOver",
                 [](const fs::path& f) { return regularFile(f, DictionaryCSV::maxBytes + 1); },
                 Outcome::tooLarge},
        // Refused from its size alone: reading it would take far longer than the test allows.
        FileCase{"HugeSparseFile",
                 [](const fs::path& f) {
                     fs::path file = regularFile(f, 1);
                     // Grows the one-byte file to 2^32 bytes, 4 GiB, without writing the added
                     // part.
                     fs::resize_file(file, std::uintmax_t{1} << 32);
                     return file;
                 },
                 Outcome::tooLarge},
        FileCase{"LinkToRegularFile",
                 [](const fs::path& f) {
                     fs::path link = f / "link.csv";
                     fs::create_symlink(regularFile(f, 12), link);
                     return link;
                 },
                 Outcome::read, 12},
        // Opening a FIFO must not wait for a writer, and there is none.
        FileCase{"Fifo",
                 [](const fs::path& f) {
                     fs::path fifo = f / "fifo.csv";
                     if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     return fifo;
                 },
                 Outcome::refused},
        FileCase{"LinkToFifo",
                 [](const fs::path& f) {
                     fs::path fifo = f / "fifo";
                     if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     fs::create_symlink(fifo, f / "link.csv");
                     return f / "link.csv";
                 },
                 Outcome::refused},
        FileCase{"Directory", [](const fs::path& f) { return f; }, Outcome::refused},
        FileCase{"EndlessDevice", [](const fs::path&) { return fs::path("/dev/zero"); },
                 Outcome::refused},
        FileCase{"Missing", [](const fs::path& f) { return f / "missing.csv"; }, Outcome::refused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryCSVReadFileContent, ReturnsTheBytesAsWritten) {
    test::ScratchFolder scratch;
    // Holds a UTF-8 mark, CRLF breaks, one of them inside quotes, and the pair 83 5C, which is not
    // valid UTF-8. Decoding, dropping the mark or converting line breaks at this stage would make
    // the result differ.
    std::string bytes = "\xEF\xBB\xBFterm,aliases\r\n\x83\x5C,\"a\r\nb\"\r\n";
    test::ScratchFolder::write(scratch / "terms.csv", bytes);
    EXPECT_EQ(stringOf(DictionaryCSV::readFile(scratch / "terms.csv")), bytes);
}

}  // namespace
}  // namespace dovra
