// The dictionary screen's state and its CSV tools over a real account signed in to the stand-in
// child, on the manual main queue and the fake clock: search, add, edit and delete with the
// store's outcomes, write failures, the poll, and every kind of imported file.
#include "tests/app/model/AppModelFixture.hpp"

#include "dictionary/DictionaryModel.hpp"
#include "dictionary/DictionaryToolsModel.hpp"
#include "foundation/Localization.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/DictionaryStore.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

// Drives two models, the list screen and the CSV tools, against one account's dictionary store and
// checks what they show once the store has answered. Calls such as add() or importFile() start
// work whose outcome arrives through the manual queue, so tests wait with until() for a visible
// sign before checking. Some tests write to the store directly, to play another writer, and then
// look at how the screen catches up. The CSV fixture extends the list fixture, whose teardown
// releases both models. Expected messages are looked up by key, not spelled out.
std::string kitText(const char* key) { return l10n::text(key, l10n::kKitTable); }
std::string veltan(const char* key) { return l10n::text(key, "Veltan"); }

TEST(DictionarySearch, KeepsTermsWhoseTermOrAliasesContainTheTrimmedQuery) {
    const std::vector<DictionaryTerm> terms = {
        {"1", "Ostrel", "ABC"}, {"2", "abcdef", ""}, {"3", "Tokyo", "とうきょう"}};
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // The match ignores case and looks for a substring in either field: "abc" finds term 1 through
    // its alias "ABC" and term 2 inside "abcdef". A query that is blank once trimmed keeps the
    // whole list.
    const std::vector<Case> cases = {
        {"   ", {"1", "2", "3"}},
        {"abc", {"1", "2"}},
        {" ostrel\n", {"1"}},
        {"とうきょう", {"3"}},
        // One string, never split into words.
        {"Ostrel ABC", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const DictionaryTerm& term : DictionaryModel::filter(terms, c.query)) {
            ids.push_back(term.id);
        }
        EXPECT_EQ(ids, c.ids) << "query \"" << c.query << "\"";
    }
}

class DictionaryModelTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself before it uses an account that was not signed in.
        if (IsSkipped()) return;
        startSignedIn();
        ASSERT_TRUE(account);
        screen = DictionaryModel::create(account, context());
        notices = screen->observeChanges([this] { ++changes; });
        screen->start();
        ASSERT_TRUE(until([&] { return screen->loaded(); }));
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, when the screen may
        // still be null. Both models go before the base fixture takes down the account they were
        // built on.
        if (screen) screen->close();
        if (tools) tools.reset();
        screen.reset();
        AppModelFixture::TearDown();
    }

    ScreenContext context() { return ScreenContext{queue, clock, pool, {}}; }

    std::vector<std::string> shownTerms() const {
        std::vector<std::string> shown;
        for (const DictionaryTerm& term : screen->terms()) shown.push_back(term.term);
        return shown;
    }

    // Runs until the next poll tick has read the store once more.
    void nextPoll() {
        // The read counter is noted before the clock moves. It is the one sign that works for
        // every poll, since a read that finds the same list sends no change notice.
        const std::uint64_t before = screen->readCount();
        clock->advance(durationFromSeconds(DictionaryModel::pollSeconds));
        ASSERT_TRUE(until([&] { return screen->readCount() > before; }));
        // Delivers whatever the read left on the main queue, so callers can check the list and the
        // count of changes right after this returns.
        queue->runUntilIdle();
    }

    std::shared_ptr<DictionaryModel> screen;
    std::shared_ptr<DictionaryToolsModel> tools;
    Subscription notices;
    int changes = 0;
};

TEST_F(DictionaryModelTest, AddTrimsRefusesDuplicatesAndKeepsTheFields) {
    screen->setTerm("   ");
    EXPECT_FALSE(screen->canAdd());

    screen->setTerm("  Ostrel  ");
    screen->setAliases(" オストレル ");
    ASSERT_TRUE(screen->canAdd());
    screen->add();
    // A successful add clears the input, so the empty term field together with a filled list marks
    // the end of the write.
    ASSERT_TRUE(until([&] { return screen->term().empty() && !screen->terms().empty(); }));
    EXPECT_EQ(shownTerms(), std::vector<std::string>{"Ostrel"});
    EXPECT_EQ(screen->terms().front().aliases, "オストレル");
    EXPECT_FALSE(screen->error());

    // A variant in case and width is the same word to the store.
    screen->setTerm("ＯＳＴＲＥＬ");
    screen->setAliases("other");
    screen->add();
    ASSERT_TRUE(until([&] { return screen->error().has_value(); }));
    EXPECT_EQ(*screen->error(), kitText("dictionary.duplicate"));
    // A refused add leaves both fields as typed, so the user can mend them, and the list still
    // holds its single entry.
    EXPECT_EQ(screen->term(), "ＯＳＴＲＥＬ");
    EXPECT_EQ(screen->aliases(), "other");
    EXPECT_EQ(screen->terms().size(), 1u);
}

