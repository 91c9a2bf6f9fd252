#include "selectioncard/SelectionCardModel.hpp"

#include "foundation/Localization.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "selection/SelectionCall.hpp"
#include "tests/selection/SelectionHttpFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace dovra {
namespace {

using Json = nlohmann::json;
using Phase = SelectionCardModel::Phase;
using Failed = SelectionCardModel::Failed;
using Translated = SelectionCardModel::Translated;
using Polished = SelectionCardModel::Polished;
using Working = SelectionCardModel::Working;
using SignedOut = SelectionCardModel::SignedOut;

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

// A manual main queue that also lets the test wait for work to be posted without running it.
class WatchedQueue final : public MainQueue {
public:
    // Runs on whichever thread posts, so the count is guarded by the mutex. The lock is dropped
    // before notifying and before forwarding to the inner queue, which keeps a woken waiter from
    // blocking on it at once.
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            ++posts_;
        }
        posted_.notify_all();
        inner_.post(std::move(work));
    }
    bool isMainThread() const override { return inner_.isMainThread(); }

    std::size_t posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // Waits (up to a generous limit) until more than `seen` items have been posted.
    bool waitForPostsAfter(std::size_t seen) {
        // The count is compared with the caller's earlier reading, so a post that lands before the
        // wait begins still counts: with `seen` at 3, a fourth post made beforehand ends the wait
        // immediately. Returns false if the limit passes without one.
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, std::chrono::seconds(60), [&] { return posts_ > seen; });
    }
    std::size_t runUntilIdle() { return inner_.runUntilIdle(); }
    bool runUntil(const std::function<bool()>& condition) { return inner_.runUntil(condition); }

private:
    ManualMainQueue inner_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::size_t posts_ = 0;
};

// The card on a manual main queue against the stand-in. The services record what the card
// asked of them, in order.
class SelectionCardModelTest : public test::SelectionHttpTest {
protected:
    void TearDown() override {
        queue_->runUntilIdle();
        pool_.reset();  // joins the request threads; their last posts run below
        queue_->runUntilIdle();
        test::SelectionHttpTest::TearDown();
    }

    // The entries are matched to the members of Services by position, so their order matters. Each
    // lambda captures the fixture and writes to its fields without a lock, which relies on the
    // card calling them on the thread that pumps the queue.
    SelectionCardModel::Services services() {
        return {
            [this] {
                asked_.push_back("api");
                // A null client is how the card learns that nobody is signed in. The flag is read
                // at each call, so it has to be set before the queue runs the request's first
                // step.
                return signedIn_ ? std::shared_ptr<const DovraAPI>(api_) : nullptr;
            },
            [this] {
                asked_.push_back("options");
                return options_;
            },
            [this](const std::string& code) { saved_.push_back(code); },
            [this](const std::string& text) { copied_.push_back(text); },
            [this] { ++closes_; },
        };
    }

    std::shared_ptr<SelectionCardModel> card(SelectionMode mode, std::string text,
                                             std::string target = "de") {
        return SelectionCardModel::create(mode, std::move(text), std::move(target), services(),
                                          queue_, pool_, clock_);
    }

    // Runs the queue until the card's request has an outcome.
    bool settle(const SelectionCardModel& model) {
        return queue_->runUntil(
            [&] { return !std::holds_alternative<Working>(model.phase().value()); });
    }
    // Runs the queue until the flows holding these calls have ended.
    bool finish(const std::vector<std::weak_ptr<SelectionCall>>& calls) {
        return queue_->runUntil([&] {
            for (const auto& call : calls) {
                if (!call.expired()) return false;
            }
            return true;
        });
    }
    // Every phase the card shows from now on.
    Subscription recordPhases(const SelectionCardModel& model, std::vector<Phase>& phases) {
        // The subscription delivers the current phase immediately, so the list starts with one
        // entry before anything changes. The vector is held by reference and must outlive the
        // returned subscription, which is why tests declare it first.
        return model.phase().subscribe([&phases](const Phase& phase) { phases.push_back(phase); });
    }

