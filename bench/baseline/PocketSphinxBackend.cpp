/*
 * Recognises speech with pocketsphinx on a worker thread per backend, using decoders borrowed from
 * a pool kept for each language. Making a backend finds or creates that pool, then starts the
 * worker, which waits for a decoder, decodes queued audio piece by piece and records partial and
 * final text in the shared session. Afterwards it hands the decoder back, unless decoding failed.
 * The pool loads on a thread of its own, so making a backend does not wait for a model. Lock order
 * is pool first, then session: the pool asks about cancelling while holding its lock, so a session
 * must not call the pool under its own.
 */
#include "bench/baseline/PocketSphinxBackend.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "foundation/Ascii.hpp"
#include "foundation/Log.hpp"
#include "foundation/SystemClock.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/RecognizedText.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

// Debian's model names, by the language they serve.
const std::map<std::string, std::string>& knownModels() {
    static const std::map<std::string, std::string> models = {{"en-US", "en-us"}};
    return models;
}

struct ModelFiles {
    fs::path acoustic, languageModel, dictionary;
};

// The name appears in both the folder and the files: "en-us" under a root gives en-us/en-us,
// en-us/en-us.lm.bin and en-us/cmudict-en-us.dict.
ModelFiles filesOf(const fs::path& root, const std::string& name) {
    const fs::path folder = root / name;
    return {folder / name, folder / (name + ".lm.bin"), folder / ("cmudict-" + name + ".dict")};
}

// The error_code overloads make a missing or unreadable path count as incomplete instead of
// throwing. The acoustic model is a folder, so its mdef file is looked for as well.
bool complete(const ModelFiles& files) {
    std::error_code error;
    return fs::is_directory(files.acoustic, error) &&
           fs::is_regular_file(files.acoustic / "mdef", error) &&
           fs::is_regular_file(files.languageModel, error) &&
           fs::is_regular_file(files.dictionary, error);
}

// "en-us" → "en-US".
std::string languageOf(const std::string& name) {
    std::string code = name;
    // Only what follows the first dash is uppercased; a name without a dash is returned as it is.
    if (auto dash = code.find('-'); dash != std::string::npos) {
        code = code.substr(0, dash + 1) + asciiUppercased(code.substr(dash + 1));
    }
    return code;
}

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// Null when the arguments are refused or the model cannot be loaded. The library's log stream is
// process-wide, so it is silenced once, before the first decoder is set up.
Decoder loadDecoder(const ModelFiles& files) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic.c_str(), "-lm",
                                   files.languageModel.c_str(), "-dict", files.dictionary.c_str(),
                                   "-logfn", "/dev/null", nullptr);
    if (config == nullptr) return nullptr;
    Decoder decoder(ps_init(config));
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    return decoder;
}

// Loaded decoders of one model, kept warm: one spare ahead of those asked for, loaded on a
// thread of the pool's own. Decoders that come back are kept (up to a few) for the next take.
class DecoderPool {
public:
    explicit DecoderPool(ModelFiles files) : files_(std::move(files)) {
        loader_ = std::thread([this] { load(); });
    }