TEST_F(DictionaryModelTest, AWriteFailureShowsSaveFailed) {
    // A folder where the sealed file goes: the atomic rename over it fails.
    const std::filesystem::path sealed = account->dictionary().file().url;
    // A plain file has to be gone first, because create_directories cannot make a folder where a
    // file already stands.
    std::filesystem::remove(sealed);
    std::filesystem::create_directories(sealed / "blocker");
    screen->setTerm("Ostrel");
    screen->add();
    ASSERT_TRUE(until([&] { return screen->error().has_value(); }));
    EXPECT_EQ(*screen->error(),
              l10n::text("settings.dictionary.save_failed", l10n::kAppDefaultTable));
    EXPECT_EQ(screen->term(), "Ostrel");
}

TEST_F(DictionaryModelTest, AnEditAfterAnotherWriterShowsChangedAndKeepsTheSheet) {
    // upsert() returns a value that is false on success, so ASSERT_FALSE here demands that the
    // write went through.
    ASSERT_FALSE(account->dictionary().upsert("Ostrel", ""));
    screen->reload();
    ASSERT_TRUE(until([&] { return screen->terms().size() == 1; }));
    // A copy, so it keeps the term as it was when the sheet opened, even after the list has been
    // read again. The save below is refused because the stored term no longer matches it.
    const DictionaryTerm opened = screen->terms().front();
    screen->beginEdit(opened);
    // Another writer (sync, another window) changes the term after the sheet opened.
    ASSERT_FALSE(account->dictionary().upsert("Ostrel", "changed", opened.id));
    screen->setEditWord("Ostrel Voice");
    screen->saveEdit();
    ASSERT_TRUE(until([&] { return screen->editing() && screen->editing()->error; }));
    EXPECT_EQ(*screen->editing()->error, kitText("dictionary.changed"));
    // The refused save also refreshes the list behind the sheet: no reload() or clock step is
    // needed for the other writer's aliases to appear.
    ASSERT_TRUE(until([&] { return screen->terms().front().aliases == "changed"; }));

    // Opened anew on the term as it stands, the edit goes through and the sheet closes.
    screen->endEdit();
    screen->beginEdit(screen->terms().front());
    screen->setEditWord("Ostrel Voice");
    screen->saveEdit();
    ASSERT_TRUE(until([&] { return !screen->editing(); }));
    EXPECT_EQ(shownTerms(), std::vector<std::string>{"Ostrel Voice"});
}

TEST_F(DictionaryModelTest, DeletingATermAlreadyGoneReloads) {
    ASSERT_FALSE(account->dictionary().upsert("Ostrel", ""));
    ASSERT_FALSE(account->dictionary().upsert("Veltan", ""));
    screen->reload();
    ASSERT_TRUE(until([&] { return screen->terms().size() == 2; }));
    // The store puts the newest term first, so back() is "Ostrel", the one added first, and
    // "Veltan" is what remains at the end.
    const DictionaryTerm gone = screen->terms().back();
    account->dictionary().remove(gone.id);

    screen->beginDelete(gone);
    screen->cancelDelete();
    EXPECT_FALSE(screen->deleting());
    screen->beginDelete(gone);
    ASSERT_TRUE(screen->deleting());
    screen->confirmDelete();
    // Checked before the queue runs again: confirming closes the question at once and does not
    // wait for the store.
    EXPECT_FALSE(screen->deleting());
    // The screen still listed two terms although the store had one. Reaching one term shows that
    // the list was read again, and a term already gone counts as deleted, not as an error.
    ASSERT_TRUE(until([&] { return screen->terms().size() == 1; }));
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(shownTerms(), std::vector<std::string>{"Veltan"});
}

