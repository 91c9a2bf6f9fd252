#pragma once

#include <string>
#include <vector>

namespace dovra::standin {

// One text from the texts of a take's parts, each heard apart. A recogniser ends and starts
// every part as if it were a whole utterance, so a join would otherwise show where the take was
// cut: "…seven of hearts, And the queen." A part's own capital and closing punctuation are
// undone where the next part goes on with the sentence:
//   - a closing comma or full stop (not an abbreviation's) is dropped before a part that goes
//     on in lower case;
//   - a part that does not follow a sentence's end ('.', '!', '?', '…') goes on in lower case,
//     unless its first word keeps its capital anyway ("I", "NASA", "McKay", or a word the take
//     shows capitalised inside a sentence, such as a name).
// A full stop before a capital stays: the text alone cannot tell a sentence's end from a cut
// there (which is why the on-device recogniser hears a take across its cuts instead). Blank
// parts are left out; parts are trimmed and joined with one space.
// A finished take never ends in a comma or semicolon: it ends in a full stop instead.
std::string joinedTakeText(const std::vector<std::string>& parts, bool finished);

}  // namespace dovra::standin
