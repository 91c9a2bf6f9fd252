/*
 * Runs the built program as a separate process against a private session bus and checks its exit
 * code, its error output and the card it leads to. In the first test a SelectionBus in this
 * process receives the command and passes it to SelectionServices, whose card is read after the
 * manual queue has been drained. The second test puts no object on its bus and expects the command
 * to fail.
 */
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "selectioncard/SelectionBus.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "tests/app/model/RecordingDesktop.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace dovra {
namespace {

class SelectionBusTest : public dovra::testing::GuiTest {
protected:
    // The built program as the user's keyboard binding runs it.
    static int runCommand(const QString& argument, const QString& busAddress, QString* errorText);
};

int SelectionBusTest::runCommand(const QString& argument, const QString& busAddress,
                                 QString* errorText) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the child's copy of the environment gets this address, so a test can point the command
    // at a bus without changing its own process.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    process.setProcessEnvironment(environment);
    // Connected before the start, so that even a very short run ends the event loop below.
    QObject::connect(&process, &QProcess::finished, [] { QCoreApplication::exit(0); });
    process.start(DOVRA_VOICE_PROGRAM, {argument});
    // The loop has to turn while the child runs, because the object it calls may live in this very
    // process; a blocking wait alone would leave that call unanswered. A start that has already
    // failed skips the loop, as no finished signal would come to end it.
    if (process.state() != QProcess::NotRunning) runEventLoop();
    process.waitForFinished(60000);
    *errorText = QString::fromUtf8(process.readAllStandardError());
    // A crash gives -1, which matches neither the 0 nor the 1 that the tests expect.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST_F(SelectionBusTest, TheCommandReachesTheProgramsObjectOnTheBus) {
    test::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto queue = std::make_shared<ManualMainQueue>();
    auto desktop = std::make_shared<test::RecordingDesktop>(queue);
    desktop->selection = "hello";
    SelectionServices::Dependencies dependencies;
    dependencies.queue = queue;
    dependencies.pool = std::make_shared<ThreadPool>();
    dependencies.clock = std::make_shared<FakeClock>();
    dependencies.desktop = desktop;
    dependencies.defaults = std::make_shared<InMemoryUserDefaults>();
    const auto services = SelectionServices::create(std::move(dependencies));
    services->setSession({});  // signed out: the card makes no request
    SelectionBus object(services);

    QString errorText;
    EXPECT_EQ(runCommand("--polish-selection", QString::fromStdString(bus.address()), &errorText),
              0)
        << errorText.toStdString();
    queue->runUntilIdle();
    ASSERT_TRUE(services->card());
    EXPECT_EQ(services->card()->mode(), SelectionMode::polish);
    EXPECT_EQ(services->card()->original(), "hello");
}

TEST_F(SelectionBusTest, WithNobodyOnTheBusTheCommandSaysSoAndFails) {
    test::PrivateBus bus;
    QString errorText;
    EXPECT_EQ(
        runCommand("--translate-selection", QString::fromStdString(bus.address()), &errorText), 1);
    // One line says so; a loaded machine may add the toolkit's or the sanitizer's own lines.
    EXPECT_EQ(errorText.count(QStringLiteral("not running")), 1) << errorText.toStdString();
}

}  // namespace
}  // namespace dovra
