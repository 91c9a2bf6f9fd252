#include "platform/URLSessionTransport.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "foundation/Ascii.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/URI.hpp"
#include "platform/APIError.hpp"

namespace dovra {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle handle pairs kept, each with its open connections; more are closed when returned.
constexpr std::size_t kMaxIdleHandles = 16;
// Requests with no usable timeout wait this long for a byte.
constexpr double kDefaultTimeoutSeconds = 60;
constexpr double kLongestTimeoutSeconds = 1e7;

void initializeCurl() {
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) {
        throw std::runtime_error("libcurl could not be initialised");
    }
}

[[noreturn]] void failNetwork() { throw APIError::local("network"); }

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::chrono::steady_clock::duration idleLimit(double timeoutSeconds) {
    double seconds = timeoutSeconds > 0 ? std::min(timeoutSeconds, kLongestTimeoutSeconds)
                                        : kDefaultTimeoutSeconds;
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// DNS answers and TLS sessions shared by every handle of the transport, one lock per kind of
// data as libcurl asks. Connections themselves are not shared this way: libcurl does not
// support a shared connection cache used by concurrent threads.
class SharedCaches {
public:
    SharedCaches() : share_(curl_share_init()) {
        if (share_ == nullptr) throw std::runtime_error("libcurl could not create a share");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~SharedCaches() { curl_share_cleanup(share_); }
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    CURLSH* handle() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedCaches*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedCaches*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    CURLSH* share_;
};

// One easy handle in its own multi handle: the multi keeps the connection cache between the
// requests that borrow the pair, and lets a request wait in curl_multi_poll, which a stop
// request interrupts with curl_multi_wakeup.
struct HandlePair {
    explicit HandlePair(CURLSH* share) : multi(curl_multi_init()), easy(curl_easy_init()) {
        if (multi == nullptr || easy == nullptr) {
            release();
            failNetwork();
        }
        // Kept across curl_easy_reset, which leaves the share attached.
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    }
    ~HandlePair() { release(); }
    HandlePair(const HandlePair&) = delete;
    HandlePair& operator=(const HandlePair&) = delete;

    void release() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }

    CURLM* multi;
    CURL* easy;
    std::string origin;  // of the last request, whose connection may still be open
};

class HandlePool {
public:
    explicit HandlePool(CURLSH* share) : share_(share) {}

    std::unique_ptr<HandlePair> acquire(const std::string& origin) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto same = std::find_if(idle_.rbegin(), idle_.rend(),
                                         [&](const auto& pair) { return pair->origin == origin; });
                auto chosen =
                    same != idle_.rend() ? std::prev(same.base()) : std::prev(idle_.end());
                auto pair = std::move(*chosen);
                idle_.erase(chosen);
                return pair;
            }
        }
        return std::make_unique<HandlePair>(share_);
    }

    void giveBack(std::unique_ptr<HandlePair> pair) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdleHandles) {
                idle_.push_back(std::move(pair));
                return;
            }
        }
        pair.reset();  // closes its connections outside the lock
    }

private:
    CURLSH* share_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<HandlePair>> idle_;
};

// A pair borrowed for one request, given back however the request ends.
class Borrowed {
public:
    Borrowed(HandlePool& pool, std::string origin) : pool_(pool) {
        pair_ = pool_.acquire(origin);
        pair_->origin = std::move(origin);
    }
    ~Borrowed() { pool_.giveBack(std::move(pair_)); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    HandlePair* operator->() const { return pair_.get(); }

private:
    HandlePool& pool_;
    std::unique_ptr<HandlePair> pair_;
};

// The easy handle in its multi for the time of one transfer; taking it out early aborts the
// transfer and closes its connection.
class Attached {
public:
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) failNetwork();
    }
    ~Attached() { curl_multi_remove_handle(multi_, easy_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void append(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) failNetwork();
    (void)list.release();
    list.reset(head);
}

bool carriesBody(const HTTPRequest& request) {
    return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
           request.method == "PATCH";
}

HeaderList requestHeaders(const HTTPRequest& request, const std::string& userAgent) {
    HeaderList list;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
            name.find_first_of(": \t") != std::string::npos) {
            failNetwork();
        }
        if (equalsIgnoringAsciiCase(name, "User-Agent")) continue;
        hasContentType = hasContentType || equalsIgnoringAsciiCase(name, "Content-Type");
        // "Name;" is libcurl's way to send a header with an empty value.
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    append(list, userAgent.empty() ? std::string("User-Agent;") : "User-Agent: " + userAgent);
    // No 100-continue round trip, and no form content type made up for a body without one.
    append(list, "Expect:");
    if (!hasContentType && carriesBody(request)) append(list, "Content-Type:");
    return list;
}

