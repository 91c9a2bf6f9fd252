#include "shell/EmbeddedService.hpp"

#include "foundation/AtomicWrite.hpp"
#include "platform/ProgramFiles.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <filesystem>
#include <optional>
#include <system_error>

namespace dovra {

namespace {

// The port is the last number on the child's first line.
std::optional<int> portFromLine(const QByteArray& line) {
    qsizetype end = line.size();
    while (end > 0 && !(line[end - 1] >= '0' && line[end - 1] <= '9')) {
        --end;
    }
    qsizetype begin = end;
    while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') {
        --begin;
    }
    // No digits at all, or too many for a port; five digits at most also keep toInt() from
    // overflowing.
    if (begin == end || end - begin > 5) {
        return std::nullopt;
    }
    const int port = line.mid(begin, end - begin).toInt();
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

struct EmbeddedService::Impl {
    Launch launch;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTimer> startTimer;
    QByteArray firstLine;
    std::string baseURL;
    bool settled = false;  // the port is known or the start has failed
    bool failed = false;
    bool stopping = false;
    std::function<void(const std::string&)> onReady;
    std::function<void(const std::string&)> onFailed;

    // Also runs when the child exits after its port was reported, so onFailed can follow onReady.
    // The callback is moved to a local first, so it stays alive even if it calls stop(), which
    // clears the member.
    void fail() {
        if (failed || stopping) {
            return;
        }
        failed = true;
        settled = true;
        startTimer->stop();
        auto callback = std::move(onFailed);
        if (callback) {
            callback(launch.program);
        }
    }

    void readOutput() {
        // Read even when the result is dropped, so the process's buffer doesn't grow while the
        // child keeps printing.
        const QByteArray chunk = process->readAllStandardOutput();
        if (settled || stopping) {
            return;  // later output is not ours to keep
        }
        firstLine += chunk;
        // A line may arrive in pieces, so nothing is parsed until its newline is there; without
        // one, the wait ends once more than 4096 bytes have gathered.
        const qsizetype newline = firstLine.indexOf('\n');
        if (newline < 0) {
            if (firstLine.size() > 4096) {
                failAndStop();
            }
            return;
        }
        const auto port = portFromLine(firstLine.left(newline));
        if (!port) {
            failAndStop();
            return;
        }
        settled = true;
        startTimer->stop();
        baseURL = "http://127.0.0.1:" + std::to_string(*port);
        auto callback = std::move(onReady);
        if (callback) {
            callback(baseURL);
        }
    }

    void failAndStop() {
        // Reports first, so the exit that stopChild() causes isn't reported a second time. The
        // timer is the context of the deferred call, which is dropped if Impl goes away before it
        // runs.
        fail();
        // Not from inside the process's own signal: the wait would re-enter it.
        QTimer::singleShot(0, startTimer.get(), [this] { stopChild(); });
    }

    void stopChild() {
        if (!process || process->state() == QProcess::NotRunning) {
            return;
        }
        // Waiting can deliver the child's last signals, and stopping makes their handlers return
        // early. The old value is put back, so after stop() it stays true.
        const bool wasStopping = stopping;
        stopping = true;
        process->closeWriteChannel();
        process->terminate();
        if (!process->waitForFinished(static_cast<int>(launch.stopLimit.count()))) {
            process->kill();
            process->waitForFinished(-1);
        }
        stopping = wasStopping;
    }
};

EmbeddedService::Launch EmbeddedService::defaultLaunch() {
    Launch launch;
    // Beside the program in a build tree, in the install's helper folder when installed.
    std::filesystem::path self = ProgramFiles::executable();
    if (self.empty()) self = QCoreApplication::applicationFilePath().toStdString();
    launch.program = ProgramFiles::helper(self, "dovra-standin").string();
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    launch.stateDir =
        (std::filesystem::path(dataHome.toStdString()) / "DovraVoice" / "standin").string();
    return launch;
}

EmbeddedService::EmbeddedService(Launch launch) : impl_(std::make_unique<Impl>()) {
    impl_->launch = std::move(launch);
}

EmbeddedService::~EmbeddedService() { stop(); }

void EmbeddedService::start(std::function<void(const std::string&)> onReady,
                            std::function<void(const std::string&)> onFailed) {
    Impl& d = *impl_;
    // The process object is never reset, so an instance starts once; a later call is ignored,
    // along with its callbacks.
    if (d.process) {
        return;
    }
    d.onReady = std::move(onReady);
    d.onFailed = std::move(onFailed);
    d.process = std::make_unique<QProcess>();
    d.startTimer = std::make_unique<QTimer>();
    d.startTimer->setSingleShot(true);

    Impl* impl = impl_.get();
    QObject::connect(d.startTimer.get(), &QTimer::timeout, d.startTimer.get(),
                     [impl] { impl->failAndStop(); });

    try {
        createPrivateDirectories(std::filesystem::path(d.launch.stateDir));
    } catch (const std::system_error&) {
        // Reported like any other failed start, after start() has returned.
        QTimer::singleShot(0, d.startTimer.get(), [impl] { impl->fail(); });
        return;
    }

    QProcess& process = *d.process;
    process.setProgram(QString::fromStdString(d.launch.program));
    // It sends no mail, so the accounts signed up there count as verified.
    process.setArguments({QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--state-dir"), QString::fromStdString(d.launch.stateDir),
                          QStringLiteral("--exit-on-stdin-eof"),
                          QStringLiteral("--verify-email-on-sign-up"), QStringLiteral("true")});
    // Its error output is its own to say; only standard output is read here.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [impl] { impl->readOutput(); });
    QObject::connect(&process, &QProcess::errorOccurred, &process,
                     [impl](QProcess::ProcessError error) {
                         // A child that never started sends no finished signal; a crash does, and
                         // is reported there.
                         if (error == QProcess::FailedToStart) {
                             impl->fail();
                         }
                     });
    QObject::connect(&process, &QProcess::finished, &process, [impl] { impl->fail(); });
    // Runs before the launch, so a failure signalled during it can stop the timer.
    d.startTimer->start(static_cast<int>(d.launch.startLimit.count()));
    process.start(QIODevice::ReadWrite);
}

void EmbeddedService::stop() {
    Impl& d = *impl_;
    // Set before the wait, so the child's exit isn't taken for a failure.
    d.stopping = true;
    if (d.startTimer) {
        d.startTimer->stop();
    }
    d.stopChild();
    d.onReady = nullptr;
    d.onFailed = nullptr;
}

const std::string& EmbeddedService::baseURL() const { return impl_->baseURL; }

long long EmbeddedService::processId() const {
    if (!impl_->process || impl_->process->state() == QProcess::NotRunning) {
        return 0;
    }
    return impl_->process->processId();
}

}  // namespace dovra
