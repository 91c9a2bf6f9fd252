#include "platform/MoonshineBackend.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <sherpa-onnx/c-api/c-api.h>

#include "foundation/IdleRelease.hpp"
#include "foundation/Log.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Text.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/LateLibrary.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/ProgramFiles.hpp"
#include "platform/QuietTime.hpp"
#include "platform/RecognizedText.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

// The recogniser's library, and onnxruntime under it, opened when a model is first wanted (most
// runs never recognise on the device, and loading them cost every start) and closed when the
// last model is let go.
constinit LateLibrary sherpa{"libsherpa-onnx-c-api.so"};
#define DOVRA_SHERPA_CALL(name) \
    constinit LateFunction<decltype(::name)> name { sherpa, #name }
DOVRA_SHERPA_CALL(SherpaOnnxAcceptWaveformOffline);
DOVRA_SHERPA_CALL(SherpaOnnxCreateOfflineRecognizer);
DOVRA_SHERPA_CALL(SherpaOnnxCreateOfflineStream);
DOVRA_SHERPA_CALL(SherpaOnnxCreateVoiceActivityDetector);
DOVRA_SHERPA_CALL(SherpaOnnxDecodeOfflineStream);
DOVRA_SHERPA_CALL(SherpaOnnxDestroyOfflineRecognizer);
DOVRA_SHERPA_CALL(SherpaOnnxDestroyOfflineRecognizerResult);
DOVRA_SHERPA_CALL(SherpaOnnxDestroyOfflineStream);
DOVRA_SHERPA_CALL(SherpaOnnxDestroySpeechSegment);
DOVRA_SHERPA_CALL(SherpaOnnxDestroyVoiceActivityDetector);
DOVRA_SHERPA_CALL(SherpaOnnxGetOfflineStreamResult);
DOVRA_SHERPA_CALL(SherpaOnnxGetVersionStr);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorAcceptWaveform);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorDetected);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorEmpty);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorFlush);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorFront);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorPop);
DOVRA_SHERPA_CALL(SherpaOnnxVoiceActivityDetectorReset);
#undef DOVRA_SHERPA_CALL

constexpr int kSampleRate = 16000;
// Decoding threads: a second one bought nothing measurable on these segments (onnxruntime's
// waiting threads spin, so it cost CPU while recording).
constexpr int kDecodeThreads = 1;
// Silero's window at 16 kHz.
constexpr int kVadWindow = 512;
// Voice detectors kept for the next takes; takes come one at a time, and one that overlaps
// another makes its own.
constexpr std::size_t kKeptDetectors = 1;

const char* const kFiles[] = {"model/encoder_model.onnx", "model/decoder_model_merged.onnx",
                              "model/tokens.txt", "model/silero_vad.onnx"};

// Every file the manifest lists is there with its size, and the model files are among them.
bool completeLayout(const fs::path& root) {
    std::ifstream manifest(root / "MANIFEST");
    if (!manifest) return false;
    std::vector<std::string> listed;
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string sum, path;
        std::uintmax_t size = 0;
        if (!(fields >> sum >> size >> path)) return false;
        std::error_code error;
        if (fs::file_size(root / path, error) != size || error) return false;
        listed.push_back(path);
    }
    return std::all_of(std::begin(kFiles), std::end(kFiles), [&](const char* file) {
        return std::find(listed.begin(), listed.end(), file) != listed.end();
    });
}

fs::path besideProgram(const fs::path& self) {
    return self.empty() ? fs::path() : self.parent_path() / "moonshine";
}

struct RecognizerDeleter {
    void operator()(const SherpaOnnxOfflineRecognizer* recognizer) const {
        SherpaOnnxDestroyOfflineRecognizer(recognizer);
    }
};
using Recognizer = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter>;

struct DetectorDeleter {
    void operator()(const SherpaOnnxVoiceActivityDetector* detector) const {
        SherpaOnnxDestroyVoiceActivityDetector(detector);
    }
};
using Detector = std::unique_ptr<const SherpaOnnxVoiceActivityDetector, DetectorDeleter>;