// Reports how much of the request body has gone out: the totals so far and to send, each time
// they change. Calls come from the transfer's own thread.
class UploadReporter {
public:
    explicit UploadReporter(HTTPStreamSink& sink) : sink(sink) {}
    UploadReporter() = delete;

    void didSendBodyData(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
        if (totalBytesSent <= 0 ||
            (totalBytesSent == lastSent_ && totalBytesExpectedToSend == lastExpected_)) {
            return;
        }
        lastSent_ = totalBytesSent;
        lastExpected_ = totalBytesExpectedToSend;
        sink.uploaded(totalBytesSent, totalBytesExpectedToSend);
    }

    HTTPStreamSink& sink;

private:
    std::int64_t lastSent_ = -1;
    std::int64_t lastExpected_ = -1;
};

// What one request gathers from libcurl's callbacks. Nothing may throw through libcurl, so a
// callback that fails keeps its exception here and makes libcurl abort the transfer.
class Transfer {
public:
    Transfer(CURL* easy, std::size_t maxAnswerBytes, std::optional<std::size_t> readAtMost,
             HTTPStreamSink* sink)
        : easy_(easy), maxAnswerBytes_(maxAnswerBytes), readAtMost_(readAtMost), sink_(sink) {
        if (sink_ != nullptr) reporter_.emplace(*sink_);
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        std::size_t length = size * count;
        transfer->lastActivity = SteadyClock::now();
        try {
            transfer->readHeaderLine(std::string_view(data, length));
            return length;
        } catch (...) {
            transfer->callbackError = std::current_exception();
            return 0;
        }
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        std::size_t length = size * count;
        transfer->lastActivity = SteadyClock::now();
        try {
            return transfer->readBody(std::string_view(data, length)) ? length : 0;
        } catch (...) {
            transfer->callbackError = std::current_exception();
            return 0;
        }
    }

    static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded) {
        auto* transfer = static_cast<Transfer*>(self);
        if (uploaded != transfer->uploaded_ || downloaded != transfer->downloaded_) {
            transfer->uploaded_ = uploaded;
            transfer->downloaded_ = downloaded;
            transfer->lastActivity = SteadyClock::now();
        }
        if (!transfer->reporter_) return 0;
        try {
            transfer->reporter_->didSendBodyData(uploaded, uploadTotal);
            return 0;
        } catch (...) {
            transfer->callbackError = std::current_exception();
            return 1;
        }
    }

    bool streaming() {
        decideMode();
        return mode_ == Mode::Stream;
    }

    // The stream's answer once the body has ended.
    HTTPResponse finishStream() { return sink_->finish(std::move(headers)); }

    SteadyClock::time_point lastActivity = SteadyClock::now();
    HTTPHeaders headers;
    bool headersComplete = false;  // the final answer's headers have all arrived
    Bytes body;
    bool tooLarge = false;
    bool stoppedEarly = false;     // the sink had its answer; the rest was not read
    bool cappedByRequest = false;  // the request's readAtMost was reached; the rest was not read
    std::exception_ptr callbackError;

