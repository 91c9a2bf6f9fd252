#pragma once

#include <string>

namespace dovra {

// The text of a take that has ended. A recogniser that stops where it expects more (the
// speaker let go of the key with no pause after the last word) closes the last clause with a
// comma or a semicolon, which reads in the field as if the text went on: it ends in a full stop
// instead; what follows it (spaces) and any other ending stay as they are.
std::string endedTakeText(std::string text);

}  // namespace dovra