// The C structures of this build are the library's own only at the pinned version.
bool libraryMatches() {
    std::string version;
    try {
        version = SherpaOnnxGetVersionStr();
    } catch (const std::exception& error) {
        log::error("recogniser: {}; run scripts/install-deps", error.what());
        return false;
    }
    if (version == MoonshineBackend::kLibraryVersion) return true;
    log::error(
        "recogniser: sherpa-onnx reports version {}, this build needs {}; run "
        "scripts/install-deps",
        version, MoonshineBackend::kLibraryVersion);
    return false;
}

Recognizer loadRecognizer(const fs::path& root) {
    const std::string encoder = root / "model/encoder_model.onnx";
    const std::string decoder = root / "model/decoder_model_merged.onnx";
    const std::string tokens = root / "model/tokens.txt";
    SherpaOnnxOfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = kSampleRate;
    config.feat_config.feature_dim = 80;
    config.model_config.moonshine.encoder = encoder.c_str();
    config.model_config.moonshine.merged_decoder = decoder.c_str();
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = kDecodeThreads;
    config.model_config.provider = "cpu";
    config.decoding_method = "greedy_search";
    Recognizer recognizer(SherpaOnnxCreateOfflineRecognizer(&config));
    if (!recognizer) log::error("recogniser: the model could not be loaded");
    return recognizer;
}

Detector makeDetector(const fs::path& root, double maxSpeechSeconds) {
    const std::string model = root / "model/silero_vad.onnx";
    SherpaOnnxVadModelConfig config;
    std::memset(&config, 0, sizeof config);
    config.silero_vad.model = model.c_str();
    config.silero_vad.threshold = 0.5F;
    config.silero_vad.min_silence_duration = 0.5F;
    config.silero_vad.min_speech_duration = 0.25F;
    config.silero_vad.window_size = kVadWindow;
    config.silero_vad.max_speech_duration = static_cast<float>(maxSpeechSeconds);
    config.sample_rate = kSampleRate;
    config.num_threads = 1;
    config.provider = "cpu";
    // The detector keeps closed segments until they are taken; the worker takes them at once.
    return Detector(SherpaOnnxCreateVoiceActivityDetector(&config, 30.0F));
}

double defaultMaxSpeech() {
    const MoonshineBackend::Tuning tuning;
    return tuning.maxSegmentSeconds - tuning.preRollSeconds;
}

// The model, loaded on a thread of its own, and voice detectors for the takes.
class Engine {
public:
    // Returns at once; the model is loaded on the loader thread. `spare`, when given, is the
    // first take's voice detector.
    Engine(fs::path root, Detector spare) : root_(std::move(root)) {
        if (spare) idle_.emplace_back(defaultMaxSpeech(), std::move(spare));
        loader_ = std::thread([this] { load(); });
    }

    ~Engine() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (loader_.joinable()) loader_.join();
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Waits for the model; null when it cannot be loaded or `abandon` says so.
    template <typename Abandon>
    const SherpaOnnxOfflineRecognizer* recognizer(Abandon abandon) {
        std::unique_lock guard(lock_);
        // Wake up now and then to look at `abandon`, which is not ours to be told about.
        while (!recognizer_ && !broken_ && !stopping_ && !abandon()) {
            changed_.wait_for(guard, std::chrono::milliseconds(20));
        }
        return abandon() ? nullptr : recognizer_.get();
    }

    // Waits until loading has ended, one way or the other.
    void waitForLoad() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return recognizer_ || broken_ || stopping_; });
    }

    Detector takeDetector(double maxSpeechSeconds) {
        {
            std::lock_guard guard(lock_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->first == maxSpeechSeconds) {
                    Detector detector = std::move(it->second);
                    idle_.erase(it);
                    return detector;
                }
            }
        }
        return makeDetector(root_, maxSpeechSeconds);
    }

    void giveBack(Detector detector, double maxSpeechSeconds) {
        SherpaOnnxVoiceActivityDetectorReset(detector.get());
        std::lock_guard guard(lock_);
        if (idle_.size() < kKeptDetectors)
            idle_.emplace_back(maxSpeechSeconds, std::move(detector));
    }

