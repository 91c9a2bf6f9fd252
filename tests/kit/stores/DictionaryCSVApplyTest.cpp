/*
 * Takes dictionary CSV through its whole path: parse turns bytes into rows, plan compares them
 * with a list of terms, and apply writes the result to a store. A plan is a snapshot, so several
 * tests let the store differ from it by the time it is applied. The export tests check the exact
 * bytes and that reading them back, or importing them into an empty store, gives the same entries.
 */
#include "stores/DictionaryCSV.hpp"

#include "AccountFolderFixture.hpp"
#include "DictionaryCSVPrinting.hpp"
#include "foundation/Bytes.hpp"
#include "platform/APIError.hpp"
#include "stores/DictionaryStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dovra {
namespace {

using DictionaryCSV::Action;
using DictionaryCSV::Planned;
using DictionaryCSV::Row;
using ::testing::ElementsAre;
using Entry = std::pair<std::string, std::string>;  // term, aliases

class DictionaryCSVApply : public test::AccountFolderFixture {
protected:
    DictionaryStore store_{account_, box_};
    // One id per change the store reports, which shows that unchanged rows cause no write.
    std::vector<std::string> changed_;

    void SetUp() override {
        store_.setOnChange([this](const std::string& id, bool) { changed_.push_back(id); });
    }

    // Plans against what the store holds now, then applies; answers how many rows were stored.
    std::size_t import(const std::string& file) {
        std::vector<Planned> planned = DictionaryCSV::plan(
            DictionaryCSV::parse(bytesOf(file)), store_.terms(), DictionaryStore::promptBudget);
        return DictionaryCSV::apply(planned, store_);
    }

