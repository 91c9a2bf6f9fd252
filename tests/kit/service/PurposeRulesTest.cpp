#include "service/PurposeRules.hpp"

#include "foundation/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

namespace rules = PurposeRules;

TEST(PurposeRulesTest, FindsInstructionsSentenceBySentence) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        // English requests and statements.
        {"Please summarize this.", true},
        {"PLEASE SUMMARISE THE NOTES", true},
        {"This is an email to the team.", true},
        {"Make it shorter please", true},
        {"keep it short", true},
        {"These are the meeting minutes.", true},
        {"Put it into bullets!", true},
        // Japanese.
        {"メールで送れる形にして", true},
        {"これは上司へのメールです。", true},
        {"議事録に要点だけまとめて", true},
        {"要点だけ", true},
        {"要点だけ。  ", true},
        {"箇条書きでお願いします", true},
        {"3行でまとめて", true},
        {"三行にまとめて", true},
        {"短くして", true},
        {"論文調に書き直して", true},
        // Quoted speech.
        {"「要約して」", false},
        {"『メール用です』", false},
        {"He wrote \"summarize this\".", false},
        {"\u201CSummarize this\u201D", false},
        {"\u2018summarize this\u2019", false},
        {"'summarize this'", true},  // the apostrophe is not a quotation mark here
        // Reported speech, negations, questions.
        {"She said summarize this", false},
        {"Please do not summarize this", false},
        {"DON'T summarize this", false},
        {"Should we summarize this", false},
        {"Can you summarize this?", false},
        {"要約してくれる？", false},
        {"箇条書きにしないでください", false},
        {"田中さん、議事録にまとめて", false},
        {"議事録にまとめてと言われた", false},
        {"要約は不要、箇条書きで", false},
        // Labels count only alone; word boundaries are ICU's.
        {"ここは要点だけ", false},
        {"resummarize this", false},
        {"これはsummarize this", false},
        {"summarize\nthis", false},
        // A question in another sentence does not spoil one that asks plainly.
        {"Summarize this. Is that all?", true},
        {"Do we summarize this? Yes.", false},
        {"今日の会議は長かった。要約して！明日また話そう？", true},
        {"", false},
        {"   \n  ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rules::containsPurposeInstruction(c.text), c.expected);
    }
}

// `tail` after enough filler for `units` UTF-16 units in all.
std::string padded(std::size_t units, const std::string& tail, const std::string& filler = "x") {
    std::string text;
    const std::size_t fillerUnits = utf16Length(filler);
    for (std::size_t used = utf16Length(tail); used + fillerUnits <= units; used += fillerUnits)
        text += filler;
    text += tail;
    EXPECT_EQ(utf16Length(text), units);
    return text;
}

TEST(PurposeRulesTest, SizeWindowsCountUTF16Units) {
    const std::string instruction = ". Summarize this.";
    const std::string plain = ". Nothing to see.";
    const std::string japanese = "\n要点だけ";
    struct Case {
        const char* name;
        std::string text;
        bool tooLarge;
        bool rewrite;
    };
    const Case cases[] = {
        {"5000 with an instruction", padded(5000, instruction), false, false},
        {"5001 with an instruction", padded(5001, instruction), false, true},
        {"5001 without", padded(5001, plain), false, false},
        {"6000 without", padded(6000, plain), false, false},
        {"6001 without", padded(6001, plain), true, false},
        {"6001 with a Japanese label", padded(6001, japanese), false, true},
        {"120000 with an instruction", padded(120000, instruction), false, true},
        {"120001 with an instruction", padded(120001, instruction), true, false},
        // Each emoji is two UTF-16 units and four UTF-8 bytes.
        {"3000 emoji are 6000 units", padded(6000, "", "😀"), false, false},
        {"3000 emoji and one letter", padded(6001, "a", "😀"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules::isTranscriptTooLarge(c.text), c.tooLarge);
        EXPECT_EQ(rules::wantsPurposeRewrite(c.text), c.rewrite);
    }
}

TEST(PurposeRulesTest, ThreadsMayRaceForTheFirstUse) {
    std::vector<std::thread> threads;
    std::vector<int> answers(8, -1);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back(
            [&answers, i] { answers[i] = rules::containsPurposeInstruction("要約して") ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answers, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace dovra
