/*
 * Checks how DictionaryCSV::parse turns raw bytes into rows, or into an ImportError of a given
 * kind. One table gives inputs with the exact rows expected and covers encoding detection, header
 * recognition, tokenizing, trimming and the removal of the formula guard. A second table gives
 * inputs that must fail, and two further tests sit on the byte limit and the row limit. A row's
 * number counts records from 1, with the header and blank records included, so it can be larger
 * than the row's place in the result.
 */
#include "stores/DictionaryCSV.hpp"

#include "DictionaryCSVPrinting.hpp"
#include "foundation/Bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dovra {
namespace {

using DictionaryCSV::ImportError;
using DictionaryCSV::Row;

// Kept as a separate constant so that it can be joined to a literal: a hex escape takes in every
// hex digit after it, so text starting with a to f could not follow directly.
const std::string kBOM = "\xEF\xBB\xBF";

// ---- Files that read: encoding, header, tokenizer, guard.

struct ParseCase {
    const char* name;
    std::string bytes;
    // Each row is record number, term, joined aliases. The number counts records, not physical
    // lines: in QuotedCommaQuoteAndLineBreaks the first record spans three lines, yet the next one
    // is number 2.
    std::vector<Row> rows;
};

// Names the case instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class DictionaryCSVParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DictionaryCSVParse, GivesTheRows) {
    EXPECT_EQ(DictionaryCSV::parse(bytesOf(GetParam().bytes)), GetParam().rows);
}

