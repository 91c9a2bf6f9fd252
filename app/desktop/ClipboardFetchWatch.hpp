#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace dovra {

// Watches the X11 requests for the clipboard while this program owns it, beside QClipboard,
// which serves them: every request for data (not for the list of targets or the like) counts
// as a fetch by the requester's process, found through X-Resource (0 when unknown). The
// restore after a paste waits for the target's fetch, not for a clipboard manager's.
class ClipboardFetchWatch {
public:
    // Installs itself on the application; inert when the session is not X11.
    ClipboardFetchWatch();
    ~ClipboardFetchWatch();
    ClipboardFetchWatch(const ClipboardFetchWatch&) = delete;
    ClipboardFetchWatch& operator=(const ClipboardFetchWatch&) = delete;

    // Fetches so far by `processID`, counting requesters whose process is unknown too.
    std::uint64_t fetchesBy(int processID) const;
    // Called on the main thread after each fetch.
    void onFetch(std::function<void()> callback);

private:
    struct Filter;
    std::unique_ptr<Filter> filter_;
};

}  // namespace dovra