private:
    void load() {
        Recognizer recognizer = loadRecognizer(root_);
        std::lock_guard guard(lock_);
        if (recognizer) {
            recognizer_ = std::move(recognizer);
        } else {
            broken_ = true;
        }
        changed_.notify_all();
    }

    const fs::path root_;
    std::mutex lock_;
    std::condition_variable changed_;
    Recognizer recognizer_;
    std::vector<std::pair<double, Detector>> idle_;
    bool broken_ = false;
    bool stopping_ = false;
    std::thread loader_;
};

// The recognition libraries' own pages (code and read-only data) that a model's use brought in
// are handed back with the model: they are read in again, from the page cache or the disk, by
// the next load. Pages another process also maps stay, and so does anything written.
void dropLibraryPages() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        if (!(fields >> range >> permissions >> offset >> device >> inode >> path)) continue;
        const std::string name = fs::path(path).filename();
        if (permissions.find('w') != std::string::npos ||
            (!name.starts_with("libonnxruntime.so") &&
             !name.starts_with("libsherpa-onnx-c-api.so"))) {
            continue;
        }
        const auto dash = range.find('-');
        const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Advice only: a kernel without it leaves the pages where they are.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
    }
}

// The takes' calls into the library. onnxruntime tears its own state down at exit, after the hook
// registered when it was set up; a decode still running then failed inside the library and the
// next call threw out of the take's thread. The hook closes the library to new calls and waits
// for those under way, so such a take ends first, failed.
class LibraryCalls {
public:
    // Holds the library open for a run of calls; false once it is closed.
    class Entry {
    public:
        explicit Entry(LibraryCalls& calls) : calls_(calls), open_(calls.enter()) {}
        ~Entry() {
            if (open_) calls_.leave();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return open_; }

    private:
        LibraryCalls& calls_;
        bool open_;
    };

    void close() {
        std::unique_lock guard(lock_);
        closed_ = true;
        left_.wait(guard, [this] { return inside_ == 0; });
    }

    // A detector that can no longer be destroyed through the closed library stays to the end.
    void keepToTheEnd(Detector detector) {
        std::lock_guard guard(lock_);
        stranded_.push_back(std::move(detector));
    }

private:
    bool enter() {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        ++inside_;
        return true;
    }
    void leave() {
        {
            std::lock_guard guard(lock_);
            --inside_;
        }
        left_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable left_;
    int inside_ = 0;
    bool closed_ = false;
    std::vector<Detector> stranded_;
};
LibraryCalls& libraryCalls() {
    static auto* shared = new LibraryCalls;  // never destroyed, as retirer()
    return *shared;
}

// What onnxruntime needs set up before a model is made, and the engines alive on it: when the
// last one is destroyed, the libraries are closed, and with them onnxruntime's process-wide
// state (its kernel and type registries, some 7 MB, and the pages of its code).
struct Runtime {
    std::mutex lock;
    bool ready = false;
    int engines = 0;
};
Runtime& runtime() {
    static auto* shared = new Runtime;  // never destroyed, as retirer() below
    return *shared;
}

// settle() at exit, registered after each load's static constructors so that it runs before
// their destructors: a decode, a load or a release in flight at exit ends first. It is registered
// under a token of ours and taken back at the close: a plain atexit entry would stay behind the
// closed libraries' own exit entries, which the C library then never reuses (some 30 KB more
// for each load).
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* owner);
extern "C" void __cxa_finalize(void* owner);
char exitToken;
thread_local bool withdrawing = false;
void settleAtExit(void*) {
    if (withdrawing) return;
    libraryCalls().close();
    MoonshineBackend::settle();
}