TEST_F(DictionaryModelTest, ThePollSeesOtherWritersReportsNoSameListAndStopsAtSignOut) {
    ASSERT_FALSE(account->dictionary().upsert("Ostrel", ""));
    nextPoll();
    EXPECT_EQ(shownTerms(), std::vector<std::string>{"Ostrel"});

    queue->runUntilIdle();
    // Taken after the queue is idle, so a late notice from the first poll cannot be counted
    // against the second.
    const int before = changes;
    nextPoll();
    EXPECT_EQ(changes, before);

    runFlow(session->signOut());
    queue->runUntilIdle();
    // Counting reads, not changes, is what proves the poll has stopped: a poll still running would
    // find the same list and send no notice. Two full intervals then pass without a read.
    const std::uint64_t reads = screen->readCount();
    clock->advance(durationFromSeconds(DictionaryModel::pollSeconds));
    queue->runUntilIdle();
    clock->advance(durationFromSeconds(DictionaryModel::pollSeconds));
    queue->runUntilIdle();
    EXPECT_EQ(screen->readCount(), reads);
}

// --- CSV ----------------------------------------------------------------------------------------

class DictionaryToolsModelTest : public DictionaryModelTest {
protected:
    void SetUp() override {
        DictionaryModelTest::SetUp();
        if (IsSkipped()) return;
        tools = DictionaryToolsModel::create(account, context(), [this] { ++reloads; });
    }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = scratch.path() / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed on. Binary mode keeps the bytes exactly as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string rows(int count, const char* prefix = "word") {
        // The header is not part of the count: rows(2) gives "term,aliases", "word0," and
        // "word1,", each ending in a newline.
        std::string text = "term,aliases\n";
        for (int i = 0; i < count; ++i) text += std::string(prefix) + std::to_string(i) + ",\n";
        return text;
    }

    void importAndWait(const std::filesystem::path& path) {
        tools->importFile(path);
        ASSERT_TRUE(until([&] { return !tools->isBusy(); }));
        queue->runUntilIdle();
    }

    int reloads = 0;
};

