#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace dovra {

// Choosing a file to open or a place to save: Qt's own file dialog, window-modal on the
// window of the widget that asks, never the desktop's native one (which would run outside our
// event loop and our tests' reach). The answer comes back through a callback once the user
// has chosen or cancelled; it is never called when the asking widget went first. Tests answer
// in place of the dialog through `setAnswerer`. Main thread only.
class FilePanel {
public:
    enum class Mode { open, save };

    struct Request {
        QString title;          // the dialog's title, already in the user's language
        QString suggestedName;  // save: the name proposed in the name field
        QString filter;         // Qt's name filter: "Audio (*.m4a)" or "*.csv"; empty: all files
        QString suffix;         // save: appended when the typed name has none ("m4a", no dot)
        QString directory;      // where the dialog starts; empty: the user's documents folder
    };

    // The chosen file; none when the user cancelled.
    using Done = std::function<void(std::optional<std::filesystem::path> chosen)>;
    using Answerer =
        std::function<void(Mode mode, QWidget* parent, const Request& request, Done done)>;

    static void open(QWidget* parent, Request request, Done done);
    static void save(QWidget* parent, Request request, Done done);

    // Replaces the dialog with `answerer` until it is set back (empty: the dialog again);
    // returns the one it replaces.
    static Answerer setAnswerer(Answerer answerer);

    // The dialog the request would show, not yet shown (what `open` and `save` show).
    static QFileDialog* makeDialog(Mode mode, QWidget* parent, const Request& request);
};

}  // namespace dovra