// Closes the recogniser's libraries once no engine is left; answers whether they are gone.
// Nothing of theirs runs then: every call into them is made by an engine (while it lives) or
// under the runtime's lock.
bool closeRuntimeIfUnused() {
    Runtime& shared = runtime();
    std::lock_guard guard(shared.lock);
    if (--shared.engines > 0) return false;
    shared.ready = false;
    withdrawing = true;
    __cxa_finalize(&exitToken);
    withdrawing = false;
    return sherpa.close();
}

// Engines let go are destroyed here, off the thread that let go (a timer's or the main one):
// one still loading waits for its load, and the model's memory is handed back to the system.
struct Retirer {
    std::mutex lock;
    std::thread thread;

    void retire(Engine* engine) {
        std::lock_guard guard(lock);
        if (thread.joinable()) thread.join();
        thread = std::thread([engine] {
            delete engine;
            const bool closed = closeRuntimeIfUnused();
            // onnxruntime's freed arenas would otherwise stay in the allocator's heap.
            malloc_trim(0);
            // Libraries something else still holds keep their mapping; their pages go.
            if (!closed) dropLibraryPages();
        });
    }

    void settle() {
        std::lock_guard guard(lock);
        if (thread.joinable()) thread.join();
    }
};

// Never destroyed: onnxruntime's own state is torn down at exit in an order this program does
// not control, so an engine still kept then is left to the end of the process, not destroyed
// after that state. A load in flight is waited for by settle().
Retirer& retirer() {
    static auto* shared = new Retirer;
    return *shared;
}

// The thread warmUp asks for the model on, so its caller never waits; joined by the next
// warmUp or settle().
struct Warmer {
    std::mutex lock;
    std::thread thread;
};
Warmer& warmer() {
    static auto* shared = new Warmer;  // never destroyed, as retirer()
    return *shared;
}

// Blocks this large or larger get pages of their own, unmapped when freed. glibc raises that
// size after freeing such a block, and the model's buffers (up to 20 MB each) would then come
// from the heap and stay there, scattered, after the model is let go: 0–16 MB more resident
// after a release, varying from load to load. Its own default, held; recognition is no slower.
constexpr int kOwnPagesFrom = 128 * 1024;

// Sets onnxruntime up when it is not, by making the first take's voice detector, and counts
// one more engine on it; false when the library cannot be used (then it is closed again).
bool runtimeReady(const fs::path& root, Detector& first) {
    Runtime& shared = runtime();
    std::lock_guard guard(shared.lock);
    if (!shared.ready) {
        // On a thread of its own that ends here: what onnxruntime keeps per thread (its
        // thread-local objects) would otherwise hold the library in place after a close.
        std::thread([&] {
            if (!libraryMatches()) return;
            mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
            // onnxruntime describes the processor once per load, in the first detector's set-up,
            // and keeps that to the end.
            LibraryStateScope own;
            first = makeDetector(root, defaultMaxSpeech());
        }).join();
        if (!first) {
            sherpa.close();
            return false;
        }
        __cxa_atexit(settleAtExit, nullptr, &exitToken);
        shared.ready = true;
    }
    ++shared.engines;
    return true;
}

IdleRelease<Engine>& keeper() {
    static auto* shared = new IdleRelease<Engine>(
        []() -> std::shared_ptr<Engine> {
            auto root = MoonshineBackend::modelRoot();
            if (!root) return nullptr;
            Detector first;
            if (!runtimeReady(*root, first)) {
                log::error("recogniser: the voice detector could not be loaded");
                return nullptr;
            }
            return std::shared_ptr<Engine>(new Engine(*root, std::move(first)),
                                           [](Engine* engine) { retirer().retire(engine); });
        },
        SystemClock::shared(), quietTime());
    return *shared;
}

