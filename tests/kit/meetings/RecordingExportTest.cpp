// The plain-text and Markdown exports and the offered file name.

#include "meetings/RecordingExport.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using test::ScopedEnv;

// 2026-03-05T09:07:30Z.
constexpr Date kCreated{794'394'450};
// Must stay the text of kCreated. Dates count seconds from the start of 2001: 794,394,450 is 9194
// whole days, which reach 5 March 2026, and 32,850 seconds, which are 09:07:30.
constexpr const char* kDate = "2026-03-05T09:07:30Z";

// A part marked `noSpeech` can still carry text, which lets the tests show that the mark and not
// the text decides.
RecordingPart spoken(std::string text, bool noSpeech = false) {
    RecordingPart part;
    part.text = std::move(text);
    part.noSpeech = noSpeech;
    return part;
}

// `shape` edits the base recording before it is returned. A row that passes {} hands over an empty
// function, which is skipped, as calling it would throw.
Recording meeting(const std::function<void(Recording&)>& shape = {}) {
    Recording recording("0001", "Weekly sync", kCreated, RecordingSource::recording,
                        RecordingState::ready);
    if (shape) shape(recording);
    return recording;
}

std::function<void(Recording&)> withMinutes(std::string text) {
    // Captures by value: the function is called after this one has returned, when a reference to
    // `text` would dangle.
    return [text](Recording& r) { r.minutes = MinutesDocument{text, "concise", kCreated}; };
}

std::function<void(Recording&)> withTranscript(std::string text) {
    return [text](Recording& r) { r.transcript = text; };
}

// Parts with and without speech, and an original that is never exported.
void partsOnly(Recording& r) {
    // Only the first and last parts are expected in an export. "cough" is marked as having no
    // speech and the third part is empty, so the result is "go forward\nturn left" with no empty
    // line between.
    r.parts = {spoken("go forward"), spoken("cough", true), spoken(""), spoken("turn left")};
    r.original = "the original";
}

TEST(RecordingExportTest, RawTextOfEachKind) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> shape;
        RecordingExportKind kind;
        std::string expected;
    };
    // The parts stand in only for a transcript that is really empty. One made of spaces counts as
    // present and is returned untouched.
    const Case cases[] = {
        {"no minutes", {}, RecordingExportKind::minutes, ""},
        {"minutes", withMinutes("# M\n- a"), RecordingExportKind::minutes, "# M\n- a"},
        {"transcript", withTranscript("hello"), RecordingExportKind::transcript, "hello"},
        {"empty transcript: parts with speech", partsOnly, RecordingExportKind::transcript,
         "go forward\nturn left"},
        {"all-space transcript", withTranscript("   "), RecordingExportKind::transcript, "   "},
        {"nothing at all", {}, RecordingExportKind::transcript, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingExport::text(meeting(c.shape), c.kind), c.expected) << c.name;
    }
}

// The body is cleaned for minutes only; a transcript keeps its hashes, asterisks and backquotes.
TEST(RecordingExportTest, PlainTextDropsTheMarkdownOfMinutesOnly) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> shape;
        RecordingExportKind kind;
        std::string body;
    };
    // Hashes go only at the very start of a line, together with one following space: "#  two
    // spaces" keeps a space and " # x" keeps its hash. Unlike the blocks of the document export,
    // "###word" loses its hashes here without a space after them. Double asterisks and backquotes
    // go anywhere, while list marks, single asterisks, links and empty lines stay.
    const Case cases[] = {
        {"no minutes", {}, RecordingExportKind::minutes, ""},
        {"empty transcript", partsOnly, RecordingExportKind::transcript, "go forward\nturn left"},
        {"all-space transcript", withTranscript("  "), RecordingExportKind::transcript, "  "},
        {"heading, bold and backquotes",
         withMinutes("## Decisions\n- The **budget** is **approved**\n`npm test`"),
         RecordingExportKind::minutes, "Decisions\n- The budget is approved\nnpm test"},
        {"hashes straight before a word", withMinutes("###word"), RecordingExportKind::minutes,
         "word"},
        {"two spaces after the hashes", withMinutes("#  two spaces"), RecordingExportKind::minutes,
         " two spaces"},
        {"a space before the hash", withMinutes(" # x **b** `c`"), RecordingExportKind::minutes,
         " # x b c"},
        {"three asterisks", withMinutes("***word***"), RecordingExportKind::minutes, "*word*"},
        {"only hashes", withMinutes("###"), RecordingExportKind::minutes, ""},
        {"what stays", withMinutes("* item\n1. first\n_em_ *one* [a](b) a # b"),
         RecordingExportKind::minutes, "* item\n1. first\n_em_ *one* [a](b) a # b"},
        {"empty lines kept", withMinutes("# A\n\n\n- b\n"), RecordingExportKind::minutes,
         "A\n\n\n- b\n"},
        {"a transcript keeps its marks", withTranscript("## keep **this** `x`"),
         RecordingExportKind::transcript, "## keep **this** `x`"},
    };
    for (const Case& c : cases) {
        // The frame is title, date line, empty line, body and a final line feed. It is there even
        // when the body is empty, so such an export ends in three line feeds.
        EXPECT_EQ(RecordingExport::plainText(meeting(c.shape), c.kind),
                  std::string("Weekly sync\n") + kDate + "\n\n" + c.body + "\n")
            << c.name;
    }
}