TEST_F(DictionaryToolsModelTest, EachKindOfFileEndsInItsOutcome) {
    ASSERT_FALSE(account->dictionary().upsert("known", ""));
    const std::filesystem::path fifo = scratch.path() / "pipe.csv";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // The import has to report the file as unreadable instead of waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path folder = scratch.path() / "folder.csv";
    std::filesystem::create_directories(folder);

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::optional<std::string> message;  // none: the preview opens
        // Compared with the size of the whole plan, not with what the preview displays. At 201
        // rows the plan holds 201 and one is unlisted, so the preview lists at most 200.
        std::size_t listedRows = 0;
        std::size_t unlisted = 0;
        bool canApply = true;
    };
    // "ｶﾀｶﾅ" in code page 932, which is not UTF-8.
    const std::string cp932 = std::string("term\n") + "\xb6\xc0\xb6\xc5" + "\n";
    // The cases sit on both sides of the limits: 200 and 201 rows for the preview, 5001 against
    // the 5000 allowed, and one byte over maxBytes. In "all known" both rows match the stored
    // "known" whatever their case, so the preview opens with two rows but nothing to apply.
    const std::vector<Case> cases = {
        {"200 rows", write("200.csv", rows(200)), std::nullopt, 200, 0},
        {"201 rows", write("201.csv", rows(201)), std::nullopt, 201, 1},
        {"all known", write("known.csv", "term\nknown\nKNOWN\n"), std::nullopt, 2, 0, false},
        {"no rows", write("none.csv", "term,aliases\n\n"), veltan("csv.empty")},
        {"5001 rows", write("5001.csv", rows(5001, "w")),
         l10n::textFormat("csv.too_many", "Veltan", {5000LL})},
        {"CP932", write("cp932.csv", cp932), std::nullopt, 1, 0},
        {"invalid bytes", write("bad.csv", "term\n\xff\xfe\x80\x81\xfc\n"), veltan("csv.encoding")},
        {"broken quoting", write("quote.csv", "term\n\"open,\n"), veltan("csv.malformed")},
        {"too large", write("large.csv", std::string(DictionaryCSV::maxBytes + 1, 'a')),
         veltan("csv.too_large")},
        {"FIFO", fifo, veltan("csv.unreadable")},
        {"folder", folder, veltan("csv.unreadable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves no preview from the case before, so one found after the import belongs to this
        // file.
        tools->closePreview();
        importAndWait(c.path);
        if (c.message) {
            EXPECT_FALSE(tools->preview());
            ASSERT_TRUE(tools->message());
            EXPECT_EQ(*tools->message(), *c.message);
            continue;
        }
        ASSERT_TRUE(tools->preview());
        // Also covers recovery: the CP932 file follows two refused ones, and their message must be
        // gone once its preview opens.
        EXPECT_FALSE(tools->message());
        EXPECT_EQ(tools->preview()->plan.size(), c.listedRows);
        EXPECT_EQ(tools->preview()->unlisted(), c.unlisted);
        EXPECT_EQ(tools->preview()->canApply(), c.canApply);
    }
}

TEST_F(DictionaryToolsModelTest, ApplyCountsOnlyTheRowsWrittenAndTheListReloads) {
    importAndWait(write("three.csv", "term\nalpha\nbeta\ngamma\n"));
    ASSERT_TRUE(tools->preview());
    ASSERT_EQ(tools->preview()->count(DictionaryCSV::Action::add), 3u);
    // Another device adds one of them before the apply.
    ASSERT_FALSE(account->dictionary().upsert("BETA", ""));
    tools->apply();
    ASSERT_TRUE(until([&] { return !tools->isBusy() && tools->message(); }));
    // The plan counted three additions, but "beta" is by now a duplicate of "BETA". Two rows are
    // written, and the store ends with three terms.
    EXPECT_EQ(*tools->message(), l10n::textFormat("csv.applied", "Veltan", {2LL}));
    EXPECT_FALSE(tools->preview());
    // One reload for the whole file, not one per row written.
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(account->dictionary().terms().size(), 3u);
}

TEST_F(DictionaryToolsModelTest, ApplyCountsOnlyTheRowsThatStillFitTheBudget) {
    importAndWait(write("three.csv", "term\nalpha\nbeta\ngamma\n"));
    ASSERT_TRUE(tools->preview());
    ASSERT_EQ(tools->preview()->count(DictionaryCSV::Action::add), 3u);
    // Meanwhile the dictionary fills up to ten units under its budget: "alpha" (six) still
    // fits, "beta" and "gamma" no longer do.
    for (char letter = 'a'; letter < 'a' + 9; ++letter) {
        ASSERT_FALSE(account->dictionary().upsert(std::string(100, letter), ""));
    }
    ASSERT_FALSE(account->dictionary().upsert(std::string(80, 'z'), ""));
    tools->apply();
    ASSERT_TRUE(until([&] { return !tools->isBusy() && tools->message(); }));
    EXPECT_EQ(*tools->message(), l10n::textFormat("csv.applied", "Veltan", {1LL}));
    EXPECT_EQ(reloads, 1);
    // New terms go to the front, so the imported one stands before the ten fillers, eleven in all.
    EXPECT_EQ(account->dictionary().terms().front().term, "alpha");
    EXPECT_EQ(account->dictionary().terms().size(), 11u);
}

TEST_F(DictionaryToolsModelTest, AnExportedFileImportsAsUnchanged) {
    // The comma inside the aliases must be quoted in the file, and the next term begins with "=",
    // as a spreadsheet formula does. Both have to come back unchanged to count as the same.
    ASSERT_FALSE(account->dictionary().upsert("Ostrel", "オストレル, ostrel"));
    ASSERT_FALSE(account->dictionary().upsert("=SUM(A1)", ""));
    const std::filesystem::path out = scratch.path() / DictionaryToolsModel::exportName;
    tools->exportTo(out);
    ASSERT_TRUE(until([&] { return !tools->isBusy(); }));
    EXPECT_FALSE(tools->message());
    const Bytes written = DictionaryCSV::readFile(out);
    EXPECT_EQ(written, DictionaryCSV::export_(account->dictionary().terms()));

    importAndWait(out);
    ASSERT_TRUE(tools->preview());
    EXPECT_EQ(tools->preview()->count(DictionaryCSV::Action::same), 2u);
    EXPECT_FALSE(tools->preview()->canApply());

    // A folder where the file goes cannot be replaced: the export says so.
    tools->closePreview();
    std::filesystem::create_directories(scratch.path() / "taken.csv" / "inner");
    tools->exportTo(scratch.path() / "taken.csv");
    ASSERT_TRUE(until([&] { return !tools->isBusy() && tools->message(); }));
    EXPECT_EQ(*tools->message(), veltan("csv.export_failed"));
}

}  // namespace
}  // namespace dovra::test
