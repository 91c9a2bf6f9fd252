// The stand-in's sync paths over real HTTP: push outcomes, pull paging, epochs and consent.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "StandinClientTest.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

struct Answer {
    int status = 0;
    json body;
};

class StandinSync : public StandinClientTest {
protected:
    void SetUp() override {
        StandinClientTest::SetUp();
        // Two accounts for the isolation checks. A token not in this list, such as "nobody", is
        // expected to get 401.
        standin().setTokens({"token", "other"});
    }

    // Without an answer the test is marked failed and an Answer with status 0 and a null body
    // comes back, so the caller's own checks fail too. A test that expects a lost answer has to
    // use client() directly.
    Answer post(const std::string& path, const json& body, const std::string& token = "token") {
        httplib::Headers headers = {{"Authorization", "Bearer " + token}};
        auto result = client().Post(path, headers, body.dump(), "application/json");
        if (!result) {
            ADD_FAILURE() << "no answer from " << path;
            return {};
        }
        return {result->status, json::parse(result->body, nullptr, false)};
    }

    // The scopes given replace those of an earlier consent, they are not added to them. An answer
    // without an epoch gives -1, which matches none of the epochs the tests expect, as those begin
    // at 1.
    std::int64_t consentOn(const std::vector<std::string>& scopes,
                           const std::string& token = "token") {
        Answer answer = post("/v1/sync/consent",
                             {{"enabled", true}, {"version", 1}, {"scopes", scopes}}, token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body.value("epoch", std::int64_t{-1});
    }

    // An op without a payload is a deletion: std::nullopt sets "deleted" to true and leaves the
    // "payload" key out. An empty json::object() is still a payload and makes an upsert. The fixed
    // clientUpdatedAt of 5 lets tests compare whole items.
    static json op(const std::string& opID, const std::string& collection, const std::string& id,
                   std::int64_t baseRev, std::optional<json> payload) {
        json op = {{"opId", opID},       {"collection", collection}, {"itemId", id},
                   {"baseRev", baseRev}, {"deleted", !payload},      {"clientUpdatedAt", 5}};
        if (payload) op["payload"] = *payload;
        return op;
    }

    // Takes its object by value, as with() does, so the well-formed op is copied and just the copy
    // is broken.
    static json without(json object, const char* key) {
        object.erase(key);
        return object;
    }

    static json with(json object, const char* key, json value) {
        object[key] = std::move(value);
        return object;
    }

    // The results of one push of `ops` in `epoch`.
    json push(std::int64_t epoch, const std::vector<json>& ops,
              const std::string& token = "token") {
        // Expects 200 even when ops are rejected, since those refusals stand inside the results.
        // Tests for a push refused as a whole call post() instead.
        Answer answer = post("/v1/sync/push",
                             {{"deviceId", "device-a"}, {"epoch", epoch}, {"ops", ops}}, token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body["results"];
    }

    // `since` is exclusive: items with a revision above it are returned. The full Answer is handed
    // back because tests also check the refusals' status.
    Answer pull(std::int64_t epoch, std::int64_t since, const std::string& token = "token") {
        return post("/v1/sync/pull", {{"epoch", epoch}, {"since", since}}, token);
    }
};

TEST_F(StandinSync, StatusOfANewAccountHasEpochOneAndNoConsent) {
    Answer status = post("/v1/sync/status", json::object());
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["epoch"], 1);
    EXPECT_EQ(status.body["consent"]["scopes"], json::array());
    EXPECT_EQ(status.body["consent"]["enabled"], false);
    EXPECT_EQ(status.body["limits"]["maxOps"], 50);

    standin().setStateDocument("syncLimits", {{"maxOps", 3}});
    // "memo" is given twice and out of order; the status must then show each scope once, sorted.
    // Granting consent leaves the epoch at 1.
    EXPECT_EQ(consentOn({"memo", "dictionary", "memo"}), 1);
    status = post("/v1/sync/status", json::object());
    EXPECT_EQ(status.body["consent"]["scopes"], json({"dictionary", "memo"}));
    EXPECT_EQ(status.body["limits"]["maxOps"], 3);
    EXPECT_EQ(post("/v1/sync/status", json::object(), "nobody").status, 401);
}

TEST_F(StandinSync, PushAnswersEachOpByTheItemsRevision) {
    // Small enough that the 100-letter text goes over it: as JSON, {"text":"..."} adds 11
    // characters and makes 111.
    standin().setStateDocument("syncLimits", {{"maxPayloadBytes", 100}});
    const std::int64_t epoch = consentOn({"dictionary", "memo"});
    const json term = {{"term", "Dovra"}, {"aliases", ""}};
    // One op with the result it must get, compared as a whole, so an additional field in the
    // result fails the case too.
    struct Case {
        const char* what;
        json op;
        json expected;  // the result but its "opId"
    };
    // The cases run in order on one account, and t1 carries its revision through them: created at
    // 1, edited to 2, deleted at 3, recreated at 4. The repeated o1 gets its old result although
    // its base 0 is stale by then, so op ids are looked up before revisions. A stale base on a
    // live item returns the current item for merging; on a deleted one it returns just the
    // deletion's revision. "pref" is a known collection without consent, "snippet" an unknown one,
    // hence the different errors.
    const std::vector<Case> cases = {
        {"a new item", op("o1", "dictionary", "t1", 0, term), {{"status", "applied"}, {"rev", 1}}},
        {"the same op again",
         op("o1", "dictionary", "t1", 0, term),
         {{"status", "duplicate"}, {"rev", 1}}},
        {"on top of its revision",
         op("o2", "dictionary", "t1", 1, json{{"term", "Dovra Voice"}}),
         {{"status", "applied"}, {"rev", 2}}},
        {"a stale base",
         op("o3", "dictionary", "t1", 1, term),
         {{"status", "conflict"},
          {"item",
           {{"collection", "dictionary"},
            {"id", "t1"},
            {"rev", 2},
            {"deleted", false},
            {"clientUpdatedAt", 5},
            {"payload", {{"term", "Dovra Voice"}}}}}}},
        {"a deletion",
         op("o4", "dictionary", "t1", 2, std::nullopt),
         {{"status", "applied"}, {"rev", 3}}},
        {"an edit of the deleted item",
         op("o5", "dictionary", "t1", 2, term),
         {{"status", "deleted"}, {"rev", 3}}},
        {"a recreation on the deletion",
         op("o6", "dictionary", "t1", 3, term),
         {{"status", "applied"}, {"rev", 4}}},
        {"a base for an unknown item",
         op("o7", "memo", "m9", 7, json{{"text", "x"}}),
         {{"status", "rejected"}, {"error", "unknown_item"}}},
        {"a payload over the limit",
         op("o8", "memo", "m1", 0, json{{"text", std::string(100, 'a')}}),
         {{"status", "rejected"}, {"error", "too_large"}}},
        {"a scope not consented",
         op("o9", "pref", "style_mode", 0, json{{"value", "formal"}}),
         {{"status", "rejected"}, {"error", "scope_not_consented"}}},
        {"an unknown collection",
         op("o10", "snippet", "s1", 0, json{{"text", "x"}}),
         {{"status", "rejected"}, {"error", "invalid_op"}}},
        {"an upsert without payload",
         without(op("o11", "memo", "m1", 0, json::object()), "payload"),
         {{"status", "rejected"}, {"error", "invalid_op"}}},
        {"a base that is no number",
         with(op("o12", "memo", "m1", 0, term), "baseRev", "0"),
         {{"status", "rejected"}, {"error", "invalid_op"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json results = push(epoch, {c.op});
        // Stops the test here if the count is wrong, because results[0] is read below.
        ASSERT_EQ(results.size(), 1u) << results;
        json expected = c.expected;
        expected["opId"] = c.op["opId"];
        EXPECT_EQ(results[0], expected);
    }
}

TEST_F(StandinSync, OneBatchIsAnsweredInOrderAndOnlyUpToMaxOps) {
    standin().setStateDocument("syncLimits", {{"maxOps", 3}});
    const std::int64_t epoch = consentOn({"memo"});
    // Three entries are exactly maxOps. The second op on m1 has base 1, the revision that the
    // first one creates, so it applies only if the batch is worked through in order. The entry
    // without an opId takes up no place in the results.
    const json results = push(epoch, {op("a", "memo", "m1", 0, json{{"text", "one"}}),
                                      json{{"collection", "memo"}},  // no opId: nothing to answer
                                      op("b", "memo", "m1", 1, json{{"text", "two"}})});
    ASSERT_EQ(results.size(), 2u) << results;
    EXPECT_EQ(results[0]["opId"], "a");
    EXPECT_EQ(results[0]["rev"], 1);
    EXPECT_EQ(results[1]["opId"], "b");
    EXPECT_EQ(results[1]["rev"], 2);

    // Four ops, one over the limit. Each would be a valid new item by itself, so the batch size is
    // what gets them refused.
    const Answer tooMany = post(
        "/v1/sync/push",
        {{"deviceId", "d"},
         {"epoch", epoch},
         {"ops",
          {op("c", "memo", "m2", 0, json::object()), op("d", "memo", "m3", 0, json::object()),
           op("e", "memo", "m4", 0, json::object()), op("f", "memo", "m5", 0, json::object())}}});
    EXPECT_EQ(tooMany.status, 413);
    EXPECT_EQ(tooMany.body["error"], "too_many_ops");
    // The last revision before the refused push was 2, so anything kept from it would show up
    // after 2.
    EXPECT_EQ(pull(epoch, 2).body["items"], json::array()) << "nothing of the refused push kept";

    // Each body breaks one rule: no deviceId, an epoch given as a string, ops that are no array,
    // and a body that is no object.
    for (const json& body :
         {json{{"epoch", epoch}, {"ops", json::array()}},
          json{{"deviceId", "d"}, {"epoch", "1"}, {"ops", json::array()}},
          json{{"deviceId", "d"}, {"epoch", epoch}, {"ops", json::object()}}, json::array()}) {
        SCOPED_TRACE(body.dump());
        const Answer refused = post("/v1/sync/push", body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body["error"], "invalid_request");
    }
}

TEST_F(StandinSync, PullPagesTheConsentedItemsInRevisionOrder) {
    standin().setStateDocument("syncLimits", {{"pullPageSize", 2}});
    const std::int64_t epoch = consentOn({"dictionary", "memo", "pref"});
    // Revisions are counted over the whole account, not per item: m1 gets 1, t1 2, style_mode 3,
    // m2 4, and the edit of m1 gets 5. Its base is 1, m1's own last revision.
    push(epoch, {op("1", "memo", "m1", 0, json{{"text", "first"}}),
                 op("2", "dictionary", "t1", 0, json{{"term", "Dovra"}}),
                 op("3", "pref", "style_mode", 0, json{{"value", "formal"}}),
                 op("4", "memo", "m2", 0, json{{"text", "second"}}),
                 op("5", "memo", "m1", 1, json{{"text", "first, edited"}})});

    // The cursor is the revision of the page's last item and serves as the next `since`. Since 0
    // gives revisions 2 and 3, so cursor 3 with more to come; since 3 gives 4 and 5 and ends. An
    // empty page returns the cursor it was asked with, so a client that is up to date stays where
    // it is.
    struct Page {
        std::int64_t since;
        std::vector<std::string> ids;
        std::int64_t cursor;
        bool hasMore;
    };
    // m1's first revision was replaced by its fifth, so the log reads t1, style_mode, m2, m1.
    for (const Page& page : std::vector<Page>{{0, {"t1", "style_mode"}, 3, true},
                                              {3, {"m2", "m1"}, 5, false},
                                              {5, {}, 5, false},
                                              {2, {"style_mode", "m2"}, 4, true}}) {
        SCOPED_TRACE(page.since);
        const Answer answer = pull(epoch, page.since);
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::vector<std::string> ids;
        for (const json& item : answer.body["items"]) ids.push_back(item["id"]);
        EXPECT_EQ(ids, page.ids);
        EXPECT_EQ(answer.body["cursor"], page.cursor);
        EXPECT_EQ(answer.body["hasMore"], page.hasMore);
    }
    const json last = pull(epoch, 4).body["items"][0];
    EXPECT_EQ(last, json({{"collection", "memo"},
                          {"id", "m1"},
                          {"rev", 5},
                          {"deleted", false},
                          {"clientUpdatedAt", 5},
                          {"payload", {{"text", "first, edited"}}}}));

    // A scope dropped from the consent leaves its items out of the pages.
    consentOn({"memo"});
    // The old epoch still holds, as a change of scopes does not move it. Both memos fit the page
    // of two, which shows that items are filtered before the page is cut: otherwise t1 and
    // style_mode would have used it up.
    const Answer memos = pull(epoch, 0);
    std::vector<std::string> ids;
    for (const json& item : memos.body["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m1"}));
    // Another account sees none of them.
    const std::int64_t otherEpoch = consentOn({"memo"}, "other");
    EXPECT_EQ(pull(otherEpoch, 0, "other").body["items"], json::array());
}

TEST_F(StandinSync, ConsentOffWithDeleteRemoteWipesAndMovesTheEpoch) {
    const std::int64_t epoch = consentOn({"memo"});
    push(epoch, {op("1", "memo", "m1", 0, json{{"text", "gone soon"}})});

    const Answer off = post("/v1/sync/consent", {{"enabled", false}, {"deleteRemote", true}});
    ASSERT_EQ(off.status, 200) << off.body;
    // Deleting the data moves the epoch, so devices that still hold old revisions can be told
    // apart from those that start anew.
    EXPECT_EQ(off.body["epoch"], epoch + 1);
    const Answer status = post("/v1/sync/status", json::object());
    EXPECT_EQ(status.body["epoch"], epoch + 1);
    EXPECT_EQ(status.body["consent"]["scopes"], json::array());

    // A device still in the old epoch learns it from every op and every pull.
    EXPECT_EQ(consentOn({"memo"}), epoch + 1);
    // Consent has been granted again just before, so the old epoch is the one reason left for
    // refusal. The push reports it per op, the pull as a 409 for the whole request.
    const json stale = push(epoch, {op("2", "memo", "m2", 0, json{{"text", "a"}}),
                                    op("3", "memo", "m3", 0, json{{"text", "b"}})});
    ASSERT_EQ(stale.size(), 2u);
    for (const json& result : stale) {
        EXPECT_EQ(result["status"], "rejected");
        EXPECT_EQ(result["error"], "sync_epoch_changed");
    }
    const Answer stalePull = pull(epoch, 0);
    EXPECT_EQ(stalePull.status, 409);
    EXPECT_EQ(stalePull.body["error"], "sync_epoch_changed");

    // The new epoch starts empty, its revisions from 1, and has forgotten the old op ids.
    const Answer fresh = pull(epoch + 1, 0);
    EXPECT_EQ(fresh.body["items"], json::array());
    EXPECT_EQ(fresh.body["cursor"], 0);
    // Op id, item and base are those of the first push. A remembered op id would give "duplicate",
    // and a continued counter would give a revision above 1.
    const json again = push(epoch + 1, {op("1", "memo", "m1", 0, json{{"text", "back"}})});
    EXPECT_EQ(again[0]["status"], "applied");
    EXPECT_EQ(again[0]["rev"], 1);
}

TEST_F(StandinSync, ConsentOffWithoutDeletionKeepsTheDataButRefusesSync) {
    const std::int64_t epoch = consentOn({"memo"});
    push(epoch, {op("1", "memo", "m1", 0, json{{"text", "kept"}})});
    const Answer off = post("/v1/sync/consent", {{"enabled", false}, {"deleteRemote", false}});
    ASSERT_EQ(off.status, 200);
    // With nothing deleted the epoch stays, so a device can carry on with the revisions it has
    // once consent returns.
    EXPECT_EQ(off.body["epoch"], epoch);

    // As with a stale epoch, the push is answered per op, while the pull fails as a whole, here
    // with 403.
    const json refused = push(epoch, {op("2", "memo", "m2", 0, json{{"text", "x"}})});
    EXPECT_EQ(refused[0]["status"], "rejected");
    EXPECT_EQ(refused[0]["error"], "sync_consent_required");
    const Answer refusedPull = pull(epoch, 0);
    EXPECT_EQ(refusedPull.status, 403);
    EXPECT_EQ(refusedPull.body["error"], "sync_consent_required");

    EXPECT_EQ(consentOn({"memo"}), epoch);
    EXPECT_EQ(pull(epoch, 0).body["items"][0]["payload"]["text"], "kept");

    // One fault in each body: no "enabled", an unsupported version, a scope in the wrong case, and
    // a deleteRemote that is no boolean.
    for (const json& body : {json{{"deleteRemote", true}},
                             json{{"enabled", true}, {"version", 2}, {"scopes", {"memo"}}},
                             json{{"enabled", true}, {"version", 1}, {"scopes", {"Memo"}}},
                             json{{"enabled", false}, {"deleteRemote", "yes"}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/v1/sync/consent", body).status, 400);
    }
    // Two of the refused bodies mention deleteRemote. Had either been carried out, the wipe would
    // have moved the epoch.
    EXPECT_EQ(post("/v1/sync/status", json::object()).body["epoch"], epoch)
        << "a refused consent changes nothing";
}

TEST_F(StandinSync, APushCutAfterItWasAppliedIsADuplicateWhenResent) {
    const std::int64_t epoch = consentOn({"memo"});
    // The scripted push is carried out but its connection is cut before the answer arrives, so the
    // client cannot tell whether its op was applied.
    standin().script({{"path", "/v1/sync/push"}, {"then", "serve"}, {"cut", true}});
    const json ops = {op("1", "memo", "m1", 0, json{{"text", "once"}})};
    httplib::Headers headers = {{"Authorization", "Bearer token"}};
    const json body = {{"deviceId", "d"}, {"epoch", epoch}, {"ops", ops}};
    // Sent through client() because post() would count the missing answer as a failure.
    EXPECT_FALSE(client().Post("/v1/sync/push", headers, body.dump(), "application/json"));

    // The resend names another device ("device-a" instead of "d") and is still recognised, so the
    // op id decides. It must get the revision of the first attempt.
    const json results = push(epoch, {ops[0]});
    EXPECT_EQ(results[0]["status"], "duplicate");
    EXPECT_EQ(results[0]["rev"], 1);
    const Answer pulled = pull(epoch, 0);
    // One item and cursor 1 show that the op was applied once and the resend used up no revision.
    EXPECT_EQ(pulled.body["items"].size(), 1u);
    EXPECT_EQ(pulled.body["cursor"], 1);
}

}  // namespace
}  // namespace dovra::test
