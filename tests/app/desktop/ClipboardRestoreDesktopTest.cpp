// When the user's clipboard comes back after a paste into an application that fetches our
// text late, never, or after someone else took the clipboard. Virtual time drives the restore;
// the field window keeps Ctrl+V back until told to paste, so "late" needs no real waiting.

#include "tests/support/desktop/DesktopSession.hpp"

#include "desktop/ClipboardKeeper.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/TextInserter.hpp"
#include "foundation/FakeClock.hpp"
#include "shell/QtMainQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <memory>

namespace dovra {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::pumpUntil;

const std::string kHtml = "<i>saved</i>";

std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

class ClipboardRestoreDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        queue_ = std::make_shared<QtMainQueue>();
        inserter_ = TextInserter::create(clock_, queue_);
        ASSERT_EQ(session_->command("clip text/html " + hex(kHtml) + " text/plain " + hex("saved")),
                  "ok");
        ASSERT_TRUE(pumpUntil([&] { return session_->clipboard("text/html") == kHtml; }));
        ASSERT_EQ(session_->command("hold on"), "ok");
        session_->focus("line");
    }
    void TearDown() override {
        inserter_.reset();
        queue_.reset();
        session_.reset();
    }

    // Pastes `text` into the line field, which keeps the paste back.
    void pasteHeldBack(const std::string& text) {
        ASSERT_FALSE(inserter_->insert(text, frontApplication(), {}));
        ASSERT_TRUE(pumpUntil([&] { return session_->command("held") == "yes"; }));
    }

    // Moves virtual time on and lets the work the timers posted run; a round trip to the field
    // window runs the event loop after the posts.
    void advance(Clock::Duration by) {
        clock_->advance(by);
        session_->command("held");
    }

    void expectUsersClipboard() {
        EXPECT_EQ(session_->clipboard("text/html"), kHtml);
        EXPECT_EQ(session_->clipboard("UTF8_STRING"), "saved");
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::unique_ptr<DesktopSession> session_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<TextInserter> inserter_;
};

TEST_F(ClipboardRestoreDesktopTest, ATargetThatFetchesLateStillGetsOurText) {
    pasteHeldBack("late words");
    advance(inserter_->clipboard().restoreDelay + 100ms);
    // Past the usual delay the target has not asked yet: our text must stay. Another client
    // reading it (here xclip, as a clipboard manager would) does not count as the target.
    EXPECT_EQ(session_->clipboard("UTF8_STRING"), "late words");
    EXPECT_TRUE(inserter_->clipboard().restorePending());

    ASSERT_EQ(session_->command("release"), "ok");
    EXPECT_EQ(session_->field("line").value, "late words");
    ASSERT_TRUE(pumpUntil([&] { return !inserter_->clipboard().restorePending(); }));
    expectUsersClipboard();
}

TEST_F(ClipboardRestoreDesktopTest, ATargetThatNeverFetchesGetsTheClipboardBackAtTheLimit) {
    pasteHeldBack("unread");
    advance(inserter_->clipboard().restoreDelay + 100ms);
    EXPECT_TRUE(inserter_->clipboard().restorePending());
    EXPECT_EQ(session_->clipboard("UTF8_STRING"), "unread");

    advance(inserter_->clipboard().restoreLimit);
    ASSERT_TRUE(pumpUntil([&] { return !inserter_->clipboard().restorePending(); }));
    expectUsersClipboard();
    EXPECT_EQ(session_->field("line").value, "");
}

TEST_F(ClipboardRestoreDesktopTest, AClipboardTakenOverMeanwhileIsLeftAlone) {
    pasteHeldBack("ours");
    ASSERT_EQ(session_->command("clip text/plain " + hex("theirs")), "ok");
    ASSERT_TRUE(pumpUntil([&] { return session_->clipboard("UTF8_STRING") == "theirs"; }));

    advance(inserter_->clipboard().restoreLimit + 100ms);
    ASSERT_TRUE(pumpUntil([&] { return !inserter_->clipboard().restorePending(); }));
    EXPECT_EQ(session_->clipboard("UTF8_STRING"), "theirs");
    const auto formats = session_->clipboard("TARGETS");
    ASSERT_TRUE(formats);
    EXPECT_THAT(*formats, ::testing::Not(::testing::HasSubstr("text/html")));
    // The held paste now brings the new owner's text, not ours and not the old clipboard.
    ASSERT_EQ(session_->command("release"), "ok");
    EXPECT_EQ(session_->field("line").value, "theirs");
}

TEST_F(ClipboardRestoreDesktopTest, ReleasingTheInserterBeforeTheDelayGivesEveryFormatBack) {
    // The field window owns a text and an image, as a user's clipboard after copying a picture
    // with its caption.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(0x20, 0x80, 0xc0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    const std::string pngBytes = png.toStdString();
    ASSERT_EQ(
        session_->command("clip text/plain " + hex("caption") + " image/png " + hex(pngBytes)),
        "ok");
    ASSERT_TRUE(pumpUntil([&] { return session_->clipboard("image/png") == pngBytes; }));
    ASSERT_EQ(session_->command("hold off"), "ok");

    ASSERT_FALSE(inserter_->insert("pasted words", frontApplication(), {}));
    ASSERT_TRUE(pumpUntil([&] { return session_->field("line").value == "pasted words"; }));
    EXPECT_TRUE(inserter_->clipboard().restorePending());

    // Quit, sign-out or an account switch lets go of the inserter before the delay has passed.
    inserter_.reset();
    ASSERT_TRUE(pumpUntil([&] { return session_->clipboard("image/png") == pngBytes; }));
    EXPECT_EQ(session_->clipboard("UTF8_STRING"), "caption");
}

}  // namespace
}  // namespace dovra
