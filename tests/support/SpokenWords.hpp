#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AudioDecoder.hpp"

namespace dovra::test {

// The recordings of pocketsphinx-testdata.
inline const std::filesystem::path kSpeechData = "/usr/share/pocketsphinx/test/data";
inline const std::filesystem::path kGoForward = kSpeechData / "goforward.raw";

// The words of `text` as a comparison sees them: lower case, hyphens as spaces, other
// punctuation dropped, small numbers written as words ("Ill-disposed," → "ill", "disposed";
// "Mr." → "mr"; "10" → "ten": the recogniser writes numbers either way).
inline std::vector<std::string> spokenWords(const std::string& text) {
    std::string plain;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || std::isalnum(byte) || c == '\'') {
            plain += static_cast<char>(std::tolower(byte));
        } else if (std::isspace(byte) || c == '-') {
            plain += ' ';
        }
    }
    std::istringstream in(plain);
    std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                   std::istream_iterator<std::string>()};
    // A quote that only wraps a word is punctuation too.
    for (std::string& word : words) {
        while (!word.empty() && word.front() == '\'') word.erase(word.begin());
        while (!word.empty() && word.back() == '\'') word.pop_back();
    }
    std::erase_if(words, [](const std::string& word) { return word.empty(); });
    static const char* const kNumbers[] = {
        "zero",     "one",     "two",     "three",     "four",     "five",     "six",
        "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
        "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
    for (std::string& word : words) {
        if (word.size() <= 2 && std::all_of(word.begin(), word.end(), ::isdigit)) {
            const int number = std::stoi(word);
            if (number <= 20) word = kNumbers[number];
        }
    }
    return words;
}

// The words joined by single spaces.
inline std::string spoken(const std::string& text) {
    std::string joined;
    for (const std::string& word : spokenWords(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

// Word errors (substitutions, insertions, deletions) of `heard` against `expected`.
inline std::size_t wordErrors(const std::vector<std::string>& expected,
                              const std::vector<std::string>& heard) {
    std::vector<std::size_t> row(heard.size() + 1);
    for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (expected[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[heard.size()];
}

// 16 kHz mono samples of a headerless recording.
inline std::vector<std::int16_t> rawSamples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// A LibriVox clip of pocketsphinx-testdata: its samples and the words said.
struct SpeechClip {
    std::string id;
    std::vector<std::int16_t> samples;
    std::vector<std::string> words;
};
// Every clip the transcription lists; empty when the data is not installed.
inline std::vector<SpeechClip> libriVoxClips() {
    std::vector<SpeechClip> clips;
    std::ifstream transcription(kSpeechData / "librivox" / "transcription");
    std::string line;
    while (std::getline(transcription, line)) {
        // "<s> words </s> (file id)"
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        SpeechClip clip;
        clip.id = line.substr(open + 1, close - open - 1);
        std::istringstream said(line.substr(0, open));
        std::string word, words;
        while (said >> word) {
            if (word != "<s>" && word != "</s>") words += word + ' ';
        }
        clip.words = spokenWords(words);
        clip.samples =
            AudioDecoder::decodeFile(kSpeechData / "librivox" / (clip.id + ".wav")).samples;
        clips.push_back(std::move(clip));
    }
    return clips;
}

}  // namespace dovra::test
