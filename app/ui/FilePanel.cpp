/*
 * Sends open and save requests through ask, which passes them to an installed answerer or else
 * shows a dialog built by makeDialog. The answerer sits in one slot for the whole process, which
 * setAnswerer swaps. With the dialog, the call returns at once and the callback runs when the
 * dialog finishes; an answerer decides for itself when to call it.
 */
#include "ui/FilePanel.hpp"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QWidget>

namespace dovra {

namespace {

// The slot is built on first use, so it is ready however early setAnswerer is called.
FilePanel::Answerer& answererSlot() {
    static FilePanel::Answerer answerer;
    return answerer;
}

void ask(FilePanel::Mode mode, QWidget* parent, FilePanel::Request request, FilePanel::Done done) {
    if (const FilePanel::Answerer& answerer = answererSlot()) {
        answerer(mode, parent, request, std::move(done));
        return;
    }
    QFileDialog* dialog = FilePanel::makeDialog(mode, parent, request);
    const QPointer<QWidget> asker = parent;
    // The guarded pointer is null both when the asker was destroyed and when there never was one.
    // This flag tells them apart: a request without a parent still gets its answer.
    const bool hadAsker = parent != nullptr;
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, asker, hadAsker, done = std::move(done)](int result) {
                         // The dialog sits on the window; the asker may have gone meanwhile.
                         if (hadAsker && !asker) return;
                         std::optional<std::filesystem::path> chosen;
                         const QStringList files = dialog->selectedFiles();
                         // Cancelling leaves the path empty, and the callback still runs with it.
                         if (result == QDialog::Accepted && !files.isEmpty()) {
                             chosen = std::filesystem::path(files.front().toStdString());
                         }
                         if (done) done(chosen);
                     });
    dialog->open();
}

}  // namespace

QFileDialog* FilePanel::makeDialog(Mode mode, QWidget* parent, const Request& request) {
    QString directory = request.directory;
    if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // writableLocation only names a folder, which need not exist, so the home folder steps in.
        if (directory.isEmpty() || !QDir(directory).exists()) directory = QDir::homePath();
    }
    // The dialog belongs to the asker's window and not to the asker, so it stays open when the
    // asker is deleted; the finished handler in ask deals with that case.
    auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, request.title, directory);
    dialog->setObjectName(mode == Mode::save ? QStringLiteral("file.panel.save")
                                             : QStringLiteral("file.panel.open"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt wants this option set before the dialog's other properties, so it comes ahead of the
    // filter, the modes and the selected name.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    if (!request.filter.isEmpty()) dialog->setNameFilter(request.filter);
    if (mode == Mode::save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // A save must accept a name that does not exist yet, while opening below insists on an
        // existing file.
        dialog->setFileMode(QFileDialog::AnyFile);
        if (!request.suffix.isEmpty()) dialog->setDefaultSuffix(request.suffix);
        if (!request.suggestedName.isEmpty()) dialog->selectFile(request.suggestedName);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    return dialog;
}

void FilePanel::open(QWidget* parent, Request request, Done done) {
    ask(Mode::open, parent, std::move(request), std::move(done));
}

void FilePanel::save(QWidget* parent, Request request, Done done) {
    ask(Mode::save, parent, std::move(request), std::move(done));
}

FilePanel::Answerer FilePanel::setAnswerer(Answerer answerer) {
    // A moved-from std::function is left in an unspecified state; the assignment that follows
    // gives the slot a definite one again.
    Answerer previous = std::move(answererSlot());
    answererSlot() = std::move(answerer);
    return previous;
}

}  // namespace dovra