private:
    enum class Mode { Undecided, Whole, Stream };

    void readHeaderLine(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // A new answer: an interim one (1xx) or the final one. Only the final one's
            // headers count.
            headers.clear();
            headersComplete = false;
            lastName_.clear();
            auto space = line.find(' ');
            interim_ = space != std::string_view::npos && space + 1 < line.size() &&
                       line[space + 1] == '1';
            return;
        }
        if (headersComplete) return;  // trailers of a chunked body
        if (line.empty()) {
            headersComplete = !interim_;
            if (headersComplete && sink_ != nullptr && mode_ == Mode::Undecided) {
                mode_ = sink_->begins(headers) ? Mode::Stream : Mode::Whole;
            }
            return;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !lastName_.empty()) {
            std::string& value = headers[lastName_];
            value += ' ';
            value += trimmedBlanks(line);
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return;
        lastName_ = asciiLowercased(trimmedBlanks(line.substr(0, colon)));
        headers[lastName_] = std::string(trimmedBlanks(line.substr(colon + 1)));
    }

    void decideMode() {
        if (decided_) return;
        decided_ = true;
        if (mode_ == Mode::Undecided) mode_ = Mode::Whole;
        if (mode_ == Mode::Whole) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0) {
                body.reserve(std::min({static_cast<std::size_t>(length), maxAnswerBytes_,
                                       readAtMost_.value_or(maxAnswerBytes_)}));
            }
        }
    }

    // False stops the transfer.
    bool readBody(std::string_view data) {
        decideMode();
        if (mode_ == Mode::Whole) {
            if (readAtMost_ && data.size() > *readAtMost_ - body.size()) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
                body.insert(body.end(), bytes, bytes + (*readAtMost_ - body.size()));
                cappedByRequest = true;
                return false;
            }
            if (data.size() > maxAnswerBytes_ - body.size()) {
                tooLarge = true;
                return false;
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
            body.insert(body.end(), bytes, bytes + data.size());
            return true;
        }
        if (!sink_->consume(data)) {
            stoppedEarly = true;
            return false;
        }
        return true;
    }

    CURL* easy_;
    std::size_t maxAnswerBytes_;
    std::optional<std::size_t> readAtMost_;
    HTTPStreamSink* sink_;
    std::optional<UploadReporter> reporter_;
    Mode mode_ = Mode::Undecided;
    bool decided_ = false;
    std::string lastName_;
    bool interim_ = false;
    curl_off_t uploaded_ = 0;
    curl_off_t downloaded_ = 0;
};

// The options of one request on a freshly reset handle; false when libcurl refuses one.
bool configure(CURL* easy, const HTTPRequest& request, curl_slist* headers, Transfer& transfer) {
    static const char kEmptyBody[] = "";
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Never on: it would print the bearer tokens.
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);

    const std::string& method = request.method;
    if (method.empty() || hasLineBreakOrNul(method) || method.find(' ') != std::string::npos) {
        return false;
    }
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (carriesBody(request)) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS,
            request.body.empty() ? kEmptyBody : reinterpret_cast<const char*>(request.body.data()));
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return ok;
}

}  // namespace

struct URLSessionTransport::Impl {
    Impl(std::string agent, std::size_t limit)
        : userAgent(std::move(agent)), maxAnswerBytes(limit), pool(caches.handle()) {}

    HTTPResponse perform(const HTTPRequest& request, HTTPStreamSink* sink,
                         const std::stop_token& stop);

    std::string userAgent;
    std::size_t maxAnswerBytes;
    SharedCaches caches;
    HandlePool pool;  // after the caches: its handles use them
};

namespace {

// Where a request went, for the log: scheme, host, port and path only. A query or user
// information may carry what the log must not, and text that is no address is not repeated.
std::string placeForLog(const std::string& url) {
    const auto parts = uri::parse(url);
    if (!parts || !parts->hasAuthority) return "(not an address)";
    std::string place = parts->scheme + "://" + parts->host;
    if (parts->port) place += ":" + std::to_string(*parts->port);
    return place + std::string(parts->path);
}

// Whether the transfer just failed went over a connection kept from an earlier request, heard
// nothing back and had not sent its whole body: a server closes a kept connection once it has
// been idle for the server's own time limit, and a request cut off by that close never reached
// anything that could act on it.
bool cutByTheCloseOfAKeptConnection(CURL* easy, CURLcode outcome, std::size_t bodySize) {
    if (outcome != CURLE_SEND_ERROR && outcome != CURLE_RECV_ERROR) return false;
    long connects = -1;
    long headerBytes = -1;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    return connects == 0 && headerBytes == 0 && bodySize > 0 &&
           static_cast<std::size_t>(sent) < bodySize;
}

}  // namespace

