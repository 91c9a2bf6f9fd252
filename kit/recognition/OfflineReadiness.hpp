#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineModelState.hpp"

namespace dovra {

// Finds out whether languages' on-device models are ready and keeps the remembered ready flags
// in step. Every check, preparation and invalidation of a language takes a new generation
// first; a probe's answer counts only while its generation is still the newest, so of
// overlapping checks only the last one started is recorded and answered. Safe from any
// thread; probes run outside the lock.
class OfflineReadiness {
public:
    using Probe = std::function<OfflineModelState(const std::string& language)>;

    // `probe` and `install` default to the device recognizer's model state and installation.
    explicit OfflineReadiness(OfflineInputSettings settings, Probe probe = {}, Probe install = {});

    // Over the user's settings (JsonFileUserDefaults::forUser()); made once.
    static OfflineReadiness& shared();

    const OfflineInputSettings& settings() const { return settings_; }

    // The language's model state; none when a newer check, preparation or invalidation of the
    // language came in meanwhile (ignore the answer). Blocking.
    std::optional<OfflineModelState> check(const std::string& language);
    // As check, and a missing model is installed when `online`; missing while offline is
    // needsOnline (which leaves the flag alone). Blocking.
    std::optional<OfflineModelState> prepare(const std::string& language, bool online);
    // Makes any probe in flight for the language not count, and clears its ready flag.
    void invalidate(const std::string& language);

    int nextGeneration(const std::string& language);
    bool isCurrent(const std::string& language, int generation) const;
    // Writes the flag the state implies (catalogue languages only) if `generation` is still
    // current; answers whether it was.
    bool record(const std::string& language, int generation, OfflineModelState state);

private:
    std::optional<OfflineModelState> answer(const std::string& language, int generation,
                                            OfflineModelState state);

    OfflineInputSettings settings_;
    Probe probe_;
    Probe install_;
    mutable std::mutex lock_;
    std::map<std::string, int> generations_;
};

}  // namespace dovra