    std::shared_ptr<WatchedQueue> queue_ = std::make_shared<WatchedQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    bool signedIn_ = true;
    // Filled by a lambda that is called on the spot. Tests may change a field before starting the
    // card, since the services hand out the value as it is when asked.
    VoiceOptions options_ = [] {
        VoiceOptions options;
        options.strength = 3;
        options.style = "standard";
        return options;
    }();
    std::vector<std::string> asked_;
    std::vector<std::string> saved_;
    std::vector<std::string> copied_;
    int closes_ = 0;
};

enum class Order {
    firstAnswersLast,    // the first request is still waiting when the second start comes
    firstAnswerInQueue,  // its answer is in, but not yet back on the main thread
};

class QuickStarts : public SelectionCardModelTest, public testing::WithParamInterface<Order> {};

// Both starts use the same card. Whichever way the first answer is late, it must not replace or
// precede the second one on screen.
TEST_P(QuickStarts, OnlyTheSecondStartsOutcomeIsShown) {
    scriptInOrder(Json::array({{{"hold", "first"}, {"text", "first answer"}},
                               {{"hold", "second"}, {"text", "second answer"}}}));
    const auto model = card(SelectionMode::translate, "hello");
    std::vector<Phase> phases;
    const Subscription recording = recordPhases(*model, phases);

    auto firstCall = newCall();
    auto secondCall = newCall();
    // Weak pointers are taken before the calls are moved away, so that the test can watch them end
    // without keeping them alive.
    const std::vector<std::weak_ptr<SelectionCall>> calls{firstCall, secondCall};
    model->start(std::move(firstCall));
    queue_->runUntilIdle();
    standin().waitForHeld("/v1/polish#first", 1);

    if (GetParam() == Order::firstAnswerInQueue) {
        // The count has to be read before the release. Read afterwards, it could already include
        // the answer's post, and the wait would then look for one more that may not come.
        const std::size_t seen = queue_->posts();
        standin().release("/v1/polish#first");
        ASSERT_TRUE(queue_->waitForPostsAfter(seen));
    }
    // In the queued case the first answer is now waiting in the queue, and it is handled in the
    // run below, after the second start has taken over.
    model->start(std::move(secondCall));
    queue_->runUntilIdle();
    standin().waitForHeld("/v1/polish#second", 1);
    standin().release("/v1/polish#second");
    ASSERT_TRUE(settle(*model));
    // For firstAnswersLast this lets the first reply go only once the second outcome is on screen,
    // which is the latest it can come.
    standin().release("/v1/polish#first");
    ASSERT_TRUE(finish(calls));

    const Phase expected = Translated{{"second answer", "en", "de"}};
    EXPECT_EQ(model->phase().value(), expected);
    // Three times Working: one delivered on subscribing, as the card's initial phase, and one from
    // each start. Equal phases in a row are reported again, and the first answer adds no entry.
    EXPECT_EQ(phases, (std::vector<Phase>{Working{}, Working{}, Working{}, expected}));
}

TEST_F(SelectionCardModelTest, AStaleRequestDoesNotShowSignedOut) {
    signedIn_ = false;
    const auto model = card(SelectionMode::translate, "hello");
    model->start(model->call());
    // Replaced in the same turn, before the request's first step runs.
    const Phase replaced = Failed{veltan("selection.failed"), false};
    // Any phase that differs from both Working and SignedOut would serve, as the check below must
    // tell it from what the stale request would have shown.
    model->setPhase(replaced);
    queue_->runUntilIdle();
    // The request's first step still ran and found no client, so the unchanged phase proves that
    // its result was dropped and not merely that it was never reached.
    EXPECT_EQ(asked_, (std::vector<std::string>{"api"}));
    EXPECT_EQ(model->phase().value(), replaced);
}

INSTANTIATE_TEST_SUITE_P(WhicheverAnswersLast, QuickStarts,
                         testing::Values(Order::firstAnswersLast, Order::firstAnswerInQueue));

enum class Stop { close, closeAndRelease, replacePhase };

class StoppedCard : public SelectionCardModelTest, public testing::WithParamInterface<Stop> {};