// Where a header is found, columns are chosen by name and the first data row is number 2;
// otherwise the first record is data and number 1. A header needs a term column: "reading,note"
// has only an alias name and is kept as a row. In BlankRecordsSkipped the records 2, 3 and 4 hold
// nothing but blanks and commas, so "b" comes out as number 5. A row with aliases but no term is
// not blank and is kept for the later planning step to reject.
INSTANTIATE_TEST_SUITE_P(
    Files, DictionaryCSVParse,
    ::testing::Values(
        // Encodings.
        ParseCase{
            "Utf8WithoutMark", "term,aliases\r\n東京,とうきょう\r\n", {{2, "東京", "とうきょう"}}},
        ParseCase{"Utf8WithMark",
                  kBOM + "term,aliases\r\n東京,とうきょう\r\n",
                  {{2, "東京", "とうきょう"}}},
        ParseCase{"MarkOnly", kBOM, {}},
        // 単語,読み / 東京,とうきょう in code page 932: the header is recognised.
        ParseCase{"ShiftJISWithHeader",
                  "\x92\x50\x8C\xEA,\x93\xC7\x82\xDD\r\n"
                  "\x93\x8C\x8B\x9E,\x82\xC6\x82\xA4\x82\xAB\x82\xE5\x82\xA4\r\n",
                  {{2, "東京", "とうきょう"}}},
        // ソ表 (second bytes 0x5C), ① (a code page 932 extension) and half-width ｱ.
        ParseCase{"ShiftJISBackslashSecondBytesAndExtensions",
                  "\x83\x5C\x95\x5C,\x87\x40\xB1",
                  {{1, "ソ表", "①ｱ"}}},
        // Headers.
        ParseCase{
            "HeaderCellsTrimmedAndLowerCased", " TERM  ,Aliases\nfoo,bar\n", {{2, "foo", "bar"}}},
        ParseCase{"HeaderColumnsInEitherOrder",
                  "読み,単語\nとうきょう,東京\n",
                  {{2, "東京", "とうきょう"}}},
        ParseCase{"HeaderTakesOnlyItsAliasColumn",
                  "note,word,alias,more\nx,foo,bar,baz\n",
                  {{2, "foo", "bar"}}},
        ParseCase{"HeaderWithoutAliasColumn", "用語,memo\nfoo,bar\n", {{2, "foo", ""}}},
        ParseCase{"HeaderWithCombinedAliasName", "語句,読み・別名\nfoo,bar\n", {{2, "foo", "bar"}}},
        ParseCase{"ShortRecordUnderHeader", "term,aliases\nfoo\n", {{2, "foo", ""}}},
        ParseCase{"AliasNameAloneIsNoHeader",
                  "reading,note\nfoo,bar\n",
                  {{1, "reading", "note"}, {2, "foo", "bar"}}},
        ParseCase{"HeaderOnly", "term,aliases\r\n", {}}, ParseCase{"Empty", "", {}},
        // Without a header every further cell is an alias.
        ParseCase{"FurtherCellsJoined", "a,b,c\n", {{1, "a", "b, c"}}},
        ParseCase{"EmptyAliasCellsLeftOut", "a,,c\n", {{1, "a", "c"}}},
        ParseCase{"AliasCellsNotSplit", "a,\"x、y\",\" z \"\n", {{1, "a", "x、y, z"}}},
        // Blank records are skipped but keep their place in the count.
        ParseCase{"BlankRecordsSkipped", "a\n\n , ,\n,\nb\n", {{1, "a", ""}, {5, "b", ""}}},
        ParseCase{"EmptyTermKept", ",x\n", {{1, "", "x"}}},
        // Tokenizer.
        ParseCase{"QuotedCommaQuoteAndLineBreaks",
                  "\"x, \"\"y\"\"\r\nz\",\"multi\nline\"\r\nnext,1\r\n",
                  {{1, "x, \"y\"\r\nz", "multi\nline"}, {2, "next", "1"}}},
        ParseCase{"TextAfterClosingQuoteJoins", "\"ab\"c,d\n", {{1, "abc", "d"}}},
        ParseCase{"QuoteInsideUnquotedFieldIsText", "a\"b,c\"\n", {{1, "a\"b", "c\""}}},
        ParseCase{"QuoteClosingAtEndOfInput", "a,\"b\"", {{1, "a", "b"}}},
        ParseCase{"CarriageReturnsAlone", "a\rb\r\rc", {{1, "a", ""}, {2, "b", ""}, {4, "c", ""}}},
        ParseCase{"NoFinalLineBreak", "a,b", {{1, "a", "b"}}},
        ParseCase{"CellsTrimmed", "  a \t, b  \n", {{1, "a", "b"}}},
        // The formula guard goes only before =, +, - and @.
        ParseCase{
            "FormulaGuardRemoved", "'=SUM(A1),'+1,'-x,'@y\n", {{1, "=SUM(A1)", "+1, -x, @y"}}},
        ParseCase{"OtherQuotesKept", "'abc,'\n", {{1, "'abc", "'"}}},
        ParseCase{"GuardAfterTrimming", " '=1 ,x\n", {{1, "=1", "x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Files that do not read.

struct FailureCase {
    const char* name;
    std::string bytes;
    ImportError::Kind kind;
};

// Names the case instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DictionaryCSVParseFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DictionaryCSVParseFailure, RaisesItsKind) {
    // Empty means that nothing was thrown, so a file that parses by mistake fails the comparison
    // instead of matching some kind.
    std::optional<ImportError::Kind> raised;
    try {
        DictionaryCSV::parse(bytesOf(GetParam().bytes));
    } catch (const ImportError& error) {
        raised = error.kind();
    }
    EXPECT_EQ(raised, GetParam().kind);
}

// In EndsAfterDoubledQuote the two quotes after "a" stand for one literal quote, so the field is
// still open when the input ends. Bytes that fail as UTF-8 get a second attempt as code page 932,
// and unreadableEncoding is raised when that fails as well.
INSTANTIATE_TEST_SUITE_P(
    Files, DictionaryCSVParseFailure,
    ::testing::Values(
        FailureCase{"EndsInsideQuotes", "a,\"b\nc\n", ImportError::Kind::malformed},
        FailureCase{"EndsAfterDoubledQuote", "\"a\"\"", ImportError::Kind::malformed},
        FailureCase{"ByteNeitherUtf8NorShiftJIS", "\x92\x50\x8C\xEA,\xFF\n",
                    ImportError::Kind::unreadableEncoding},
        FailureCase{"ShiftJISLeadByteAtEnd", "abc\x83", ImportError::Kind::unreadableEncoding},
        FailureCase{"UnmappedShiftJISPair", "\x85\x40", ImportError::Kind::unreadableEncoding},
        // The mark is not dropped for the code page 932 attempt, where EF BB maps to nothing.
        FailureCase{"MarkBeforeShiftJIS", kBOM + "\x93\x8C\x8B\x9E",
                    ImportError::Kind::unreadableEncoding},
        FailureCase{"OneByteOverTheLimit", std::string(DictionaryCSV::maxBytes + 1, 'a'),
                    ImportError::Kind::tooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryCSVLimits, FileOfExactlyTheByteLimitReads) {
    // Two bytes for "a," and spaces for the rest give exactly maxBytes. The second cell trims to
    // nothing, so a single short row is left to compare.
    std::string bytes = "a," + std::string(DictionaryCSV::maxBytes - 2, ' ');
    ASSERT_EQ(bytes.size(), DictionaryCSV::maxBytes);
    EXPECT_THAT(DictionaryCSV::parse(bytesOf(bytes)), ::testing::ElementsAre(Row{1, "a", ""}));
}

TEST(DictionaryCSVLimits, RowLimitCountsDataRowsOnly) {
    std::string file = "term,aliases\r\n";
    for (std::size_t i = 0; i < DictionaryCSV::maxRows; ++i) {
        // Adds three records per pass: one data row, one with only a comma and one empty. Data row
        // i is therefore record 2 + 3 * i, after the header as record 1.
        file += "t" + std::to_string(i) + "\r\n,\r\n\r\n";  // blank records in between are free
    }
    std::vector<Row> rows = DictionaryCSV::parse(bytesOf(file));
    // Has to stop the test on a mismatch, because back() on an empty vector is undefined.
    ASSERT_EQ(rows.size(), DictionaryCSV::maxRows);
    // The last pass has i = 4999, which gives record 2 + 14997 = 14999. The number far exceeds the
    // row limit, which shows that the limit is not applied to record numbers.
    EXPECT_EQ(rows.back(), (Row{2 + 3 * 4999, "t4999", ""}));

    // One more data row takes the same file past the limit, and the whole parse fails: no
    // shortened list is returned.
    file += "one too many\r\n";
    try {
        DictionaryCSV::parse(bytesOf(file));
        FAIL() << "a row past the limit was taken";
    } catch (const ImportError& error) {
        EXPECT_EQ(error.kind(), ImportError::Kind::tooManyRows);
    }
}

}  // namespace
}  // namespace dovra