std::string decode(const SherpaOnnxOfflineRecognizer* recognizer, const float* samples,
                   std::size_t count) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
    if (stream == nullptr) return {};
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples, static_cast<int32_t>(count));
    SherpaOnnxDecodeOfflineStream(recognizer, stream);
    const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
    std::string text = result != nullptr && result->text != nullptr ? result->text : "";
    SherpaOnnxDestroyOfflineRecognizerResult(result);
    SherpaOnnxDestroyOfflineStream(stream);
    return trimWhitespacesAndNewlines(text);
}

std::size_t samplesOf(double seconds) { return static_cast<std::size_t>(seconds * kSampleRate); }

}  // namespace

struct MoonshineBackend::Session : RecognitionQueue {
    // Kept loaded while the take goes on, however long the quiet time.
    std::shared_ptr<Engine> engine;
    Tuning tuning;
    std::vector<double> segments;

    void run();
    // False when the library was closed (the process is ending) before the take was heard.
    bool listen(const SherpaOnnxOfflineRecognizer* recognizer,
                const SherpaOnnxVoiceActivityDetector* detector);
};

bool MoonshineBackend::Session::listen(const SherpaOnnxOfflineRecognizer* recognizer,
                                       const SherpaOnnxVoiceActivityDetector* detector) {
    // The take's audio from sample `heardFrom` on: enough to give a segment its pre-roll.
    std::vector<float> heard;
    std::size_t heardFrom = 0;
    std::size_t total = 0;                // samples fed so far
    std::size_t closedUpTo = 0;           // where the last final segment ended
    std::optional<std::size_t> openFrom;  // where the open segment's partial decodes start
    std::size_t lastPartialAt = 0;
    const std::size_t preRoll = samplesOf(tuning.preRollSeconds);

    auto slice = [&](std::size_t from, std::size_t to) {
        from = std::clamp(from, heardFrom, heardFrom + heard.size());
        to = std::clamp(to, from, heardFrom + heard.size());
        return std::pair(heard.data() + (from - heardFrom), to - from);
    };
    auto addFinal = [&](std::size_t from, std::size_t to) {
        auto [samples, count] = slice(from, to);
        if (count == 0) return;
        std::string text = decode(recognizer, samples, count);
        {
            std::lock_guard guard(lock);
            segments.push_back(static_cast<double>(count) / kSampleRate);
        }
        if (!text.empty()) {
            result.addFinal(text);
        } else {
            result.setLatest({});
        }
    };
    auto closeSegments = [&] {
        while (SherpaOnnxVoiceActivityDetectorEmpty(detector) == 0) {
            const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(detector);
            const auto start = static_cast<std::size_t>(segment->start);
            const std::size_t end = start + static_cast<std::size_t>(segment->n);
            SherpaOnnxDestroySpeechSegment(segment);
            SherpaOnnxVoiceActivityDetectorPop(detector);
            // The pre-roll never reaches back into the previous segment, and a segment this
            // side already cut short goes on from the cut, so nothing is heard twice.
            if (end > closedUpTo) {
                addFinal(std::max(start > preRoll ? start - preRoll : 0, closedUpTo), end);
                closedUpTo = end;
            }
            openFrom.reset();
        }
        // Keep only what a later segment could still need.
        const std::size_t keepFrom =
            std::min(closedUpTo, total > samplesOf(tuning.maxSegmentSeconds) + preRoll
                                     ? total - samplesOf(tuning.maxSegmentSeconds) - preRoll
                                     : 0);
        if (keepFrom > heardFrom + kSampleRate) {
            heard.erase(heard.begin(),
                        heard.begin() + static_cast<std::ptrdiff_t>(keepFrom - heardFrom));
            heardFrom = keepFrom;
        }
    };
    // The detector's own limit on a segment is soft (it waits for a likelier pause), so a
    // segment that reaches the longest allowed is cut here, at its quietest tenth of a second
    // in the second half, and goes on from there.
    auto cutLongSegment = [&] {
        const std::size_t longest = samplesOf(tuning.maxSegmentSeconds);
        if (!openFrom || total - *openFrom < longest) return;
        const std::size_t window = samplesOf(0.1);
        std::size_t cut = total;
        double quietest = -1;
        for (std::size_t at = *openFrom + longest / 2; at + window <= total; at += window / 2) {
            auto [samples, count] = slice(at, at + window);
            double energy = 0;
            for (std::size_t i = 0; i < count; ++i) energy += samples[i] * samples[i];
            if (quietest < 0 || energy < quietest) {
                quietest = energy;
                cut = at + window / 2;
            }
        }
        addFinal(*openFrom, cut);
        closedUpTo = cut;
        openFrom = cut;
        lastPartialAt = total;
    };

    for (;;) {
        std::vector<std::int16_t> piece;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return cancelled || ended || !queue.empty(); });
            if (cancelled) return true;
            if (queue.empty()) break;  // ended and drained
            piece = std::move(queue.front());
            queue.pop_front();
        }
        const LibraryCalls::Entry open(libraryCalls());
        if (!open) return false;
        std::vector<float> samples(piece.size());
        std::transform(piece.begin(), piece.end(), samples.begin(),
                       [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
        heard.insert(heard.end(), samples.begin(), samples.end());
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector, samples.data(),
                                                      static_cast<int32_t>(samples.size()));
        total += samples.size();
        closeSegments();
        if (SherpaOnnxVoiceActivityDetectorDetected(detector) == 0) continue;

        if (!openFrom) {
            // The detector says so only after a quarter second of speech; reach back past that.
            const std::size_t back = samplesOf(0.25) + 2 * kVadWindow + preRoll;
            openFrom = std::max(total > back ? total - back : 0, closedUpTo);
            lastPartialAt = total;
        }
        cutLongSegment();
        if (tuning.partialInterval <= 0) continue;
        const std::size_t length = total - *openFrom;
        const std::size_t interval = std::max(samplesOf(tuning.partialInterval), length / 4);
        if (total - lastPartialAt >= interval) {
            auto [from, count] = slice(*openFrom, total);
            result.setLatest(decode(recognizer, from, count));
            lastPartialAt = total;
        }
    }
    const LibraryCalls::Entry open(libraryCalls());
    if (!open) return false;
    SherpaOnnxVoiceActivityDetectorFlush(detector);
    closeSegments();
    return true;
}

