// Starting and stopping the stand-in as a program: what it prints, where it may listen, how it
// ends, and the state it keeps between runs.

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"

namespace dovra::test {
namespace {

// An upper bound for waiting, not a pause: the waits end as soon as the awaited event happens.
constexpr auto kLimit = std::chrono::seconds(60);

// The exit code has a meaning only after WIFEXITED holds, so that test comes first. A process
// killed by a signal does not count as clean.
bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Gives -1 when no HTTP answer came at all, which keeps a dead server apart from one that answers
// with an error.
int healthStatus(const std::string& address, int port) {
    httplib::Client client(address, port);
    client.set_read_timeout(kLimit);
    auto result = client.Get("/_standin/health");
    return result ? result->status : -1;
}

// Port 0 lets the system choose a free port. Both processes run at the same time, so equal ports
// or tokens would mean that the instances share something.
TEST(StandinLaunch, PrintsPortThenTokenAndEachInstanceGetsItsOwnPortAndToken) {
    ChildProcess first(StandinProcess::binaryPath(), {"--port", "0", "--control"});
    ChildProcess second(StandinProcess::binaryPath(), {"--port", "0", "--control"});

    std::vector<std::pair<std::string, std::string>> printed;
    for (ChildProcess* process : {&first, &second}) {
        // The order matters to anyone who reads the output: the port is on the first line and the
        // token on the second.
        auto portLine = process->readLine(kLimit);
        auto tokenLine = process->readLine(kLimit);
        ASSERT_TRUE(portLine && tokenLine);
        // MatchesRegex must match the whole line, so this rules out port 0, leading zeros and any
        // extra text. The token is 64 lower-case hex digits, that is 32 bytes.
        EXPECT_THAT(*portLine, testing::MatchesRegex("[1-9][0-9]{0,4}"));
        EXPECT_THAT(*tokenLine, testing::MatchesRegex("control-token [0-9a-f]{64}"));
        printed.emplace_back(*portLine, *tokenLine);
    }
    EXPECT_NE(printed[0].first, printed[1].first);
    EXPECT_NE(printed[0].second, printed[1].second);
    EXPECT_EQ(healthStatus("127.0.0.1", std::stoi(printed[0].first)), 200);
    EXPECT_EQ(healthStatus("127.0.0.1", std::stoi(printed[1].first)), 200);

    // Nothing else ever reaches stdout, not even on the way out.
    for (ChildProcess* process : {&first, &second}) {
        EXPECT_TRUE(exitedCleanly(process->stop(kLimit)));
        // Reads what is left after the two lines already taken, so an empty string shows they were
        // the entire output.
        EXPECT_EQ(process->readToEnd(kLimit), std::string());
    }
}

// The end of output is checked after the stop, so a token line printed late would be caught as
// well.
TEST(StandinLaunch, WithoutControlPrintsOnlyThePort) {
    ChildProcess process(StandinProcess::binaryPath(), {"--port", "0"});
    auto portLine = process.readLine(kLimit);
    ASSERT_TRUE(portLine);
    EXPECT_THAT(*portLine, testing::MatchesRegex("[1-9][0-9]{0,4}"));
    EXPECT_TRUE(exitedCleanly(process.stop(kLimit)));
    EXPECT_EQ(process.readToEnd(kLimit), std::string());
}

// The second process must end without printing a port, because a caller would take a printed port
// as a sign of success. The first instance has to go on serving.
TEST(StandinLaunch, RefusesAPortAnotherInstanceHolds) {
    StandinProcess holder;
    ChildProcess second(StandinProcess::binaryPath(), {"--port", std::to_string(holder.port())});
    EXPECT_EQ(second.readToEnd(kLimit), std::string());
    auto status = second.waitForExit(kLimit);
    ASSERT_TRUE(status);
    // Any nonzero exit code will do here, while the refused command lines below must end with
    // exactly 2.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << describeWaitStatus(*status);
    EXPECT_EQ(healthStatus("127.0.0.1", holder.port()), 200);
}

// The name becomes part of the test's name, so it may hold only letters and digits.
struct RefusedCommandLine {
    const char* name;
    std::vector<std::string> arguments;
};

class StandinRefusal : public ::testing::TestWithParam<RefusedCommandLine> {};

// Reading to the end of output returns once the process has closed it, and the exit status is
// collected after that. No output means that no port was ever announced.
TEST_P(StandinRefusal, ExitsWithoutListening) {
    ChildProcess process(StandinProcess::binaryPath(), GetParam().arguments);
    EXPECT_EQ(process.readToEnd(kLimit), std::string());
    auto status = process.waitForExit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << describeWaitStatus(*status);
}

// The bind cases pair a valid port with an address that must be refused, so the address is the
// only cause. Even "localhost" and "127.1" are refused, though both commonly lead to loopback: the
// address must be written out in full. 65536 is one above the highest port. The verify option does
// not take "1" and needs a value.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StandinRefusal,
    ::testing::Values(
        RefusedCommandLine{"BindAnyV4", {"--port", "0", "--bind", "0.0.0.0"}},
        RefusedCommandLine{"BindLanAddress", {"--port", "0", "--bind", "192.168.1.10"}},
        RefusedCommandLine{"BindAnyV6", {"--port", "0", "--bind", "::"}},
        RefusedCommandLine{"BindMappedV4", {"--port", "0", "--bind", "::ffff:10.0.0.1"}},
        RefusedCommandLine{"BindName", {"--port", "0", "--bind", "localhost"}},
        RefusedCommandLine{"BindShortForm", {"--port", "0", "--bind", "127.1"}},
        RefusedCommandLine{"BindEmpty", {"--port", "0", "--bind", ""}},
        RefusedCommandLine{"PortTooLarge", {"--port", "65536"}},
        RefusedCommandLine{"PortNegative", {"--port", "-1"}},
        RefusedCommandLine{"PortMissing", {"--port"}},
        RefusedCommandLine{"UnknownOption", {"--port", "0", "--listen-anywhere"}},
        RefusedCommandLine{"VerifyNotABoolean", {"--port", "0", "--verify-email-on-sign-up", "1"}},
        RefusedCommandLine{"VerifyMissing", {"--port", "0", "--verify-email-on-sign-up"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Some machines and containers have no IPv6 loopback. Trying a bind finds that out, so the test
// can leave the address out instead of failing.
bool canBindLoopbackV6() {
    // Close-on-exec keeps this descriptor out of any child process started in the meantime.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Zero initialization leaves the port at 0, so the bind cannot fail over a port already in
    // use.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(StandinLaunch, ListensOnOtherLoopbackAddresses) {
    std::vector<std::string> addresses{"127.0.0.2"};
    if (canBindLoopbackV6()) {
        addresses.push_back("::1");
    }
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        StandinProcessOptions options;
        options.bindAddress = address;
        StandinProcess standin(options);
        EXPECT_EQ(healthStatus(address, standin.port()), 200);
        // The log of this very instance shows the one request, so the answer did not come from
        // another server.
        EXPECT_EQ(standin.requests("/_standin/health").size(), 1u);
    }
}

enum class StopBy { term, interrupt, stdinEnd };

class StandinStop : public ::testing::TestWithParam<StopBy> {};

TEST_P(StandinStop, ExitsWithStatusZero) {
    StandinProcess standin;
    // Shows that the server is up before it is told to stop; otherwise a failed start could be
    // mistaken for a stop.
    ASSERT_EQ(healthStatus("127.0.0.1", standin.port()), 200);
    switch (GetParam()) {
        case StopBy::term:
            standin.process().sendSignal(SIGTERM);
            break;
        case StopBy::interrupt:
            standin.process().sendSignal(SIGINT);
            break;
        case StopBy::stdinEnd:
            standin.process().closeStdin();
            break;
    }
    auto status = standin.process().waitForExit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(exitedCleanly(*status)) << describeWaitStatus(*status);
}

INSTANTIATE_TEST_SUITE_P(Ways, StandinStop,
                         ::testing::Values(StopBy::term, StopBy::interrupt, StopBy::stdinEnd),
                         [](const auto& info) {
                             switch (info.param) {
                                 case StopBy::term:
                                     return std::string("Sigterm");
                                 case StopBy::interrupt:
                                     return std::string("Sigint");
                                 case StopBy::stdinEnd:
                                     return std::string("StdinEnd");
                             }
                             // Reached only for a value outside the enumerators; without it the
                             // function could end without returning.
                             return std::string();
                         });

TEST(StandinLaunch, StopEndsHeldAnswersInsteadOfWaitingForThem) {
    StandinProcess standin;
    standin.script({{"path", "/v1/held"}, {"hold", true}, {"json", {{"late", true}}}});
    auto pending = std::async(std::launch::async, [port = standin.port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(kLimit);
        return static_cast<bool>(client.Get("/v1/held"));
    });
    // The request must already be held when the stop begins. Without this wait, the stop could
    // come before the request and prove nothing.
    standin.waitForHeld("/v1/held", 1);

    int status = standin.stop(kLimit);
    EXPECT_TRUE(exitedCleanly(status)) << describeWaitStatus(status);
    // The client must see a closed connection. An answer would mean that stopping had released the
    // held request.
    EXPECT_FALSE(pending.get()) << "a held request got an answer although nobody released it";
}

// The expected answer is 404 and not 403: without the option the control paths are unknown, not
// forbidden. The health check afterwards shows that the posted script had no effect.
TEST(StandinLaunch, WithoutControlTheControlPathsDoNotExist) {
    StandinProcessOptions options;
    options.control = false;
    StandinProcess standin(options);
    EXPECT_TRUE(standin.controlToken().empty());

    httplib::Client client("127.0.0.1", standin.port());
    auto result = client.Post("/_control/script", {{"x-standin-control", std::string(64, '0')}},
                              R"({"path":"/_standin/health","status":500})", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(nlohmann::json::parse(result->body)["error"]["code"], "not_found");
    EXPECT_EQ(healthStatus("127.0.0.1", standin.port()), 200);
}

TEST(StandinPersistence, PersistsAcrossRestartInItsFolder) {
    ScratchFolder folder;
    auto stateDir = folder / "standin";
    nlohmann::json accounts = {{"ada@example.com", {{"uid", "u1"}, {"passwordHash", "c2FsdA=="}}}};
    StandinProcessOptions options;
    options.stateDir = stateDir;
    {
        StandinProcess first(options);
        first.setStateDocument("accounts", accounts);
        first.setStateDocument("scratch", {{"n", 1}});
        // The process must have ended before the folder is examined, so that the files are in
        // their final state.
        EXPECT_TRUE(exitedCleanly(first.stop(kLimit)));
    }
    // Exactly one file may remain, so a temporary file left over from saving would fail here. The
    // folder and the file are open to their owner only.
    EXPECT_EQ(ScratchFolder::names(stateDir), std::set<std::string>{"state.json"});
    EXPECT_EQ(ScratchFolder::mode(stateDir), 0700u);
    EXPECT_EQ(ScratchFolder::mode(stateDir / "state.json"), 0600u);
    {
        StandinProcess second(options);
        EXPECT_EQ(second.stateDocument("accounts"), accounts);
        // A reset forgets the state on disk too.
        second.reset();
        EXPECT_EQ(second.stateDocument("scratch"), std::nullopt);
    }
    // The second process reset its state, so a third start that finds nothing proves that the
    // reset reached the disk and not just memory.
    StandinProcess third(options);
    EXPECT_EQ(third.stateDocument("accounts"), std::nullopt);
}

TEST(StandinPersistence, WithoutAFolderLivesOnlyInMemory) {
    {
        StandinProcess first;
        first.setStateDocument("accounts", {{"n", 1}});
        // The inner parentheses are needed because the preprocessor would otherwise split the
        // braced value at its comma.
        EXPECT_EQ(first.stateDocument("accounts"), (nlohmann::json{{"n", 1}}));
    }
    StandinProcess second;
    EXPECT_EQ(second.stateDocument("accounts"), std::nullopt);
}

TEST(StandinPersistence, SetsAsideAnUnreadableStateFileAndStartsEmpty) {
    // Balanced brackets, so the text is valid JSON and only its depth of 60,000 makes it
    // unreadable.
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    for (const std::string& content : {std::string("{not json"),
                                       // Well formed, but nested past the JSON readers' limit.
                                       R"({"format":1,"documents":{"accounts":)" + deep + "}}"}) {
        // Cut to 40 characters, since the deep document is over 120,000 characters long.
        SCOPED_TRACE(content.substr(0, 40));
        ScratchFolder folder;
        ScratchFolder::write(folder / "state.json", content);
        StandinProcessOptions options;
        options.stateDir = folder.path();
        StandinProcess standin(options);
        EXPECT_EQ(standin.stateDocument("accounts"), std::nullopt);
        // The unreadable file is kept byte for byte under another name, so nothing is lost when
        // the next save writes a new state file.
        EXPECT_EQ(ScratchFolder::read(folder / "state.json.unreadable"), content);
        standin.setStateDocument("accounts", {{"n", 1}});
        EXPECT_EQ(standin.stateDocument("accounts"), (nlohmann::json{{"n", 1}}));
    }
}

// The start option writes the one identity setting and leaves the rest of the document, so
// the program's embedded launch can make its accounts verified without losing other state.
TEST(StandinPersistence, TheVerifyOptionSetsTheIdentitySettingAndKeepsTheOthers) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;  // the "identity" document before the start
        std::vector<std::string> option;
        std::optional<nlohmann::json> expected;
    };
    // A stored object keeps its other keys and has only the setting changed, even from true to
    // false. A stored value that is not an object, such as an array, is replaced by a new object.
    // Without the option the document stays as it was.
    const std::vector<Case> cases = {
        {"nothing stored",
         std::nullopt,
         {"--verify-email-on-sign-up", "true"},
         nlohmann::json{{"verifyEmailOnSignUp", true}}},
        {"others kept",
         nlohmann::json{{"apiKey", "k"}, {"verifyEmailOnSignUp", true}},
         {"--verify-email-on-sign-up", "false"},
         nlohmann::json{{"apiKey", "k"}, {"verifyEmailOnSignUp", false}}},
        {"not an object",
         nlohmann::json::array({1}),
         {"--verify-email-on-sign-up", "true"},
         nlohmann::json{{"verifyEmailOnSignUp", true}}},
        {"no option", nlohmann::json{{"apiKey", "k"}}, {}, nlohmann::json{{"apiKey", "k"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        StandinProcessOptions options;
        options.stateDir = folder / "standin";
        // A first run without the option stores the starting document. It has to stop before the
        // second run reads the same folder.
        if (c.stored) {
            StandinProcess before(options);
            before.setStateDocument("identity", *c.stored);
            ASSERT_TRUE(exitedCleanly(before.stop(kLimit)));
        }
        // Set only now, so that the run that prepared the document did not apply it.
        options.extraArguments = c.option;
        StandinProcess standin(options);
        EXPECT_EQ(standin.stateDocument("identity"), c.expected);
    }
}

TEST(StandinLaunch, WithVerifyOnAnAccountSignedUpIsVerifiedAtOnce) {
    StandinProcessOptions options;
    options.extraArguments = {"--verify-email-on-sign-up", "true"};
    StandinProcess standin(options);
    httplib::Client client("127.0.0.1", standin.port());
    client.set_read_timeout(kLimit);
    auto result = client.Post(
        "/identitytoolkit/v1/accounts:signUp?key=standin-identity-key",
        R"({"email":"new@example.com","password":"correct horse","returnSecureToken":true})",
        "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto accounts = standin.stateDocument("identityAccounts");
    // Exactly one account may exist, which makes it right to read the first entry without knowing
    // its key.
    ASSERT_TRUE(accounts && accounts->size() == 1u);
    // A missing flag counts as false, so it fails the check just as an unverified account would.
    EXPECT_EQ(accounts->begin()->value("emailVerified", false), true);
}

}  // namespace
}  // namespace dovra::test