TEST_P(StoppedCard, NothingChangesAfterTheRequestIsStopped) {
    scriptInOrder(Json::array({{{"hold", "held"}, {"text", "too late"}}}));
    auto model = card(SelectionMode::polish, "hello");
    auto call = newCall();
    const std::vector<std::weak_ptr<SelectionCall>> calls{call};
    model->start(std::move(call));
    queue_->runUntilIdle();
    standin().waitForHeld("/v1/polish#held", 1);

    std::vector<Phase> phases;
    // Recording begins after the start, so the single Working expected below is the current phase
    // delivered on subscribing.
    const Subscription recording = recordPhases(*model, phases);
    const Phase replaced = Failed{"replaced", false};
    std::weak_ptr<SelectionCardModel> watch = model;
    switch (GetParam()) {
        case Stop::close:
            model->close();
            break;
        case Stop::closeAndRelease:
            model->close();
            model.reset();  // as the Services entry does once the card is closed
            // The request is still unfinished here and the test has given up its own pointer, so
            // expiry shows that the running flow holds no owning reference to the card.
            EXPECT_TRUE(watch.expired()) << "the request must not keep the card";
            break;
        case Stop::replacePhase:
            model->setPhase(replaced);
            break;
    }
    // The request in flight was aborted: its held answer ends without a release.
    standin().waitForHeld("/v1/polish#held", 0);
    ASSERT_TRUE(finish(calls));

    // Replacing the phase ends the request but leaves the card open, so the close service is not
    // called. Both closing ways call it exactly once, and closing itself adds no phase.
    if (GetParam() == Stop::replacePhase) {
        EXPECT_EQ(phases, (std::vector<Phase>{Working{}, replaced}));
        EXPECT_EQ(closes_, 0);
    } else {
        EXPECT_EQ(phases, (std::vector<Phase>{Working{}}));
        EXPECT_EQ(closes_, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedCard,
                         testing::Values(Stop::close, Stop::closeAndRelease, Stop::replacePhase));

TEST_F(SelectionCardModelTest, WithNobodySignedInTheCardShowsSignedOutWithoutARequest) {
    signedIn_ = false;
    const auto model = card(SelectionMode::polish, "hello");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->phase().value(), Phase(SignedOut{}));
    // The polish options are not asked for either: the missing client ends the flow before that
    // step.
    EXPECT_EQ(asked_, (std::vector<std::string>{"api"}));
    EXPECT_TRUE(polishRequests().empty());
}

TEST_F(SelectionCardModelTest, PolishAsksForTheOptionsRightAfterTheClient) {
    options_.dictionary = "Kubernetes\tkube";
    const auto model = card(SelectionMode::polish, "deploy to kube");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->phase().value(), Phase(Polished{"Deploy to Kubernetes"}));
    // The order is part of the check: the client comes first, then the options, with each asked
    // for once. The dictionary below then has to reach the request body unchanged, tab included.
    EXPECT_EQ(asked_, (std::vector<std::string>{"api", "options"}));
    EXPECT_EQ(bodyOf(polishRequests().at(0)).at("dictionary"), "Kubernetes\tkube");
}