HTTPResponse URLSessionTransport::Impl::perform(const HTTPRequest& request, HTTPStreamSink* sink,
                                                const std::stop_token& stop) {
    checkCancelled(stop);
    HeaderList headerList = requestHeaders(request, userAgent);
    Borrowed pair(pool, uri::origin(request.url));
    CURL* easy = pair->easy;
    CURLM* multi = pair->multi;
    const auto idle = idleLimit(request.timeout);
    // libcurl's own words for a failure, for the log: the code alone rarely says enough.
    std::array<char, CURL_ERROR_SIZE> curlError{};
    std::optional<Transfer> transfer;
    bool failed = false;
    std::string why;
    for (bool firstTry = true;; firstTry = false) {
        curl_easy_reset(easy);
        transfer.emplace(easy, maxAnswerBytes, request.readAtMost, sink);
        if (!configure(easy, request, headerList.get(), *transfer)) failNetwork();
        if (!firstTry) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curlError.fill(0);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError.data());
        failed = false;
        CURLcode outcome = CURLE_OK;
        {
            Attached attached(multi, easy);
            // Destroyed before the pair goes back to the pool, so a late stop never wakes a
            // handle another request is using.
            std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
            transfer->lastActivity = SteadyClock::now();
            for (;;) {
                checkCancelled(stop);
                int running = 0;
                if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
                    failed = true;
                    why = curl_multi_strerror(code);
                    break;
                }
                if (running == 0) break;
                auto quiet = SteadyClock::now() - transfer->lastActivity;
                if (quiet >= idle) {
                    failed = true;
                    why = "nothing sent or received within the time limit";
                    break;
                }
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(idle - quiet).count();
                if (curl_multi_poll(multi, nullptr, 0,
                                    static_cast<int>(std::clamp<long long>(wait, 1, 1'000'000)),
                                    nullptr) != CURLM_OK) {
                    failed = true;
                    why = "waiting on the connection failed";
                    break;
                }
            }
            if (!failed) {
                int left = 0;
                bool found = false;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                        outcome = message->data.result;
                        found = true;
                    }
                }
                failed = !found || outcome != CURLE_OK;
                if (failed) {
                    why = curlError[0] != 0 ? curlError.data() : curl_easy_strerror(outcome);
                }
            }
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        // libcurl sends again by itself only when the request went out whole; a body cut off
        // by the close is sent again here, once, on a new connection.
        if (firstTry && failed && !transfer->callbackError &&
            cutByTheCloseOfAKeptConnection(easy, outcome, request.body.size())) {
            log::info(
                "network: {} {}: the kept connection was closed while sending ({}); "
                "sending again on a new one",
                request.method, placeForLog(request.url), why);
            continue;
        }
        break;
    }

    if (transfer->callbackError) std::rethrow_exception(transfer->callbackError);
    if (transfer->tooLarge) throw APIError::local("response_too_large");
    if (failed && !transfer->stoppedEarly && !transfer->cappedByRequest) {
        log::warn("network: {} {} failed: {}", request.method, placeForLog(request.url), why);
        failNetwork();
    }
    if (transfer->streaming()) return transfer->finishStream();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) failNetwork();
    return HTTPResponse{status, std::move(transfer->body), std::move(transfer->headers)};
}

URLSessionTransport::URLSessionTransport(std::string userAgent, std::size_t maxAnswerBytes) {
    initializeCurl();
    impl_ = std::make_unique<Impl>(std::move(userAgent), maxAnswerBytes);
}

URLSessionTransport::~URLSessionTransport() = default;

HTTPResponse URLSessionTransport::send(const HTTPRequest& request, std::stop_token stop) {
    return impl_->perform(request, nullptr, stop);
}

HTTPResponse URLSessionTransport::stream(const HTTPRequest& request, HTTPStreamSink& sink,
                                         std::stop_token stop) {
    return impl_->perform(request, &sink, stop);
}

const std::string& URLSessionTransport::userAgent() const { return impl_->userAgent; }

}  // namespace dovra