void MoonshineBackend::Session::run() {
    const SherpaOnnxOfflineRecognizer* recognizer = engine->recognizer([this] {
        std::lock_guard guard(lock);
        return cancelled;
    });
    bool cancelledNow = false;
    {
        std::lock_guard guard(lock);
        cancelledNow = cancelled;
    }
    if (cancelledNow) return;
    if (recognizer == nullptr) {
        result.markFailed();
        return;
    }
    const double maxSpeech = tuning.maxSegmentSeconds - tuning.preRollSeconds;
    Detector detector;
    {
        const LibraryCalls::Entry open(libraryCalls());
        if (!open) {
            result.markFailed();
            return;
        }
        detector = engine->takeDetector(maxSpeech);
    }
    if (!detector) {
        log::error("recogniser: the voice detector could not be loaded");
        result.markFailed();
        return;
    }
    const bool heard = listen(recognizer, detector.get());
    {
        const LibraryCalls::Entry open(libraryCalls());
        if (open) {
            engine->giveBack(std::move(detector), maxSpeech);
        } else {
            libraryCalls().keepToTheEnd(std::move(detector));
        }
    }
    {
        std::lock_guard guard(lock);
        cancelledNow = cancelled;
        queue.clear();
    }
    if (!heard) {
        result.markFailed();
    } else if (!cancelledNow) {
        result.markDone();
    }
}