// Rows that share a status show why the code is looked at first: 401 gives Failed for
// account_changed but SignedOut for unauthorized, and 429 gives the quota text for character_limit
// but the general one for rate_limited. The flag in Failed says whether a retry is offered, as it
// is here for status 0, 302, 503 and an error that is not an APIError.
TEST_F(SelectionCardModelTest, ErrorsBecomePhasesCodesBeforeStatuses) {
    struct Case {
        std::exception_ptr error;
        Phase phase;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(APIError(401, "account_changed")),
         Failed{veltan("err.account_changed"), false}},
        {std::make_exception_ptr(APIError(401, "unauthorized")), SignedOut{}},
        {std::make_exception_ptr(APIError(403, "email_not_verified")),
         Failed{SelectionMessages::emailNotVerified(), false}},
        {std::make_exception_ptr(APIError(429, "character_limit")),
         Failed{veltan("selection.quota"), false}},
        {std::make_exception_ptr(APIError(402, "usage_limit")),
         Failed{veltan("selection.quota"), false}},
        {std::make_exception_ptr(APIError(400, "invalid_text")),
         Failed{veltan("selection.cannot"), false}},
        {std::make_exception_ptr(APIError(0, "network")),
         Failed{veltan("selection.network"), true}},
        {std::make_exception_ptr(APIError(429, "rate_limited")),
         Failed{veltan("selection.failed"), false}},
        {std::make_exception_ptr(APIError(400, "invalid_translation_target")),
         Failed{veltan("selection.failed"), false}},
        {std::make_exception_ptr(APIError(422, "no_clear_content")),
         Failed{veltan("selection.failed"), false}},
        {std::make_exception_ptr(APIError(503, "translation_unavailable")),
         Failed{veltan("selection.failed"), true}},
        {std::make_exception_ptr(APIError(302, "request_failed")),
         Failed{veltan("selection.failed"), true}},
        {std::make_exception_ptr(std::runtime_error("disk full")),
         Failed{veltan("selection.network"), true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index counts from zero, so a failure in "case 6" is the network row.
        EXPECT_EQ(SelectionCardModel::message(cases[i].error), cases[i].phase) << "case " << i;
    }
    // A key without a text comes back as the key itself. Both sides of the comparisons above would
    // then agree on the bare key, so the texts are checked separately.
    for (const char* key : {"selection.quota", "selection.cannot", "selection.network",
                            "selection.failed", "err.account_changed"}) {
        EXPECT_NE(veltan(key), key) << "no text for " << key;
    }
}

TEST_F(SelectionCardModelTest, ServiceFailuresEndInTheirPhase) {
    scriptInOrder(Json::array({{{"error", {{"status", 503}, {"code", "busy"}}}}}));
    auto model = card(SelectionMode::translate, "hello");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    // The code "busy" has no row in the table above; the 503 alone leads to the general text with
    // a retry.
    EXPECT_EQ(model->phase().value(), Phase(Failed{veltan("selection.failed"), true}));

    model = card(SelectionMode::translate, "hello", "zz");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->phase().value(), Phase(Failed{veltan("selection.failed"), false}));
    // The one request is the earlier card's. The unsupported target "zz" fails without sending
    // another, and offers no retry because the same target would fail again.
    EXPECT_EQ(polishRequests().size(), 1u);

    // The fixture still hands out a client, so this SignedOut comes from the service refusing the
    // token and not from a null client as in the signed-out tests.
    standin().setStateDocument("tokens", {{"valid", Json::array()}});
    model = card(SelectionMode::translate, "hello");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->phase().value(), Phase(SignedOut{}));
}

TEST_F(SelectionCardModelTest, ChangingTheTargetRestartsOnlyForANewSupportedTarget) {
    const auto model = card(SelectionMode::translate, "hello");
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    const Phase first = Translated{{"[de] Hello", "en", "de"}};
    ASSERT_EQ(model->phase().value(), first);
    // Keeping this pointer also keeps the call alive, so a later call cannot reuse its address and
    // pass for the same one.
    const std::shared_ptr<SelectionCall> firstCall = model->call();

    // "de" is the current target and the others are not supported; "zh-hans" fails on letter case
    // alone. Each still closes the picker, but queues no work and leaves the phase, target and
    // call as they were.
    for (const std::string code : {"de", "zz", "zh-hans", ""}) {
        model->choosingTarget().set(true);
        model->changeTarget(code);
        EXPECT_FALSE(model->choosingTarget().value()) << code;
        EXPECT_EQ(queue_->runUntilIdle(), 0u) << code;
        EXPECT_EQ(model->phase().value(), first) << code;
        EXPECT_EQ(model->target().value(), "de");
        EXPECT_EQ(model->call(), firstCall);
    }
    EXPECT_TRUE(saved_.empty());

    // Saving, the new target, the new call and the Working phase are all checked before the queue
    // runs, so they must happen inside changeTarget itself.
    model->changeTarget("fr");
    EXPECT_EQ(saved_, (std::vector<std::string>{"fr"}));
    EXPECT_EQ(model->target().value(), "fr");
    EXPECT_NE(model->call(), firstCall);
    EXPECT_EQ(model->phase().value(), Phase(Working{}));
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->phase().value(), Phase(Translated{{"[fr] Hello", "en", "fr"}}));
    ASSERT_EQ(polishRequests().size(), 2u);
    EXPECT_EQ(bodyOf(polishRequests()[1]).at("translationTarget"), "fr");
}