    // Newest first, as the store lists them.
    std::vector<Entry> entries() {
        // Leaves out the ids, so entries of different stores can be compared.
        std::vector<Entry> result;
        for (const DictionaryTerm& t : store_.terms()) result.emplace_back(t.term, t.aliases);
        return result;
    }
};

TEST_F(DictionaryCSVApply, StoresAddsAndMergesAndPassesOverTheRest) {
    // upsert gives back a value only when it refuses a term, so false means stored.
    ASSERT_FALSE(store_.upsert("Tokyo", "東京"));
    ASSERT_FALSE(store_.upsert("Osaka", "大阪"));
    // The list is newest first, so the last one is Tokyo, the first term stored.
    std::string tokyoID = store_.terms().back().id;
    changed_.clear();

    // Terms match regardless of case and of full or half width. One merge and one add make 2; the
    // unchanged row and the row without a term are not counted.
    EXPECT_EQ(import("term,aliases\n"
                     "ＴＯＫＹＯ,とうきょう\n"  // merge: the stored spelling stays
                     "osaka,大阪\n"             // same
                     "Nagoya,\n"                // add
                     ",orphan\n"),              // skip
              2u);
    // Osaka was on top before. The merge moved Tokyo to the front, and the later add put Nagoya
    // above it.
    EXPECT_THAT(entries(), ElementsAre(Entry{"Nagoya", ""}, Entry{"Tokyo", "東京, とうきょう"},
                                       Entry{"Osaka", "大阪"}));
    EXPECT_EQ(store_.terms()[1].id, tokyoID);
    EXPECT_EQ(changed_.size(), 2u);
}

// The preview promises that a term repeated later in the file ends up with the aliases of
// both rows; the repeat must not be refused as a duplicate of the term the file just added.
TEST_F(DictionaryCSVApply, RepeatedTermFoldsIntoTheEntryItsFirstRowAdded) {
    // Planned as add, merge, merge, same. The second row spreads its aliases over two cells; 京都 is
    // already there, so only きょうと is new.
    std::string file =
        "Kyoto,京都\n"
        "KYOTO,きょうと,京都\n"
        "kyoto,みやこ\n"
        "Kyoto,京都\n";
    std::vector<Planned> planned =
        DictionaryCSV::plan(DictionaryCSV::parse(bytesOf(file)), store_.terms(), 1000);
    ASSERT_EQ(planned[1].action, Action::merge);
    // The entry does not exist while planning, so there is no id to record; apply has to find the
    // one its first row created.
    ASSERT_EQ(planned[1].existingID, std::nullopt);

    EXPECT_EQ(DictionaryCSV::apply(planned, store_), 3u);
    EXPECT_THAT(entries(), ElementsAre(Entry{"Kyoto", "京都, きょうと, みやこ"}));
    // The preview of the last merge must equal what is really stored.
    EXPECT_EQ(entries()[0].second, planned[2].resultingAliases);
}

TEST_F(DictionaryCSVApply, RowTheStoreRefusesIsNotCounted) {
    // Planned against an empty list, applied to a store that has since filled up.
    std::vector<Planned> planned =
        DictionaryCSV::plan({{1, "late", ""}, {2, "x", ""}}, {}, DictionaryStore::promptBudget);
    // A term costs its length plus one: nine of 100 and one of 97 make 997. "late" needs 5 and
    // would reach 1002, so it is refused; "x" needs 2 and fits at 999. The refusal must not stop
    // the rows after it.
    for (char c = 'a'; c <= 'i'; ++c) ASSERT_FALSE(store_.upsert(std::string(99, c), ""));
    ASSERT_FALSE(store_.upsert(std::string(96, 'j'), ""));  // 9 * 100 + 97 of 1000 units
    EXPECT_EQ(DictionaryCSV::apply(planned, store_), 1u);
    std::vector<Entry> stored = entries();
    ASSERT_EQ(stored.size(), 11u);
    EXPECT_EQ(stored.front(), (Entry{"x", ""}));
}

TEST_F(DictionaryCSVApply, WriteErrorStopsTheImportAndKeepsWhatWasStored) {
    // The account is erased while the import runs: the second write fails.
    store_.setOnChange([this](const std::string&, bool) { store_.markErased(); });
    std::vector<Planned> planned =
        DictionaryCSV::plan({{1, "a", ""}, {2, "b", ""}, {3, "c", ""}}, {}, 1000);
    try {
        DictionaryCSV::apply(planned, store_);
        FAIL() << "the write error was swallowed";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
    // "a" is not rolled back, and "c" is never tried.
    EXPECT_THAT(entries(), ElementsAre(Entry{"a", ""}));
}

// ---- Export.

TEST(DictionaryCSVExport, EmptyDictionaryIsMarkAndHeader) {
    // The three bytes are the UTF-8 byte order mark; even an empty export has it and the header.
    EXPECT_EQ(stringOf(DictionaryCSV::export_({})), "\xEF\xBB\xBFterm,aliases\r\n");
}

TEST(DictionaryCSVExport, WritesOldestFirstWithGuardedAndQuotedCells) {
    std::vector<DictionaryTerm> newestFirst = {
        {"3", "say \"hi\"", ""},
        {"2", "@home", "-1, +2"},
        {"1", "=1+1", "a, b"},
    };
    // A cell starting with '=', '+', '-' or '@' gets an apostrophe in front so that a spreadsheet
    // does not run it as a formula. Quoting comes after that, so the apostrophe of "'-1, +2" lies
    // inside the quotes.
    EXPECT_EQ(stringOf(DictionaryCSV::export_(newestFirst)),
              "\xEF\xBB\xBF"
              "term,aliases\r\n"
              "'=1+1,\"a, b\"\r\n"
              "'@home,\"'-1, +2\"\r\n"
              "\"say \"\"hi\"\"\",\r\n");
}

TEST(DictionaryCSVExport, ReadsBackAsWritten) {
    // Not all of these could be stored (line breaks, tabs), but the file format carries them.
    std::vector<DictionaryTerm> terms = {
        {"1", "=SUM(A1)", "+1"},          {"2", "comma, \"quote\"\r\nand line", "x\ny, z"},
        {"3", "-minus", "@at"},           {"4", "'quoted", "'plain"},
        {"5", "東京", "とうきょう、TYO"}, {"6", "lone\rcr", "cr\r"},
    };
    std::vector<Row> rows = DictionaryCSV::parse(DictionaryCSV::export_(terms));
    // Numbering starts at 2 because the header is row 1, and it counts records, not lines: row 6
    // contains line breaks, yet the next is 7. The guards are gone again; only the alias "cr\r"
    // comes back changed, without its final "\r".
    EXPECT_THAT(rows, ElementsAre(Row{2, "lone\rcr", "cr"}, Row{3, "東京", "とうきょう、TYO"},
                                  Row{4, "'quoted", "'plain"}, Row{5, "-minus", "@at"},
                                  Row{6, "comma, \"quote\"\r\nand line", "x\ny, z"},
                                  Row{7, "=SUM(A1)", "+1"}));
}

TEST_F(DictionaryCSVApply, ExportThenImportRebuildsTheDictionary) {
    for (auto [term, aliases] : std::vector<Entry>{{"=1+1", "a, b"},
                                                   {"+49 30", ""},
                                                   {"say \"hi\", you", "-x, @y"},
                                                   {"東京", "とうきょう"}}) {
        ASSERT_FALSE(store_.upsert(term, aliases));
    }
    std::vector<Entry> before = entries();
    Bytes file = DictionaryCSV::export_(store_.terms());

    // A second, empty store in its own folder, so every row has to be an add.
    DictionaryStore fresh{account_ / "other", box_};
    std::vector<Planned> planned =
        DictionaryCSV::plan(DictionaryCSV::parse(file), fresh.terms(), 1000);
    EXPECT_EQ(DictionaryCSV::apply(planned, fresh), before.size());
    std::vector<Entry> after;
    for (const DictionaryTerm& t : fresh.terms()) after.emplace_back(t.term, t.aliases);
    // Order matters too: the file lists the oldest first, so adding row by row rebuilds the same
    // newest-first list.
    EXPECT_EQ(after, before);

    // Importing the same file again changes nothing.
    planned = DictionaryCSV::plan(DictionaryCSV::parse(file), fresh.terms(), 1000);
    EXPECT_EQ(DictionaryCSV::counts(planned)[Action::same], before.size());
    // Rows planned as same are not written, so a repeated import stores nothing.
    EXPECT_EQ(DictionaryCSV::apply(planned, fresh), 0u);
}

}  // namespace
}  // namespace dovra