    // The loader looks at stopping_ only between loads, so the join can last as long as one model
    // load.
    ~DecoderPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        loader_.join();
    }

    // Makes sure a spare is on its way.
    void warm() { changed_.notify_all(); }

    // Waits for a loaded decoder; null when the model cannot be loaded or `abandon` says so.
    template <typename Abandon>
    Decoder acquire(Abandon abandon) {
        std::unique_lock guard(lock_);
        // Counting this caller raises the loader's goal: with nothing idle and one waiting it goes
        // on to load, one for the caller and one spare.
        ++waiting_;
        changed_.notify_all();
        // Wake up now and then to look at `abandon`, which is not ours to be told about.
        while (idle_.empty() && !broken_ && !stopping_ && !abandon()) {
            changed_.wait_for(guard, std::chrono::milliseconds(20));
        }
        --waiting_;
        // A broken pool still hands out a decoder that is idle. An abandoned caller takes none,
        // leaving it to others.
        if (idle_.empty() || abandon()) {
            changed_.notify_all();
            return nullptr;
        }
        Decoder decoder = std::move(idle_.back());
        idle_.pop_back();
        // Taking one may drop the idle count below the goal, so the loader is woken to prepare the
        // next spare.
        changed_.notify_all();
        return decoder;
    }

    // A decoder beyond the kept number is freed with the parameter, after the lock is released, so
    // freeing it holds nobody up.
    void release(Decoder decoder) {
        {
            std::lock_guard guard(lock_);
            if (idle_.size() < kKeptIdle) {
                idle_.push_back(std::move(decoder));
            }
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kSpare = 1;
    static constexpr std::size_t kKeptIdle = 2;

    // Loader thread: sleeps until there are fewer idle decoders than callers waiting plus the
    // spare. With one idle and none waiting it rests; once that one is taken, 0 < 1 starts the
    // next load.
    void load() {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] {
                return stopping_ || (!broken_ && idle_.size() < waiting_ + kSpare);
            });
            if (stopping_) return;
            // Loading is slow, so it happens unlocked: acquire and release go on meanwhile, and
            // the conditions are looked at afresh on the next round.
            guard.unlock();
            Decoder decoder = loadDecoder(files_);
            guard.lock();
            if (decoder) {
                idle_.push_back(std::move(decoder));
            } else {
                broken_ = true;
            }
            changed_.notify_all();
        }
    }

    const ModelFiles files_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Decoder> idle_;
    std::size_t waiting_ = 0;
    // Set at the first failed load and never cleared, so the loader does not retry a model that
    // cannot be loaded and waiting callers get null instead of hanging.
    bool broken_ = false;
    bool stopping_ = false;
    std::thread loader_;
};

// A language outside the known table is tried under its lowercased code, such as "de-DE" as
// "de-de". Pools live until the process ends, so the plain pointer stays good for sessions. Null
// when the model's files are not all there; the empty entry stays in the map, and the next call
// checks the disk again.
DecoderPool* poolFor(const std::string& language) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<DecoderPool>> pools;
    auto known = knownModels().find(language);
    const std::string name =
        known != knownModels().end() ? known->second : asciiLowercased(language);
    const ModelFiles files = filesOf(PocketSphinxBackend::defaultModelRoot(), name);
    std::lock_guard guard(lock);
    auto& pool = pools[language];
    if (!pool) {
        if (!complete(files)) return nullptr;
        pool = std::make_unique<DecoderPool>(files);
    }
    return pool.get();
}

// Samples per piece handed to the decoder: 0.1 s, so partial results keep up with speech.
constexpr std::size_t kPieceSamples = 1600;

}  // namespace

struct PocketSphinxBackend::Session : RecognitionQueue {
    DecoderPool* pool = nullptr;

    void run();
    bool decode(ps_decoder_t* decoder);
};

// Runs one take on the decoder. True when the audio ended or the take was cancelled, false when
// the library reported an error, which tells run not to reuse the decoder.
bool PocketSphinxBackend::Session::decode(ps_decoder_t* decoder) {
    bool inUtterance = false;
    auto addHypothesis = [&](bool final) {
        const char* hypothesis = ps_get_hyp(decoder, nullptr);
        std::string text = hypothesis != nullptr ? hypothesis : "";
        // An empty final is dropped, while an empty partial still replaces the latest text.
        if (final) {
            if (!text.empty()) result.addFinal(text);
        } else {
            result.setLatest(text);
        }
    };
    if (ps_start_utt(decoder) < 0) return false;
    for (;;) {
        std::vector<std::int16_t> piece;
        {
            std::unique_lock guard(lock);
            // Cancelling is checked before the queue, so it discards audio still waiting; ending
            // lets the queue drain first. The lock covers only taking a piece, not decoding it.
            changed.wait(guard, [this] { return cancelled || ended || !queue.empty(); });
            if (cancelled) {
                ps_end_utt(decoder);
                return true;
            }
            if (queue.empty()) break;  // ended and drained
            piece = std::move(queue.front());
            queue.pop_front();
        }
        for (std::size_t at = 0; at < piece.size(); at += kPieceSamples) {
            // A buffer of 4000 samples goes in as 1600, 1600 and 800, with the speech state
            // checked after each.
            const std::size_t count = std::min(kPieceSamples, piece.size() - at);
            if (ps_process_raw(decoder, piece.data() + at, count, FALSE, FALSE) < 0) {
                ps_end_utt(decoder);
                return false;
            }
            const bool inSpeech = ps_get_in_speech(decoder) != 0;
            if (inSpeech) {
                inUtterance = true;
                addHypothesis(false);
            } else if (inUtterance) {
                // A pause after speech: that piece is final; listen for the next one.
                ps_end_utt(decoder);
                addHypothesis(true);
                inUtterance = false;
                if (ps_start_utt(decoder) < 0) return false;
            }
        }
    }
    // The audio may end in the middle of speech, so the last utterance is closed here and its text
    // added.
    ps_end_utt(decoder);
    addHypothesis(true);
    return true;
}

