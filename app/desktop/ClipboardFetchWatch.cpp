/*
 * Counts per process how often the clipboard's contents are requested from this program, by
 * looking at selection requests before Qt handles them. The constructor interns the atoms and then
 * installs the filter, which matches each event, asks the server for the requestor's process,
 * raises that process's count and schedules the callback. Without an X11 connection or an
 * application object no filter is installed and the counts stay empty.
 */
#include "desktop/ClipboardFetchWatch.hpp"

#include "desktop/X11Display.hpp"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QTimer>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Waits for the server's answer; the 0 (only_if_exists) has it create a name it does not know yet.
xcb_atom_t intern(xcb_connection_t* connection, const std::string& name) {
    auto cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The process of the client that made `window`; 0 when the server cannot tell.
int processOfWindow(xcb_connection_t* connection, xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto cookie = xcb_res_query_client_ids(connection, 1, &spec);
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(connection, cookie, nullptr);
    if (reply == nullptr) return 0;
    int pid = 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            pid = static_cast<int>(*xcb_res_client_id_value_value(it.data));
            break;
        }
    }
    std::free(reply);
    return pid;
}

}  // namespace

struct ClipboardFetchWatch::Filter final : QAbstractNativeEventFilter {
    xcb_connection_t* connection = nullptr;
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> notData;
    std::map<int, std::uint64_t> fetches;
    std::function<void()> callback;
    // Receiver of the queued timers: it is destroyed with the filter, which cancels them before
    // their `this` can dangle.
    QObject context;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (connection == nullptr || eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by a client: 0x9e & 0x7f gives 0x1e, which is
        // XCB_SELECTION_REQUEST (30).
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        if (request->selection != clipboard) return false;
        // A paste that asks for TARGETS and then for the text counts once, for the text.
        for (xcb_atom_t atom : notData) {
            if (request->target == atom) return false;
        }
        // Costs a round trip to the server; requestors it cannot identify are gathered under key
        // 0.
        ++fetches[processOfWindow(connection, request->requestor)];
        if (callback) {
            // After QClipboard has answered the request this event belongs to.
            QTimer::singleShot(0, &context, [this] {
                if (callback) callback();
            });
        }
        // False even for a counted request, so Qt still gets the event and can answer it.
        return false;
    }
};

ClipboardFetchWatch::ClipboardFetchWatch() : filter_(std::make_unique<Filter>()) {
    filter_->connection = x11Connection();
    if (filter_->connection == nullptr || QCoreApplication::instance() == nullptr) {
        // The null connection also tells the destructor that no filter was installed.
        filter_->connection = nullptr;
        return;
    }
    filter_->clipboard = intern(filter_->connection, "CLIPBOARD");
    for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS"}) {
        filter_->notData.push_back(intern(filter_->connection, name));
    }
    QCoreApplication::instance()->installNativeEventFilter(filter_.get());
}

ClipboardFetchWatch::~ClipboardFetchWatch() {
    if (filter_->connection != nullptr && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
    }
}

// Unidentified fetches count towards whichever process is asked about: with 2 under key 0 and 1
// under 42, the result is 3 for 42 and 2 for 0.
std::uint64_t ClipboardFetchWatch::fetchesBy(int processID) const {
    std::uint64_t count = 0;
    if (const auto it = filter_->fetches.find(processID); it != filter_->fetches.end())
        count += it->second;
    if (processID != 0) {
        if (const auto it = filter_->fetches.find(0); it != filter_->fetches.end())
            count += it->second;
    }
    return count;
}

void ClipboardFetchWatch::onFetch(std::function<void()> callback) {
    filter_->callback = std::move(callback);
}

}  // namespace dovra