// U+3000, the ideographic space, counts as blank along with the ASCII ones. "fr" would be accepted
// for a card with text; here it closes the picker and does nothing else.
TEST_F(SelectionCardModelTest, ABlankSelectionNeitherSavesNorStarts) {
    const auto model = card(SelectionMode::translate, " \n\t\u3000");
    EXPECT_FALSE(model->hasText());
    EXPECT_TRUE(card(SelectionMode::translate, " x ")->hasText());
    model->choosingTarget().set(true);
    model->changeTarget("fr");
    EXPECT_FALSE(model->choosingTarget().value());
    EXPECT_EQ(queue_->runUntilIdle(), 0u);
    EXPECT_TRUE(saved_.empty());
    EXPECT_EQ(model->target().value(), "de");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(SelectionCardModelTest, ARetryReusesTheCardsCall) {
    // The first request gets the default answer, the next fails once with 503, and later ones are
    // answered normally again.
    scriptInOrder(Json::array(
        {Json::object(), {{"error", {{"status", 503}, {"code", "busy"}}}, {"times", 1}}}));
    // 8000 characters go out in more than one request. Different letters make it visible which
    // part each body carries.
    const std::string text = std::string(5000, 'a') + std::string(3000, 'b');
    const auto model = card(SelectionMode::translate, text);
    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    ASSERT_EQ(model->phase().value(), Phase(Failed{veltan("selection.failed"), true}));

    model->start(model->call());
    ASSERT_TRUE(settle(*model));
    ASSERT_TRUE(std::holds_alternative<Translated>(model->phase().value()));
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 3u);
    // Three requests in all: the a's, the b's that failed, and the b's again. Since the same call
    // is started twice, the answered part is kept and is not sent again, and the repeated part
    // goes out under its earlier id.
    EXPECT_EQ(bodyOf(requests[2]).at("text"), std::string(3000, 'b'));
    EXPECT_EQ(idOf(requests[2]), idOf(requests[1]));
}

// A region is dropped from the name, as in "en-GB", but Chinese is told apart by script: zh-CN and
// zh-TW take the names of zh-Hans and zh-Hant, while zh-HK stays plain "Chinese". A code without a
// name comes back unchanged, even an empty one, and the locale may carry a region too, as in
// "de_DE".
TEST(SelectionCardNamesTest, LanguageNamesFollowTheLocale) {
    struct Case {
        std::string code;
        std::string locale;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"en", "en", "English"},
        {"en-GB", "en", "English"},
        {"pt-BR", "en", "Portuguese"},
        {"zh-Hans", "en", "Chinese (Simplified)"},
        {"zh-CN", "en", "Chinese (Simplified)"},
        {"zh-Hant", "en", "Chinese (Traditional)"},
        {"zh-TW", "en", "Chinese (Traditional)"},
        {"zh-HK", "en", "Chinese"},
        {"fil", "en", "Filipino"},
        {"zz", "en", "zz"},
        {"zz-YY", "en", "zz-YY"},
        {"", "en", ""},
        {"--", "en", "--"},
        {"en", "de", "Englisch"},
        {"de", "de_DE", "Deutsch"},
        {"zh-Hans", "de", "Chinesisch (Vereinfacht)"},
        {"zh-TW", "de", "Chinesisch (Traditionell)"},
        {"ja-JP", "de", "Japanisch"},
        {"zz", "de", "zz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SelectionCardModel::languageName(c.code, c.locale), c.name)
            << c.code << " in " << c.locale;
    }
}

// Differs from languageName for unknown codes: "zz" gives an empty string here, where languageName
// returns "zz". "und" is the standard tag for an undetermined language.
TEST(SelectionCardNamesTest, ASourceWithoutANameShowsNothing) {
    EXPECT_EQ(SelectionCardModel::sourceName("und", "en"), "");
    EXPECT_EQ(SelectionCardModel::sourceName("", "en"), "");
    EXPECT_EQ(SelectionCardModel::sourceName("zz", "en"), "");
    EXPECT_EQ(SelectionCardModel::sourceName("pt-BR", "en"), "Portuguese");
    EXPECT_EQ(SelectionCardModel::sourceName("fr", "de"), "Französisch");
}

}  // namespace
}  // namespace dovra
