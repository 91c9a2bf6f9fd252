/*
 * Serves three personalization paths from one desk: a reading script for a language, a voice
 * profile of an uploaded WAV file, and a comparison of two recordings. Voice figures come from
 * VoicePrint and the words from DeviceStandinRecognizer, so a profile follows from the audio sent,
 * apart from the swaps, which a state document supplies. The desk reads the state documents and
 * keeps nothing between requests. Input that does not fit leaves a handler as a ServiceRefusal
 * with its status and code.
 */
#include "PersonalizeRoutes.hpp"

#include "DeviceStandinRecognizer.hpp"
#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "VoicePrint.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"
#include "foundation/LanguageTag.hpp"
#include "foundation/Text.hpp"
#include "platform/AudioDecoder.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "personalizeScripts";
constexpr const char* kSwaps = "personalizeSwaps";
// 16 * 1024 * 1024 = 16777216 bytes, compared with the whole request body including the WAV
// headers.
constexpr std::size_t kLargestUpload = 16 * 1024 * 1024;
constexpr std::size_t kWordsKept = 12;

// The built-in scripts: read steps among entries the client must pass over.
json builtInScript(const std::string& language) {
    // Expects the primary part of the tag in lower case; whatever is not exactly "de" gets the
    // English script.
    if (language == "de") {
        return {{"steps",
                 {{{"type", "read"}, {"text", "Der Wind weht kalt über das Feld."}},
                  {{"type", "read"}, {"text", "Erzähl frei, wie dein Tag war."}, {"free", true}},
                  {{"type", "read"}, {"text", "Morgen fahren wir früh in die Stadt."}}}},
                {"maxSeconds", 60}};
    }
    return {{"steps",
             {{{"type", "intro"}, {"text", "Find a quiet place."}},
              {{"type", "read"}, {"text", "The quick brown fox jumps over the lazy dog."}},
              {{"text", "This entry has no type."}},
              {{"type", "read"}, {"text", "Tell us about your day."}, {"free", true}},
              {{"type", "read"},
               {"text", "  She sells sea shells by the sea shore, every summer.  "}}}},
            {"sentences", {"The quick brown fox jumps over the lazy dog."}},
            {"maxSeconds", 90}};
}

// A Wav returned by readWav holds 16-bit mono PCM at 16 kHz, so callers may take samples.size() /
// 16000 as seconds.
struct Wav {
    unsigned format = 0;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    std::vector<std::int16_t> samples;
};

