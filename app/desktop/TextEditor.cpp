/*
 * Asks GIO for the default text/plain application, launches it with no files and logs a failed
 * launch.
 */
#include "desktop/TextEditor.hpp"

#include "foundation/Log.hpp"

#include <gio/gio.h>

namespace dovra {

bool openDefaultTextEditor() {
    GAppInfo* app = g_app_info_get_default_for_type("text/plain", FALSE);
    if (app == nullptr) return false;
    GError* error = nullptr;
    const bool started = g_app_info_launch(app, nullptr, nullptr, &error) != FALSE;
    if (!started) {
        log::info("text editor: not started: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
    // The lookup returned a reference owned here, released on both outcomes.
    g_object_unref(app);
    return started;
}

}  // namespace dovra
