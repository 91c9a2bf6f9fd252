#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "personalization/VoiceAnalysis.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class DovraAPI;
class PersonalizationStore;

// The client of the service's personalization endpoints: the reading script, profile uploads
// (a guided reading, or kept dictations in recording mode) and the speaker comparison. Only a
// reading's upload stores anything, through the store's epoch guard. Calls block and take a
// stop token; the client's errors reach the caller unchanged.
class PersonalizationService {
public:
    struct Step {
        std::string text;
        bool operator==(const Step&) const = default;
    };
    struct Script {
        std::vector<Step> steps;
        int maxSeconds = 60;
        bool operator==(const Script&) const = default;
    };

    static constexpr double scriptTimeout = 60;
    static constexpr double uploadTimeout = 120;

    PersonalizationService(std::shared_ptr<DovraAPI> api,
                           std::shared_ptr<PersonalizationStore> store,
                           std::function<bool()> isCurrent);
    PersonalizationService(const PersonalizationService&) = delete;
    PersonalizationService& operator=(const PersonalizationService&) = delete;

    // Throws PersonalizationError consentRequired before asking; APIError 502
    // "invalid_answer" when the answer is not a JSON object.
    Script script(const std::string& language, std::stop_token stop = {}) const;
    // Uploads a reading's WAV and stores the analysis it gives; throws PersonalizationError,
    // APIError 502 "profile_failed" for an answer without a profile, and the store's errors.
    VoiceAnalysis submitReading(const Bytes& wav, const std::string& language,
                                std::stop_token stop = {}) const;
    // Uploads kept dictations' audio; the answer's profile object, or nothing.
    std::optional<Json> submitRecordings(const Bytes& wav, const std::string& language,
                                         std::stop_token stop = {}) const;
    // The account holder's share of `audio` (0...1), or nothing for an unusable answer.
    // Throws APIError 502 "invalid_answer" when the answer is not a JSON object.
    std::optional<double> speakers(const Bytes& audio, const Bytes& reference,
                                   const std::vector<std::string>& languages,
                                   std::stop_token stop = {}) const;

    // The language sent with an upload: `language` when it is a plain tag, else "en".
    static std::string uploadLanguage(std::string_view language);

private:
    std::shared_ptr<DovraAPI> api_;
    std::shared_ptr<PersonalizationStore> store_;
    std::function<bool()> isCurrent_;
};

}  // namespace dovra
