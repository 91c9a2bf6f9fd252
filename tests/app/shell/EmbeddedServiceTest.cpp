#include "tests/support/desktop/GuiTest.hpp"

#include "auth/AuthService.hpp"
#include "foundation/SystemClock.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "shell/EmbeddedService.hpp"

#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace dovra {
namespace {

using testing::GuiTest;
namespace fs = std::filesystem;

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it does
// not; a refusal for lack of permission would mean it does. An ended child that has not been
// waited for still exists, so true also shows that it was reaped.
bool processGone(long long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

class EmbeddedServiceTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
    }

    // A stand-in played by a shell script.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path path = fs::path(root_) / name;
        // The stream is a temporary, closed at the end of this statement. The system refuses to
        // execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    EmbeddedService::Launch launch(std::string program) {
        EmbeddedService::Launch l;
        l.program = std::move(program);
        // None of these nested folders exists beforehand, so the service has to make them. The
        // path depends only on the test's folder, so a second call gives the same one.
        l.stateDir = (fs::path(root_) / "data" / "DovraVoice" / "standin").string();
        l.stopLimit = std::chrono::milliseconds(200);
        return l;
    }

    // Both stay empty until a callback comes, which lets a test tell no answer yet from either
    // answer.
    struct Outcome {
        std::optional<std::string> ready;
        std::optional<std::string> failed;
    };

    void start(EmbeddedService& service, Outcome& outcome) {
        service.start([&](const std::string& url) { outcome.ready = url; },
                      [&](const std::string& program) { outcome.failed = program; });
    }

    QTemporaryDir dir_;
    std::string root_;
};

TEST_F(EmbeddedServiceTest, ReadsThePortFromTheFirstLineAndPassesTheLaunchArguments) {
    struct Case {
        const char* firstLine;
        const char* baseURL;
    };
    // A bare number and a whole address must both come out as a loopback base address with that
    // port.
    const Case cases[] = {
        {"43127", "http://127.0.0.1:43127"},
        {"listening on http://127.0.0.1:43128", "http://127.0.0.1:43128"},
    };
    for (const Case& c : cases) {
        // The arguments are written before the port is printed, so their file is complete once the
        // service reports ready. The second line of output must not disturb the port already read.
        // Through exec, cat takes the shell's place and process id, and it ends when its input
        // closes.
        SCOPED_TRACE(c.firstLine);
        // Records its arguments, then lives until its input closes.
        const std::string program =
            script("standin-ok", std::string("printf '%s\\n' \"$@\" > \"$0.args\"\necho '") +
                                     c.firstLine + "'\necho 'later output'\nexec cat > /dev/null");
        EmbeddedService service(launch(program));
        Outcome outcome;
        start(service, outcome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ready || outcome.failed; }, 60000));
        EXPECT_EQ(outcome.ready, c.baseURL);
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(service.baseURL(), c.baseURL);

        const std::string stateDir = launch(program).stateDir;
        std::ifstream argsFile(program + ".args");
        std::stringstream args;
        args << argsFile.rdbuf();
        // One argument to a line, so one that was split, joined or out of order would show.
        EXPECT_EQ(args.str(), "--port\n0\n--state-dir\n" + stateDir +
                                  "\n--exit-on-stdin-eof\n--verify-email-on-sign-up\ntrue\n");
        struct stat info {};
        ASSERT_EQ(::stat(stateDir.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: the owner alone may enter.
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // Kept from before the stop, to ask the system about this very process afterwards.
        const long long pid = service.processId();
        ASSERT_GT(pid, 0);
        service.stop();
        // Asked at once, without waiting, so stop() may return only when the child has ended.
        EXPECT_TRUE(processGone(pid));
        EXPECT_FALSE(outcome.failed) << "a requested stop is no failure";
    }
}

TEST_F(EmbeddedServiceTest, ReportsEveryKindOfFailedStartWithTheProgram) {
    struct Case {
        const char* name;
        const char* body;  // null: no such program
    };
    // Each body fails at another point: no program, an exit with no output, a line without a port,
    // 70000 above the highest port 65535, silence until the start limit, and a valid port from a
    // child that then ends by itself.
    const Case cases[] = {
        {"missing", nullptr},
        {"exits-silently", "exit 3"},
        {"no-port", "echo 'ready'\nexec cat > /dev/null"},
        {"port-out-of-range", "echo 70000\nexec cat > /dev/null"},
        {"never-answers", "exec cat > /dev/null"},
        {"ends-after-ready", "echo 43130"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.body ? script(c.name, c.body) : root_ + "/no-such-standin";
        auto l = launch(program);
        // Keeps the silent child from holding up the test, which waits out this limit.
        l.startLimit = std::chrono::milliseconds(300);
        EmbeddedService service(l);
        Outcome outcome;
        start(service, outcome);
        // Waits for the failure alone, since the child that prints a port and ends may be reported
        // ready first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.failed.has_value(); }, 60000));
        EXPECT_EQ(outcome.failed, program);
        // A separate wait, because the failure may be told while the child is still ending.
        EXPECT_TRUE(QTest::qWaitFor([&] { return service.processId() == 0; }, 60000))
            << "the child is stopped after a failed start";
    }
}

// The stand-in sends no mail, so the program's own launch makes an account signed up there
// usable at once: signing in right after signing up is not refused as unverified.
TEST_F(EmbeddedServiceTest, TheRealStandinLetsItsNewAccountsSignInAtOnce) {
    const std::string program =
        (fs::path(DOVRA_VOICE_PROGRAM).parent_path() / "dovra-standin").string();
    EmbeddedService service(launch(program));
    Outcome outcome;
    start(service, outcome);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ready || outcome.failed; }, 60000));
    ASSERT_TRUE(outcome.ready) << "the stand-in did not start";

    const std::string base = *outcome.ready;
    auto auth = AuthService::create({base, base + "/identitytoolkit", base + "/securetoken"},
                                    std::make_shared<URLSessionTransport>(DovraConfig::userAgent()),
                                    std::make_shared<InMemorySecretStore>(), nullptr,
                                    SystemClock::shared());
    auth->signUp("first@example.com", "correct horse", {});
    EXPECT_EQ(auth->signIn("first@example.com", "correct horse", {}).email, "first@example.com");
}

TEST_F(EmbeddedServiceTest, KillsAChildThatIgnoresTheStopRequest) {
    // Ignores termination and its closed input.
    const std::string program = script("stubborn", "trap '' TERM\necho 43131\nexec sleep 600");
    EmbeddedService service(launch(program));
    Outcome outcome;
    start(service, outcome);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ready.has_value(); }, 60000));
    const long long pid = service.processId();
    ASSERT_GT(pid, 0);
    // Has to go past the polite request once the 200 millisecond stop limit is over.
    service.stop();
    EXPECT_TRUE(processGone(pid));
}

}  // namespace
}  // namespace dovra
