// The stand-in's cloud audio paths over real HTTP, with its state kept in a folder: part sizes
// and the quota, listing, byte-exact round trips, deletion, and memo ids that would leave the
// folder.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "StandinClientTest.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;

    // Parses without exceptions: a body that is not JSON gives a discarded value, which is no
    // object, so code() can fall back to the raw body.
    json document() const { return json::parse(body, nullptr, false); }
    // The error is returned as dumped JSON, quotes included, so expectations must be written as
    // "\"not_found\"" or go through json(...).dump(). Without an "error" field the whole body
    // comes back, which makes a failed comparison show what was really answered.
    std::string code() const {
        const json parsed = document();
        return parsed.is_object() && parsed.contains("error") ? parsed["error"].dump() : body;
    }
};

// Audio-like bytes of every value, so a round trip that loses or changes any byte shows.
std::string audioOf(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    // 131 is odd and so shares no factor with 256: each run of 256 bytes holds every value once.
    // With seed 0 the bytes begin 0, 131, 6 (262 - 256). The seed shifts the sequence, so two
    // parts with different seeds differ from their first byte.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 256);
    return bytes;
}

class StandinSyncAudio : public StandinClientTest {
protected:
    // Reads folder_, so it may be called only once the fixture is fully constructed. The path must
    // stay the same as stateFolder(), or the checks on disk would look in the wrong place.
    StandinProcessOptions standinOptions() const override {
        StandinProcessOptions options;
        options.stateDir = folder_.path() / "state";
        return options;
    }

    void SetUp() override {
        StandinClientTest::SetUp();
        standin().setTokens({"token", "other"});
    }

    // `query` is sent exactly as given (already percent-encoded).
    Answer post(const std::string& path, const std::string& query, const std::string& body = {},
                const std::string& token = "token") {
        httplib::Client http = client();
        // Keeps the client from encoding the query itself, so sequences such as %2F or %00 reach
        // the server just as the test wrote them.
        http.set_url_encode(false);
        httplib::Headers headers = {{"Authorization", "Bearer " + token}};
        auto result = http.Post(path + "?" + query, headers, body, "audio/mp4");
        if (!result) {
            // A helper that returns a value cannot use ASSERT, so the failure is recorded and an
            // Answer with status 0 returned, which then fails the caller's status check as well.
            ADD_FAILURE() << "no answer from " << path;
            return {};
        }
        return {result->status, result->body, result->get_header_value("Content-Type")};
    }

    // The memo goes into the query unescaped, so callers pass it already percent-encoded: "a%26b"
    // for the id a&b.
    Answer put(const std::string& memo, int part, const std::string& audio, int ms = 1000) {
        return post("/v1/sync/audio/put",
                    "memo=" + memo + "&part=" + std::to_string(part) + "&ms=" + std::to_string(ms),
                    audio);
    }

    json listed(const std::string& memo, const std::string& token = "token") {
        const Answer answer = post("/v1/sync/audio/list", "memo=" + memo, {}, token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // If "parts" is missing this yields null, which is not equal to an empty array, so a reply
        // without the list cannot pass for an empty one.
        return answer.document()["parts"];
    }

    json audioStatus() {
        httplib::Headers headers = {{"Authorization", "Bearer token"}};
        auto result = client().Post("/v1/sync/status", headers, "{}", "application/json");
        EXPECT_TRUE(result);
        return result ? json::parse(result->body)["audio"] : json();
    }

    std::filesystem::path stateFolder() const { return folder_.path() / "state"; }

    // Every file in the scratch folder outside the state folder.
    std::vector<std::filesystem::path> filesOutsideState() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
            // The comparison works on the path text alone: state/x becomes "x", while a sibling of
            // the state folder becomes "../x" and is reported. Directories count too, so even an
            // empty folder made by an escaping id would show.
            const auto relative = entry.path().lexically_relative(stateFolder());
            if (relative.empty() || *relative.begin() == "..") found.push_back(entry.path());
        }
        // The state folder itself lies in the scratch folder and does not count.
        std::erase(found, stateFolder());
        return found;
    }

private:
    ScratchFolder folder_;
};