// Reads four bytes, lowest first; the caller must make sure that at + 3 is inside the data. The
// cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the higher
// bits. Bytes 80 3E 00 00 give 0x3E80 = 16000.
std::uint32_t le32(const std::string& data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}
unsigned le16(const std::string& data, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(data[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(data[at + 1])) << 8;
}

// A RIFF WAVE file's format and samples; throws ServiceRefusal for anything else.
Wav readWav(const std::string& data) {
    // The length is tested first because both tags are read at fixed places. The total size stored
    // in bytes 4 to 7 is not used.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        throw ServiceRefusal(400, "invalid_audio", "the body is no WAV file");
    Wav wav;
    bool haveFormat = false;
    std::size_t at = 12;
    // Walks the chunks; the condition guarantees that the 8 bytes of id and size can be read.
    while (at + 8 <= data.size()) {
        const std::string id = data.substr(at, 4);
        const std::size_t size = le32(data, at + 4);
        const std::size_t body = at + 8;
        // Limits a chunk that claims more than the file holds, so a cut-off data chunk yields the
        // samples that are there.
        const std::size_t available = std::min(size, data.size() - body);
        // 16 bytes are needed because the bit depth sits at offset 14. A shorter chunk is passed
        // over like an unknown one, and extra bytes in a longer one are ignored.
        if (id == "fmt " && available >= 16) {
            wav.format = le16(data, body);
            wav.channels = le16(data, body + 2);
            wav.rate = le32(data, body + 4);
            wav.bits = le16(data, body + 14);
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // Format 1 is PCM. Checked here, where both chunks have been found, so a well-formed
            // file of another kind gets 422 while a broken one gets 400.
            if (wav.format != 1 || wav.channels != 1 || wav.bits != 16 || wav.rate != 16000)
                throw ServiceRefusal(422, "unsupported_audio",
                                     "the audio must be 16-bit mono PCM at 16 kHz");
            // An odd last byte is dropped. The copy takes the bytes as they lie, which relies on a
            // little-endian machine.
            wav.samples.resize(available / 2);
            std::memcpy(wav.samples.data(), data.data() + body, wav.samples.size() * 2);
            return wav;
        }
        // RIFF pads chunks to an even length: a chunk of size 5 moves on by 8 + 5 + 1 = 14 bytes.
        // The claimed size is used, not the limited one, so a chunk that overruns the file ends
        // the loop.
        at = body + size + (size % 2);
    }
    throw ServiceRefusal(400, "invalid_audio", "the WAV file has no format or data");
}

// Text that is not Base64 or decodes to nothing is the caller's mistake (400); bytes that the
// decoder rejects are an unsupported format (422).
std::vector<std::int16_t> decodedSamples(const std::string& base64) {
    const std::optional<Bytes> bytes = base64Decode(base64);
    if (!bytes || bytes->empty())
        throw ServiceRefusal(400, "invalid_request", "audio must be Base64 text");
    try {
        return AudioDecoder::decodeBytes(*bytes).samples;
    } catch (const std::exception&) {
        throw ServiceRefusal(422, "unsupported_audio", "the audio cannot be decoded");
    }
}

// The recognizer's words, most frequent first (first heard first among equals).
json frequentWords(const std::string& heard) {
    // Maps a word to how often it was heard and to the position of its first hearing.
    std::map<std::string, std::pair<int, std::size_t>> counts;
    std::istringstream words(lowercasedRoot(heard));
    std::string word;
    std::size_t order = 0;
    while (words >> word) {
        // order++ runs for repeats as well, so positions may have gaps but still rise. "b a b c"
        // gives b (2, 0), a (1, 1) and c (1, 3), which ranks as b, a, c.
        auto [entry, added] = counts.try_emplace(word, 0, order++);
        ++entry->second.first;
    }
    std::vector<std::pair<std::string, std::pair<int, std::size_t>>> ranked(counts.begin(),
                                                                            counts.end());
    // Needed because the map yields the words alphabetically. Positions are unique, so no two
    // entries compare as equal and the result does not depend on the sort being stable.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second.first != b.second.first) return a.second.first > b.second.first;
        return a.second.second < b.second.second;
    });
    json list = json::array();
    for (std::size_t i = 0; i < ranked.size() && i < kWordsKept; ++i)
        list.push_back(ranked[i].first);
    return list;
}

// Turns the measured figures into the texts of the profile. `swaps` is passed through unchanged.
json profileOf(const Wav& wav, const json& swaps) {
    const std::optional<VoicePrint> print = VoicePrint::of(wav.samples);
    if (!print) throw ServiceRefusal(422, "no_speech", "the audio holds no sound");
    const std::string heard = DeviceStandinRecognizer::hearSamples(wav.samples);
    json traits = json::array();
    std::string summary;
    // Without a positive median pitch the two pitch traits are left out, so the list holds two
    // entries instead of four.
    if (print->medianPitchHz > 0) {
        traits.push_back(fmt::format("pitch {:.0f} Hz", print->medianPitchHz));
        traits.push_back(fmt::format("pitch range {:.1f} semitones", print->pitchSpreadSemitones));
        summary = fmt::format("A voice around {:.0f} Hz", print->medianPitchHz);
    } else {
        summary = "A voice without a steady pitch";
    }
    traits.push_back(fmt::format("level {:.0f} dB", print->meanLevelDb));
    traits.push_back(fmt::format("voiced {:.0f}%", print->voicedShare * 100));
    // Continues the sentence begun above, for example "A voice around 120 Hz, at -20 dB (spread
    // 6.0 dB), voiced 55% of 4.2 s." voicedShare is a fraction, hence the factor of 100.
    summary += fmt::format(", at {:.0f} dB (spread {:.1f} dB), voiced {:.0f}% of {:.1f} s.",
                           print->meanLevelDb, print->levelSpreadDb, print->voicedShare * 100,
                           print->seconds);
    // Accent and region stay empty, as nothing here measures them.
    return {{"accent", ""},     {"region", ""},
            {"swaps", swaps},   {"words", frequentWords(heard)},
            {"traits", traits}, {"summary", summary}};
}

// Has no lock of its own, since the handlers keep their data in locals and only read from the
// state.
class PersonalizeDesk {
public:
    explicit PersonalizeDesk(StandinState& state) : state_(state) {}

