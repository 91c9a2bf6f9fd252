// Document exports running at once, from the first export of the process on: the one-time
// tables (the CRC table, the DOCX styles text) are made while several threads want them, and
// each PDF export lays out with its own thread's fonts.

#include "meetings/RecordingDocumentExport.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

using Block = RecordingExportBlock;

TEST(DocumentExportThreadsTest, ExportsAtOnceMakeTheSameDocuments) {
    const RecordingExportContent content{
        "Weekly sync",
        "2026-03-05T09:07:30Z",
        "Minutes",
        {{Block::Heading{1}, "Decisions"},
         {Block::Bullet{}, "Owner: Ana"},
         {Block::Paragraph{}, "会議の議事録：予算は承認されました。"}}};
    constexpr int threads = 4;
    std::vector<Bytes> docx(threads);
    std::vector<Bytes> pdf(threads);
    std::barrier start(threads);
    {
        std::vector<std::jthread> running;
        for (int i = 0; i < threads; ++i) {
            running.emplace_back([&, i] {
                start.arrive_and_wait();
                docx[i] = RecordingDocumentExport::docx(content);
                pdf[i] = RecordingDocumentExport::render(content, RecordingDocumentFormat::pdf);
            });
        }
    }
    const Bytes alone = RecordingDocumentExport::docx(content);
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(docx[i], alone) << i;
        ASSERT_GE(pdf[i].size(), 5u) << i;
        EXPECT_EQ(std::string(pdf[i].begin(), pdf[i].begin() + 5), "%PDF-") << i;
    }
}

}  // namespace
}  // namespace dovra
