// The recognition language list over a bound record: taps on chosen and unchosen languages
// at every count, a stored list with duplicates and unknown codes, and the search.
#include "settings/LanguageSettingsModel.hpp"

#include "foundation/ManualMainQueue.hpp"
#include "stores/LanguageCatalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace dovra {
namespace {

// The opener's side of the binding: the record, how often it was written.
struct Opener {
    VoicePreferences record;
    int writes = 0;

    // Both functions capture this, so the Opener has to stay in place for as long as a model holds
    // the binding. A read gives the record as it stands at that moment.
    PreferencesBinding binding() {
        PreferencesBinding bound;
        bound.get = [this] { return record; };
        bound.set = [this](const VoicePreferences& edited) {
            record = edited;
            ++writes;
        };
        return bound;
    }
};

using Codes = std::vector<std::string>;

TEST(LanguageSettingsModel, TapsAddRemoveKeepTheLastAndStopAtThree) {
    struct Case {
        const char* what;
        Codes stored;
        std::string tapped;
        Codes after;
        bool limit;
    };
    // The last case stores three entries, but only ja-JP survives normalising: the repeat and the
    // unknown xx-YY drop out. en-US therefore counts as the second language and raises no limit
    // notice, and one write replaces all three old entries.
    const std::vector<Case> cases = {
        {"the only language stays", {"ja-JP"}, "ja-JP", {"ja-JP"}, false},
        {"a second goes last", {"ja-JP"}, "en-US", {"ja-JP", "en-US"}, false},
        {"a third goes last", {"fr-FR", "ja-JP"}, "de-DE", {"fr-FR", "ja-JP", "de-DE"}, false},
        {"a fourth is refused",
         {"ja-JP", "en-US", "de-DE"},
         "fr-FR",
         {"ja-JP", "en-US", "de-DE"},
         true},
        {"removing keeps the order",
         {"ja-JP", "en-US", "de-DE"},
         "en-US",
         {"ja-JP", "de-DE"},
         false},
        {"the first change stores the normalised list",
         {"ja-JP", "ja-JP", "xx-YY"},
         "en-US",
         {"ja-JP", "en-US"},
         false},
    };
    auto queue = std::make_shared<ManualMainQueue>();
    for (const Case& c : cases) {
        // A new Opener for each case, so that writes counts from zero.
        Opener opener;
        opener.record.languages = c.stored;
        opener.record.style = "casual";
        LanguageSettingsModel list(opener.binding(), "en", queue);
        list.toggle(c.tapped);
        EXPECT_EQ(opener.record.languages, c.after) << c.what;
        EXPECT_EQ(list.limitNotice(), c.limit) << c.what;
        // A tap that changes nothing must not write either: the kept last language and the refused
        // fourth expect 0 writes, the other cases exactly 1.
        EXPECT_EQ(opener.writes, c.after == c.stored ? 0 : 1) << c.what;
        EXPECT_EQ(opener.record.style, "casual") << c.what << ": only the languages are written";
        if (c.limit) {
            list.dismissLimitNotice();
            EXPECT_FALSE(list.limitNotice());
        }
    }
    // The models and their openers are gone by now, so whatever was left on the queue has to run
    // without them.
    queue->runUntilIdle();
}

TEST(LanguageSettingsModel, AStoredListWithDuplicatesAndUnknownCodes) {
    auto queue = std::make_shared<ManualMainQueue>();
    Opener opener;
    opener.record.languages = {"ja-JP", "ja-JP", "xx-YY"};
    LanguageSettingsModel list(opener.binding(), "en", queue);
    EXPECT_EQ(list.selected(), Codes{"ja-JP"});
    EXPECT_TRUE(list.showsMultiNote()) << "three entries as stored";
    int checks = 0;
    // Counted over the visible rows: ja-JP is stored twice but has a single row, which gives one
    // check.
    for (const std::string& code : list.rows()) checks += list.isSelected(code) ? 1 : 0;
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(list.isSelected("xx-YY"));

    // Changed behind the model's back, with no tap: the note has to follow the record as it is
    // now, not a copy taken when the model was made.
    opener.record.languages = {"ja-JP"};
    EXPECT_FALSE(list.showsMultiNote());
    queue->runUntilIdle();
}

TEST(LanguageSettingsModel, TheSearchMatchesNameOrCodeIgnoringCase) {
    auto queue = std::make_shared<ManualMainQueue>();
    Opener opener;
    opener.record.languages = {"ja-JP"};
    LanguageSettingsModel list(opener.binding(), "en", queue);
    EXPECT_EQ(list.rows(), LanguageCatalog::supported()) << "every language without a query";

    struct Case {
        std::string query;
        Codes includes;
    };
    const std::vector<Case> cases = {
        {"JA-jp", {"ja-JP"}},
        {"  japanese\n", {"ja-JP"}},
        {"GERMAN", {"de-DE"}},
        {"zz-nothing", {}},
    };
    for (const Case& c : cases) {
        list.setQuery(c.query);
        const Codes rows = list.rows();
        // The whole result must equal the catalog's own search. The codes in includes are checked
        // besides, because two equally wrong empty lists would also compare equal.
        EXPECT_EQ(rows, LanguageCatalog::search(c.query, "en")) << c.query;
        for (const std::string& code : c.includes) {
            EXPECT_NE(std::find(rows.begin(), rows.end(), code), rows.end()) << c.query;
        }
        if (c.includes.empty()) {
            EXPECT_TRUE(rows.empty()) << c.query;
        }
    }
    // The list folds its names once; it answers as the catalog does in every language.
    for (const char* locale : {"en", "tr", "de", "fr", "ja"}) {
        LanguageSettingsModel named(opener.binding(), locale, queue);
        // Queries where folding goes wrong easily: plain, dotted and dotless I, whose case pairs
        // differ in Turkish; an accent as a combining mark and as one character; SS beside the
        // German sharp s; bare punctuation and a space; and \xff, a byte that cannot occur in
        // valid UTF-8.
        for (const char* query : {"I", "\u0130", "\u0131", "e\u0301", "\u00C9", "SS", "\u00B7", "(",
                                  " ", "-", "zh", "\xff"}) {
            named.setQuery(query);
            EXPECT_EQ(named.rows(), LanguageCatalog::search(query, locale))
                << locale << " / " << query;
        }
        EXPECT_EQ(named.rowText("de-DE"), LanguageCatalog::displayName("de-DE", locale)) << locale;
    }
    // Nothing found leaves the chosen count alone.
    EXPECT_EQ(list.selected().size(), 1u);
    // The query is still "zz-nothing", which hides every row, so rowText has to work from the code
    // and not from the visible rows.
    EXPECT_EQ(list.rowText("ja-JP"), LanguageCatalog::displayName("ja-JP", "en"));
    queue->runUntilIdle();
}

}  // namespace
}  // namespace dovra