void PocketSphinxBackend::Session::run() {
    Decoder decoder = pool->acquire([this] {
        std::lock_guard guard(lock);
        return cancelled;
    });
    // Null means either a model that cannot be loaded or a take cancelled while waiting; both are
    // marked failed.
    if (!decoder) {
        result.markFailed();
        return;
    }
    const bool ok = decode(decoder.get());
    bool cancelledNow = false;
    {
        std::lock_guard guard(lock);
        cancelledNow = cancelled;
        // Audio left over after a cancel or a failure is dropped, as nothing will decode it.
        queue.clear();
    }
    if (!ok) {
        result.markFailed();
        return;  // a decoder that failed is not trusted again
    }
    // Called with the session lock released, and before the result is marked done, so a take
    // started on that signal can already find this decoder.
    pool->release(std::move(decoder));
    if (!cancelledNow) result.markDone();
}

fs::path PocketSphinxBackend::defaultModelRoot() { return "/usr/share/pocketsphinx/model"; }

// A root that is missing or unreadable yields an empty list. Sorting is needed because directory
// order is unspecified.
std::vector<std::string> PocketSphinxBackend::installedLanguages(const fs::path& root) {
    std::vector<std::string> languages;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (complete(filesOf(root, name))) languages.push_back(languageOf(name));
    }
    std::sort(languages.begin(), languages.end());
    return languages;
}

std::vector<std::string> PocketSphinxBackend::knownLanguages() {
    std::vector<std::string> languages;
    for (const auto& [language, name] : knownModels()) languages.push_back(language);
    return languages;
}

// A new pool starts loading when it is constructed; for an existing one this only wakes the loader
// to check its goal again.
void PocketSphinxBackend::warmUp(const std::string& language) {
    if (DecoderPool* pool = poolFor(language)) pool->warm();
}

std::shared_ptr<PocketSphinxBackend> PocketSphinxBackend::make(const std::string& language,
                                                               std::shared_ptr<const Clock> clock) {
    DecoderPool* pool = poolFor(language);
    if (pool == nullptr) return nullptr;
    auto session = std::make_shared<Session>();
    // The pool must be set before the constructor below, which starts the worker that uses it.
    session->pool = pool;
    if (!clock) clock = SystemClock::shared();
    return std::shared_ptr<PocketSphinxBackend>(
        new PocketSphinxBackend(std::move(session), std::move(clock)));
}

PocketSphinxBackend::PocketSphinxBackend(std::shared_ptr<Session> session,
                                         std::shared_ptr<const Clock> clock)
    : session_(std::move(session)), feed_(session_, std::move(clock)) {
    // Started in the body, once feed_ exists. The thread holds its own reference to the session.
    worker_ = std::thread([session = session_] { session->run(); });
}

PocketSphinxBackend::~PocketSphinxBackend() {
    // Closing comes before the join because the worker sleeps until its session has audio, is
    // ended or is cancelled.
    feed_.close();
    worker_.join();
}

void PocketSphinxBackend::append(const PcmBuffer& buffer) { feed_.append(buffer); }

std::optional<std::string> PocketSphinxBackend::finish(double timeLimitSeconds) {
    return feed_.finish(timeLimitSeconds);
}

void PocketSphinxBackend::cancel() { feed_.cancel(); }

bool PocketSphinxBackend::failed() const { return feed_.failed(); }

bool PocketSphinxBackend::gaveUp() const { return feed_.gaveUp(); }

std::optional<std::string> PocketSphinxBackend::heardSoFar() const { return feed_.heardSoFar(); }

}  // namespace dovra
