#pragma once

#include "ReadingModel.hpp"

#include "personalization/VoiceAnalysis.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;
class QVBoxLayout;

namespace dovra {

class DovraAccount;
class PersonalizationReadingSheet;
class SpeakerRegionSheet;

// The more-settings section through which the user opts in to voice personalization and
// manages it: consent and its withdrawal, what the service learned, the use of hints, voice
// evidence, the guided reading, clearing the profile and the speaker's region. Every call it
// makes is a quick store call on the main thread; the network work lies in the reading sheet.
// It reads the stores when shown, after each of its own actions and when a sheet closes.
class PersonalizationView final : public QWidget {
public:
    PersonalizationView(std::shared_ptr<DovraAccount> account, ReadingModel::Dependencies reading,
                        QWidget* parent = nullptr);
    ~PersonalizationView() override;

    bool consented() const { return consented_; }
    const std::optional<VoiceAnalysis>& analysis() const { return analysis_; }
    bool useHints() const { return useHints_; }
    bool evidence() const { return evidence_; }
    bool evidenceNeedsReading() const { return evidenceNeedsReading_; }
    bool reading() const { return reading_; }
    bool confirmGrant() const { return confirmGrant_; }
    bool confirmWithdraw() const { return confirmWithdraw_; }
    bool regionSheet() const { return regionSheet_; }
    const std::optional<std::string>& message() const { return message_; }

    // Reads consent, analysis, hints and the evidence status; leaves the dialogs, the sheets
    // and the message alone.
    void refresh();
    void grantConsent();
    void setEvidence(bool on);
    // A refusal is silent; the switch shows what the store gives back.
    void setUseHints(bool on);
    // "personal.reset": at once, no confirmation.
    void resetProfile();
    // The withdraw dialog's destructive button.
    void withdraw();

    // Present the dialogs and sheets.
    void askGrant();
    void askWithdraw();
    void openReading();
    void openRegion();

    PersonalizationReadingSheet* readingSheet() const { return readingSheet_; }
    SpeakerRegionSheet* speakerRegionSheet() const { return regionSheet_ ? regionView_ : nullptr; }
    QMessageBox* grantDialog() const { return grantDialog_; }
    QMessageBox* withdrawDialog() const { return withdrawDialog_; }

    // The analysis rows: accent and region joined by " · " when either is there, then traits.
    static std::vector<std::string> analysisLines(const VoiceAnalysis& analysis);
    // The region row's value: the region's country named in `locale` (the code when ICU has no
    // name), " · " and the area when there is one; "personal.region.none" without a region.
    static std::string regionText(const std::optional<SpeakerRegion>& region,
                                  const std::string& locale);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void setMessageFrom(std::exception_ptr failure);

    std::shared_ptr<DovraAccount> account_;
    ReadingModel::Dependencies readingDependencies_;

    bool consented_ = false;
    std::optional<VoiceAnalysis> analysis_;
    bool useHints_ = true;
    bool evidence_ = false;
    bool evidenceNeedsReading_ = false;
    bool reading_ = false;
    bool confirmGrant_ = false;
    bool confirmWithdraw_ = false;
    bool regionSheet_ = false;
    std::optional<std::string> message_;

    QVBoxLayout* content_ = nullptr;
    QPointer<PersonalizationReadingSheet> readingSheet_;
    QPointer<SpeakerRegionSheet> regionView_;
    QPointer<QMessageBox> grantDialog_;
    QPointer<QMessageBox> withdrawDialog_;
};

}  // namespace dovra