    void script(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const json body = tryParseJson(request.body).value_or(nullptr);
        // contains comes before the index because body is const, and operator[] on a const json
        // requires the key to exist. A body that is not valid JSON is null and ends in the same
        // refusal.
        const json* language =
            body.is_object() && body.contains("language") ? &body["language"] : nullptr;
        if (language == nullptr || !language->is_string())
            throw ServiceRefusal(400, "invalid_request", "language must be a text");
        const std::string tag = language->get<std::string>();
        // "de-AT" and "de_AT" both give "de"; a tag without a separator is taken whole.
        const std::string primary = tag.substr(0, tag.find_first_of("-_"));
        const json scripts = state_.document(kScripts).value_or(json::object());
        // The full tag comes first, so a script set for "de-AT" wins over one for "de". What is
        // found is answered as it stands, with no check of its shape.
        for (const std::string& key : {tag, primary}) {
            if (scripts.is_object() && scripts.contains(key)) {
                response.setJson(200, scripts[key]);
                return;
            }
        }
        response.setJson(200, builtInScript(primary));
    }

    void profile(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        // The language is checked but does not influence the profile.
        const std::string language = request.param("language").value_or("");
        if (!isSimpleLanguageTag(language))
            throw ServiceRefusal(400, "invalid_language", "language must be a language tag");
        const std::optional<std::string> mode = request.param("mode");
        if (mode && *mode != "recording")
            throw ServiceRefusal(400, "invalid_mode", "the only mode is recording");
        // Tested before readWav, so an oversized body is refused without copying its samples.
        if (request.body.size() > kLargestUpload)
            throw ServiceRefusal(413, "too_large", "the audio is larger than 16 MB");
        const Wav wav = readWav(request.body);
        // readWav has ensured 16 kHz mono, so 16000 samples are one second; exactly that many
        // pass.
        if (wav.samples.size() < 16000)
            throw ServiceRefusal(422, "too_short", "the audio is shorter than one second");
        json swaps = state_.document(kSwaps).value_or(json::array());
        // A state document of another type is treated as an empty list, so the profile has an
        // array here in any case.
        if (!swaps.is_array()) swaps = json::array();
        json answer = {{"profile", profileOf(wav, swaps)}};
        if (mode) answer["mode"] = "recording";
        response.setJson(200, answer);
    }

    void speakers(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const json body = tryParseJson(request.body).value_or(nullptr);
        // Refuses with the name of the key at fault. Since the first call throws unless body is an
        // object, the code after it may use body as one.
        auto text = [&](const char* key) -> std::string {
            if (!body.is_object() || !body.contains(key) || !body[key].is_string())
                throw ServiceRefusal(400, "invalid_request", std::string(key) + " must be a text");
            return body[key].get<std::string>();
        };
        const std::string audio = text("audio");
        const std::string reference = text("reference");
        const json* languages = body.contains("languages") ? &body["languages"] : nullptr;
        // The list is checked for its shape and not used further; an empty one passes.
        if (languages == nullptr || !languages->is_array() ||
            !std::all_of(languages->begin(), languages->end(),
                         [](const json& l) { return l.is_string(); }))
            throw ServiceRefusal(400, "invalid_request", "languages must be a list of texts");
        const std::optional<Bytes> referenceBytes = base64Decode(reference);
        if (!referenceBytes)
            throw ServiceRefusal(400, "invalid_request", "reference must be Base64 text");
        // The reference has to be a WAV file in the strict format of readWav, while the audio may
        // be whatever AudioDecoder can decode.
        const Wav referenceWav =
            readWav(std::string(referenceBytes->begin(), referenceBytes->end()));
        const std::optional<VoicePrint> own = VoicePrint::of(referenceWav.samples);
        const std::optional<VoicePrint> heard = VoicePrint::of(decodedSamples(audio));
        // If either recording yields no voice print, the share is 0.0 and the request still
        // succeeds, unlike in profile, where the same case is refused.
        const double share = own && heard ? VoicePrint::similarity(*own, *heard) : 0.0;
        response.setJson(200, {{"selfShare", share}});
    }

private:
    // Belongs to the server, which must outlive the desk.
    StandinState& state_;
};

}  // namespace

// The three routes share one desk through a shared pointer.
void addPersonalizeRoutes(StandinServer& server) {
    auto desk = std::make_shared<PersonalizeDesk>(server.state());
    server.addRoute("POST", "/v1/personalize/script", deskRoute<&PersonalizeDesk::script>(desk));
    server.addRoute("POST", "/v1/personalize/profile", deskRoute<&PersonalizeDesk::profile>(desk));
    server.addRoute("POST", "/v1/personalize/speakers",
                    deskRoute<&PersonalizeDesk::speakers>(desk));
}

}  // namespace dovra::standin