std::optional<fs::path> MoonshineBackend::modelRoot() {
    std::vector<fs::path> candidates;
    const fs::path self = ProgramFiles::executable();
    // An installed program's own models come first: a variable or a build's folder left on the
    // machine must not replace them.
    if (fs::path installed = ProgramFiles::privateLibraries(self); !installed.empty()) {
        candidates.push_back(installed / "moonshine");
    }
    if (fs::path beside = besideProgram(self); !beside.empty()) candidates.push_back(beside);
    if (const char* chosen = std::getenv("DOVRA_MOONSHINE_DIR"); chosen != nullptr && *chosen) {
        candidates.emplace_back(chosen);
    }
#ifdef DOVRA_MOONSHINE_DIR
    candidates.emplace_back(DOVRA_MOONSHINE_DIR);
#endif
    for (const fs::path& candidate : candidates) {
        if (completeLayout(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> MoonshineBackend::installedLanguages() {
    if (modelRoot()) return {"en-US"};
    return {};
}

std::vector<std::string> MoonshineBackend::knownLanguages() { return {"en-US"}; }

void MoonshineBackend::warmUp() {
    // A want sets onnxruntime up on the thread that asks, which must not be the caller: even
    // past a set-up, since a release may close the libraries between a look and the keep.
    Warmer& starter = warmer();
    std::lock_guard guard(starter.lock);
    if (starter.thread.joinable()) starter.thread.join();
    starter.thread = std::thread([] { keeper().keep(); });
}

void MoonshineBackend::keepLoaded() {
    // Held to the end of the process, never let go (see retirer()).
    static auto* held = new std::shared_ptr<Engine>(keeper().use());
    (void)held;
}

void MoonshineBackend::release() { keeper().release(); }

bool MoonshineBackend::loaded() { return keeper().current() != nullptr; }

void MoonshineBackend::settle() {
    {
        Warmer& starter = warmer();
        std::lock_guard guard(starter.lock);
        if (starter.thread.joinable()) starter.thread.join();
    }
    if (auto current = keeper().current()) current->waitForLoad();
    retirer().settle();
}

std::shared_ptr<MoonshineBackend> MoonshineBackend::make(const std::string& language,
                                                         std::shared_ptr<const Clock> clock) {
    return make(language, Tuning(), std::move(clock));
}

std::shared_ptr<MoonshineBackend> MoonshineBackend::make(const std::string& language, Tuning tuning,
                                                         std::shared_ptr<const Clock> clock) {
    if (language != "en-US") return nullptr;
    std::shared_ptr<Engine> shared = keeper().use();
    if (!shared) return nullptr;
    auto session = std::make_shared<Session>();
    session->engine = std::move(shared);
    session->tuning = tuning;
    if (!clock) clock = SystemClock::shared();
    return std::shared_ptr<MoonshineBackend>(
        new MoonshineBackend(std::move(session), std::move(clock)));
}

MoonshineBackend::MoonshineBackend(std::shared_ptr<Session> session,
                                   std::shared_ptr<const Clock> clock)
    : session_(std::move(session)), feed_(session_, std::move(clock)) {
    worker_ = std::thread([session = session_] {
        // Whatever the library throws ends this take as failed, never the process.
        try {
            session->run();
        } catch (...) {
            log::error("recogniser: the take failed: {}", log::currentFailure());
            session->result.markFailed();
        }
    });
}

MoonshineBackend::~MoonshineBackend() {
    feed_.close();
    worker_.join();
}

void MoonshineBackend::append(const PcmBuffer& buffer) { feed_.append(buffer); }

std::optional<std::string> MoonshineBackend::finish(double timeLimitSeconds) {
    return feed_.finish(timeLimitSeconds);
}

void MoonshineBackend::cancel() { feed_.cancel(); }

bool MoonshineBackend::failed() const { return feed_.failed(); }

bool MoonshineBackend::gaveUp() const { return feed_.gaveUp(); }

std::optional<std::string> MoonshineBackend::heardSoFar() const { return feed_.heardSoFar(); }

std::vector<double> MoonshineBackend::segmentSeconds() const {
    std::lock_guard guard(session_->lock);
    return session_->segments;
}

}  // namespace dovra