TEST_F(StandinSyncAudio, PutIsRefusedBySizeRangeAndQuota) {
    // A limit this low is reached with two parts: one of the largest size and one of 500,000
    // bytes.
    standin().setStateDocument("syncLimits", {{"audioLimitBytes", 2'500'000}});
    struct Case {
        const char* what;
        std::string query;
        std::size_t size;
        int status;
        std::string code;  // empty for a stored part
    };
    // The cases share one account and run in order. Usage goes to 2,000,000, then to exactly
    // 2,500,000. The replacement is charged by its difference, giving 2,499,999; adding it on top
    // would give 4,499,999 and a refusal. Two more bytes would then make 2,500,001. The
    // 2,000,001-byte part would break the quota too, yet gets 413, so the size is judged first;
    // likewise the ten-byte invalid parts get 400, not 403.
    const std::vector<Case> cases = {
        {"the largest part", "memo=m1&part=0&ms=600000", 2'000'000, 200, ""},
        {"one byte more", "memo=m1&part=1&ms=1000", 2'000'001, 413, "too_large"},
        {"past the account's limit", "memo=m2&part=0&ms=1000", 500'001, 403,
         "audio_quota_exceeded"},
        {"up to the limit exactly", "memo=m2&part=0&ms=1000", 500'000, 200, ""},
        {"a replacement that fits", "memo=m1&part=0&ms=1000", 1'999'999, 200, ""},
        {"over the limit by a byte", "memo=m3&part=4&ms=1", 2, 403, "audio_quota_exceeded"},
        {"an empty part", "memo=m3&part=0&ms=1000", 0, 400, "invalid_part"},
        {"a part that is no number", "memo=m3&part=x&ms=1000", 10, 400, "invalid_part"},
        {"a negative part", "memo=m3&part=-1&ms=1000", 10, 400, "invalid_part"},
        {"ms of 0", "memo=m3&part=0&ms=0", 10, 400, "invalid_part"},
        {"ms past ten minutes", "memo=m3&part=0&ms=600001", 10, 400, "invalid_part"},
        {"no ms", "memo=m3&part=0", 10, 400, "invalid_part"},
        {"no memo", "part=0&ms=1000", 10, 400, "invalid_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = post("/v1/sync/audio/put", c.query, audioOf(c.size));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (!c.code.empty()) {
            EXPECT_EQ(answer.code(), json(c.code).dump());
        }
    }
    // What remains is m1's 1,999,999 bytes and m2's 500,000; the refused puts have added nothing.
    EXPECT_EQ(audioStatus(), json({{"available", true},
                                   {"usedBytes", 2'499'999},
                                   {"limitBytes", 2'500'000},
                                   {"keepDays", 30}}));
    // One byte in place of m1's part would fit the quota, so the unknown token is the sole reason
    // for the refusal.
    EXPECT_EQ(post("/v1/sync/audio/put", "memo=m1&part=0&ms=1", "a", "nobody").status, 401);
}

TEST_F(StandinSyncAudio, PartsAreListedInOrderAndComeBackByteForByte) {
    EXPECT_EQ(listed("m1"), json::array());
    const std::string first = audioOf(1'500'000, 7);
    const std::string third = audioOf(4096, 3);
    // Part 2 is stored before part 0, so the listing below has to order by part number and not by
    // arrival.
    ASSERT_EQ(put("m1", 2, third, 700).status, 200);
    ASSERT_EQ(put("m1", 0, audioOf(10), 5).status, 200);
    ASSERT_EQ(put("m1", 0, first, 60'000).status, 200);  // replaces the earlier audio
    ASSERT_EQ(put("a%26b", 1, "other memo", 9).status, 200);

    EXPECT_EQ(listed("m1"), json({{{"part", 0}, {"ms", 60'000}}, {{"part", 2}, {"ms", 700}}}));
    EXPECT_EQ(listed("a%26b"), json({{{"part", 1}, {"ms", 9}}}));
    EXPECT_EQ(listed("m1", "other"), json::array()) << "another account's audio";

    const Answer got = post("/v1/sync/audio/get", "memo=m1&part=0");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.contentType, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 1.5 million bytes of binary.
    EXPECT_TRUE(got.body == first) << "the part came back changed";
    EXPECT_TRUE(post("/v1/sync/audio/get", "memo=m1&part=2").body == third);
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=a%26b&part=1").body, "other memo");

    // A missing part of a known memo and a memo never stored get the same answer.
    for (const char* query : {"memo=m1&part=1", "memo=m9&part=0"}) {
        const Answer missing = post("/v1/sync/audio/get", query);
        EXPECT_EQ(missing.status, 404) << query;
        EXPECT_EQ(missing.code(), "\"not_found\"");
    }
    // The audio lies in the state folder, one file a part.
    EXPECT_TRUE(filesOutsideState().empty());
    std::vector<std::string> partFiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateFolder())) {
        if (entry.is_regular_file() && entry.path().extension() == ".audio") {
            // Just the memo folder and file name are kept, so the test does not depend on how
            // accounts are laid out above them. The folder is the decoded id, a&b. Sorting is
            // needed because directory iteration has no fixed order.
            partFiles.push_back(entry.path().parent_path().filename().string() + "/" +
                                entry.path().filename().string());
        }
    }
    std::sort(partFiles.begin(), partFiles.end());
    EXPECT_EQ(partFiles,
              (std::vector<std::string>{"a&b/part-1.audio", "m1/part-0.audio", "m1/part-2.audio"}));
}

TEST_F(StandinSyncAudio, DeleteRemovesEveryPartOfTheMemoOnly) {
    ASSERT_EQ(put("m1", 0, audioOf(100)).status, 200);
    ASSERT_EQ(put("m1", 1, audioOf(200)).status, 200);
    ASSERT_EQ(put("m2", 0, audioOf(300)).status, 200);
    // 100 + 200 + 300 bytes over both memos; after m1 is deleted, m2's 300 must remain.
    EXPECT_EQ(audioStatus()["usedBytes"], 600);

    Answer deleted = post("/v1/sync/audio/delete", "memo=m1");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.document(), json({{"deleted", 2}}));
    EXPECT_EQ(listed("m1"), json::array());
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=m1&part=0").status, 404);
    EXPECT_EQ(listed("m2"), json({{{"part", 0}, {"ms", 1000}}}));
    EXPECT_EQ(audioStatus()["usedBytes"], 300);

    deleted = post("/v1/sync/audio/delete", "memo=m1");
    EXPECT_EQ(deleted.status, 200) << "deleting what is gone is done already";
    EXPECT_EQ(deleted.document(), json({{"deleted", 0}}));
}

TEST_F(StandinSyncAudio, EndingConsentWithRemoteDeletionWipesTheAccountsAudio) {
    ASSERT_EQ(put("m1", 0, audioOf(100)).status, 200);
    // The same memo id and part under the other account, so a wipe that went by memo id alone
    // would be caught.
    ASSERT_EQ(post("/v1/sync/audio/put", "memo=m1&part=0&ms=5", "kept", "other").status, 200);
    // An ASSERT in here leaves just the lambda, not the test, so the steps after a failed consent
    // call still run.
    const auto consent = [&](const json& body) {
        httplib::Headers headers = {{"Authorization", "Bearer token"}};
        auto result = client().Post("/v1/sync/consent", headers, body.dump(), "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    };
    consent({{"enabled", true}, {"version", 1}, {"scopes", {"memo", "audio"}}});
    consent({{"enabled", false}, {"deleteRemote", false}});
    EXPECT_EQ(listed("m1").size(), 1U) << "consent ended without deletion keeps the audio";

    // Consent is already off at this point, so the deletion has to work without a change from
    // enabled to disabled.
    consent({{"enabled", false}, {"deleteRemote", true}});
    EXPECT_EQ(listed("m1"), json::array());
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=m1&part=0").status, 404);
    EXPECT_EQ(audioStatus()["usedBytes"], 0);
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=m1&part=0", {}, "other").body, "kept");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateFolder())) {
        files += entry.path().extension() == ".audio" ? 1 : 0;
    }
    EXPECT_EQ(files, 1U) << "only the other account's part is left";
}

TEST_F(StandinSyncAudio, MemoIdsThatWouldLeaveTheFolderAreRefused) {
    // Some ids are harmful only once decoded: %2E%2E is "..", %5C a backslash, %00 a NUL and %0A a
    // newline. The check must therefore look at the decoded id. The last one is refused for its
    // length of 201 characters.
    const std::vector<std::string> escapes = {
        "..",           "%2E%2E", ".",     "..%2F..%2Fescaped",   "%2Fetc%2Fescaped", "a%2F..%2Fb",
        "..%5Cescaped", "m%00x",  "m%0Ax", std::string(201, 'm'),
    };
    for (const std::string& memo : escapes) {
        SCOPED_TRACE(memo);
        for (const char* path : {"/v1/sync/audio/put", "/v1/sync/audio/list", "/v1/sync/audio/get",
                                 "/v1/sync/audio/delete"}) {
            // One query serves all four paths. The part and duration are valid, so the memo id is
            // what gets refused.
            const Answer answer = post(path, "memo=" + memo + "&part=0&ms=1000", "audio");
            EXPECT_EQ(answer.status, 400) << path << " " << answer.body;
            EXPECT_EQ(answer.code(), "\"invalid_request\"") << path;
        }
    }
    // The part number also ends up in a file name. No m1 is stored, so a 400 instead of 404 shows
    // that the part is checked before the lookup.
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=m1&part=..%2F..%2Fstate.json").status, 400);
    EXPECT_TRUE(filesOutsideState().empty());
    EXPECT_EQ(audioStatus()["usedBytes"], 0);
    // Dots inside an id are no escape.
    EXPECT_EQ(put("..m..", 0, "audio").status, 200);
    EXPECT_EQ(post("/v1/sync/audio/get", "memo=..m..&part=0").body, "audio");
}

}  // namespace
}  // namespace dovra::test
