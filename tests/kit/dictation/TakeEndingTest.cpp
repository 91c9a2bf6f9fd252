/*
 * Runs endedTakeText over a table of texts: a comma or semicolon that ends the text becomes a full
 * stop, even when it is the whole text. White space after the mark stays, as do marks inside the
 * text and texts with another ending.
 */
#include "dictation/TakeEnding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovra {
namespace {

TEST(TakeEndingTest, AnOpenClauseAtTheEndClosesAsASentence) {
    struct Case {
        const char* heard;
        const char* delivered;
    };
    const Case cases[] = {
        {"Eight of spades, four of clubs, seven of hearts,",
         "Eight of spades, four of clubs, seven of hearts."},
        {"first; second;", "first; second."},
        {"kept after the mark, \n", "kept after the mark. \n"},
        {"Go forward ten meters.", "Go forward ten meters."},
        {"Is it?", "Is it?"},
        {"no mark at all", "no mark at all"},
        {"a comma, inside", "a comma, inside"},
        {",", "."},
        {"", ""},
        {"  ", "  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heard);
        EXPECT_EQ(endedTakeText(c.heard), c.delivered);
    }
}

}  // namespace
}  // namespace dovra
