// Where the Google OAuth client comes from: the environment, then the client file, then the
// program's settings; the first source that yields a client wins.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/GoogleOAuthClient.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

struct Sources {
    // The client id is trimmed, so " \tenv-id\t " gives "env-id", but the secret is kept as it
    // stands, " s " with its spaces. An id of nothing but blanks disqualifies the whole source,
    // including its secret.
    GoogleOAuthClient::Environment environment;
    std::optional<std::string> file;  // the client file's text; nullopt: no file
    // Ids are trimmed and secrets are not, as with the environment. A value still in the form
    // "$(NAME)" or one that is not text counts as absent: for the id that means no client, for the
    // secret merely an empty one.
    std::vector<std::pair<std::string, DefaultsValue>> settings;
};

// A client comes whole from one source. With only an id in the environment the result has an empty
// secret, although the file could offer "file-secret".
struct ResolveCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of characters the
    // framework accepts there.
    const char* name;
    Sources sources;
    std::optional<GoogleOAuthClient> expected;
};

// The nested form of the file. When "installed" is missing or not an object, the top level is read
// instead. Unlike the other sources the file's id is not trimmed: " top " stays " top ".
const std::string kFileClient =
    R"({"installed":{"client_id":"file-id","client_secret":"file-secret"}})";

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, TakesTheFirstSourceThatYieldsAClient) {
    const Sources& sources = GetParam().sources;
    test::ScratchFolder folder;
    // The path is passed even when no file is written, so a case without text tests a missing
    // file.
    const auto file = folder.path() / "oauth-client.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // resolve() reads it.
    if (sources.file) std::ofstream(file) << *sources.file;
    InMemoryUserDefaults settings;
    for (const auto& [key, value] : sources.settings) settings.set(key, value);
    EXPECT_EQ(GoogleOAuthClient::resolve(sources.environment, file, &settings),
              GetParam().expected);
}

// Ordered by source, from environment to file to settings. An unusable file, whether malformed or
// lacking an id, is no error; the search moves on to the settings, and ends in nullopt when they
// have no usable id either.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{
            "environmentFirst",
            {{{"DOVRA_GOOGLE_CLIENT_ID", " \tenv-id\t "}, {"DOVRA_GOOGLE_CLIENT_SECRET", " s "}},
             kFileClient,
             {{"DovraGoogleClientID", std::string("set-id")}}},
            GoogleOAuthClient{"env-id", " s "}},
        ResolveCase{"environmentWithoutSecret",
                    {{{"DOVRA_GOOGLE_CLIENT_ID", "env-id"}}, kFileClient, {}},
                    GoogleOAuthClient{"env-id", ""}},
        ResolveCase{"blankEnvironmentFallsToFile",
                    {{{"DOVRA_GOOGLE_CLIENT_ID", " \t "}, {"DOVRA_GOOGLE_CLIENT_SECRET", "x"}},
                     kFileClient,
                     {}},
                    GoogleOAuthClient{"file-id", "file-secret"}},
        ResolveCase{"fileTopLevel",
                    {{}, R"({"client_id":" top ","client_secret":7})", {}},
                    GoogleOAuthClient{" top ", ""}},
        ResolveCase{"installedNotAnObject",
                    {{}, R"({"installed":"x","client_id":"top"})", {}},
                    GoogleOAuthClient{"top", ""}},
        ResolveCase{"partialFileFallsToSettings",
                    {{},
                     R"({"installed":{"client_secret":"s"}})",
                     {{"DovraGoogleClientID", std::string(" set-id ")},
                      {"DovraGoogleClientSecret", std::string(" sec ")}}},
                    GoogleOAuthClient{"set-id", " sec "}},
        ResolveCase{"invalidFileFallsToSettings",
                    {{}, "{not json", {{"DovraGoogleClientID", std::string("set-id")}}},
                    GoogleOAuthClient{"set-id", ""}},
        ResolveCase{"emptyIdInFile", {{}, R"({"client_id":""})", {}}, std::nullopt},
        ResolveCase{"unexpandedSettingsId",
                    {{}, std::nullopt, {{"DovraGoogleClientID", std::string("$(GOOGLE_ID)")}}},
                    std::nullopt},
        ResolveCase{"unexpandedSettingsSecret",
                    {{},
                     std::nullopt,
                     {{"DovraGoogleClientID", std::string("set-id")},
                      {"DovraGoogleClientSecret", std::string("$(SECRET)")}}},
                    GoogleOAuthClient{"set-id", ""}},
        ResolveCase{"settingsSecretNotText",
                    {{},
                     std::nullopt,
                     {{"DovraGoogleClientID", std::string("set-id")},
                      {"DovraGoogleClientSecret", std::int64_t{5}}}},
                    GoogleOAuthClient{"set-id", ""}},
        ResolveCase{"settingsIdNotText",
                    {{}, std::nullopt, {{"DovraGoogleClientID", std::int64_t{5}}}},
                    std::nullopt},
        ResolveCase{"nothing", {{}, std::nullopt, {}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings pointer may be null; together with an empty environment and a missing file that
// gives nullopt, not an exception.
TEST(ResolveWithoutSettings, AnswersNothing) {
    EXPECT_EQ(GoogleOAuthClient::resolve({}, "/nonexistent/oauth-client.json", nullptr),
              std::nullopt);
}

}  // namespace
}  // namespace dovra