// Uses texts like those of the plain-text test but expects the body unchanged. The frame differs
// too: the title becomes a heading with an empty line after it.
TEST(RecordingExportTest, MarkdownKeepsTheRawText) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> shape;
        RecordingExportKind kind;
        std::string body;
    };
    const Case cases[] = {
        {"no minutes", {}, RecordingExportKind::minutes, ""},
        {"empty transcript", partsOnly, RecordingExportKind::transcript, "go forward\nturn left"},
        {"all-space transcript", withTranscript("  "), RecordingExportKind::transcript, "  "},
        {"minutes unchanged",
         withMinutes("## Decisions\n- The **budget** is approved\n`npm test`\n###word\n#  two\n"
                     "***word***"),
         RecordingExportKind::minutes,
         "## Decisions\n- The **budget** is approved\n`npm test`\n###word\n#  two\n***word***"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingExport::markdown(meeting(c.shape), c.kind),
                  std::string("# Weekly sync\n\n") + kDate + "\n\n" + c.body + "\n")
            << c.name;
    }
    // The title goes in as it is: no escaping, no trimming.
    EXPECT_EQ(RecordingExport::markdown(meeting([](Recording& r) { r.title = " *a* # b "; }),
                                        RecordingExportKind::minutes),
              std::string("#  *a* # b \n\n") + kDate + "\n\n\n");
}

TEST(RecordingExportTest, TheDateLineIsUtcWhateverTheZone) {
    struct Case {
        Date created;
        const char* expected;
    };
    // Seconds are rounded down, not toward zero. Half a second before 1970 must read 23:59:59 of
    // the day before, where truncation would give midnight of 1970. The 2000 row is the last
    // second of a leap day. Dates beyond the four-digit years are held at the first and last
    // second that can be written.
    const Case cases[] = {
        {kCreated, kDate},
        {Date{794'394'450.999}, kDate},  // fractions are dropped, not rounded
        {Date{-26'438'401}, "2000-02-29T23:59:59Z"},
        {Date{-978'307'200.5}, "1969-12-31T23:59:59Z"},  // before 1970, still rounded down
        {Date{1e18}, "9999-12-31T23:59:59Z"},            // beyond four-digit years
        {Date{-1e18}, "0000-01-01T00:00:00Z"},
    };
    // Far from UTC on both sides, and the local zone in effect for the whole run.
    for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12", ":/etc/localtime"}) {
        // These zones lie 14 hours ahead of UTC and 12 behind, as the sign in "Etc/GMT+12" is
        // reversed. Rows close to midnight would change their date if local time slipped in.
        // tzset() must follow, because the C library need not notice a changed TZ by itself.
        ScopedEnv tz("TZ", zone);
        ::tzset();
        for (const Case& c : cases) {
            const Recording r = meeting([&](Recording& m) { m.createdAt = c.created; });
            EXPECT_EQ(RecordingExport::plainText(r, RecordingExportKind::minutes),
                      std::string("Weekly sync\n") + c.expected + "\n\n\n")
                << zone << " " << c.created.secondsSince2001;
        }
    }
    ::tzset();
}

// The name comes from the title and the extension, not from the id, so two recordings with one
// title share a name.
TEST(RecordingExportTest, FileNameFromTheTitle) {
    std::string hundred;
    // One hundred characters with a space at each tenth place. The sixtieth is such a space, so
    // the expected cut ends in one.
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i % 10 == 9 ? ' ' : 'a' + i % 26);
    struct Case {
        std::string title;
        std::string extension;
        std::string expected;
    };
    // The steps run in a fixed order: remove characters, trim, fall back to "recording" if nothing
    // is left, cut to 60 characters, add the extension. Removed characters leave no space, so
    // "line\nbreak" joins up, and inner spaces stay as they are. In the flag row the flag is the
    // sixtieth character and the accented letter the next, so that letter goes as a whole. The
    // extension does not count toward the 60.
    const Case cases[] = {
        {"Plan: Q3/Q4?", "txt", "Plan Q3Q4.txt"},
        {"a\\b*c\"d<e>f|g", "md", "abcdefg.md"},
        {"line\nbreak", "pdf", "linebreak.pdf"},
        {"\tleading tab", "docx", "leading tab.docx"},
        {"  spaced  out  ", "txt", "spaced  out.txt"},
        {"\u3000ideographic space\u00A0", "txt", "ideographic space.txt"},
        {"soft\u00ADhyphen\u200Bzero width", "txt", "softhyphenzero width.txt"},  // Cf, Cf
        {"", "txt", "recording.txt"},
        {"?*:", "txt", "recording.txt"},
        {"     ", "md", "recording.md"},
        {hundred, "txt", hundred.substr(0, 60) + ".txt"},
        // Sixty user-perceived characters, each several scalars, are kept whole.
        {std::string(59, 'x') + "\U0001F1EF\U0001F1F5" + "e\u0301", "txt",
         std::string(59, 'x') + "\U0001F1EF\U0001F1F5.txt"},
        // The cut comes after the trim, so the name may end in a space.
        {std::string(59, 'y') + " z", "txt", std::string(59, 'y') + " .txt"},
        {"会議の議事録 (東京)", "pdf", "会議の議事録 (東京).pdf"},
    };
    for (const Case& c : cases) {
        const Recording r = meeting([&](Recording& m) { m.title = c.title; });
        EXPECT_EQ(RecordingExport::fileName(r, c.extension), c.expected) << c.title;
    }
    // Equal titles, equal names.
    EXPECT_EQ(RecordingExport::fileName(meeting(), "txt"),
              RecordingExport::fileName(meeting([](Recording& r) { r.id = "0002"; }), "txt"));
}

}  // namespace
}  // namespace dovra
