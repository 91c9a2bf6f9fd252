/*
 * Runs speech samples through an FFmpeg filter graph that alters their tempo: a buffer source,
 * atempo, a format converter and a buffer sink. Input is cut into frames, stamped with a running
 * sample position and fed to the source, and after each frame the sink is drained into the
 * caller's vector. A speed change goes to the live graph as a command, or rebuilds the graph when
 * the command is refused. Ending the input flushes what atempo still holds, after which the object
 * accepts no more samples.
 */
#include "platform/TempoFilter.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"

namespace dovra {

using namespace ffmpeg::calls;
namespace {

double clampTempo(double tempo) {
    return std::clamp(tempo, TempoFilter::slowest, TempoFilter::fastest);
}

// Six decimals, so 1.25 becomes "1.250000"; a clamped tempo fits the buffer easily.
std::string tempoText(double tempo) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", tempo);
    return text;
}

struct GraphDeleter {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// FFmpeg reports failure as a negative code; zero and above pass.
void check(int code, const char* what) {
    if (code < 0) {
        throw TempoFilterError(std::string(what) + ": " + ffmpeg::errorText(code));
    }
}

}  // namespace

struct TempoFilter::Impl {
    ffmpeg::Hold hold;  // first: outlives the filter graph
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph;
    // The graph owns these three contexts, so they are valid only as long as it is and are set
    // again by each build().
    AVFilterContext* source = nullptr;
    AVFilterContext* tempoNode = nullptr;
    AVFilterContext* sink = nullptr;
    double tempo = 1.0;
    // Counted in samples, since the source's time base is 1/sampleRate.
    std::int64_t nextPts = 0;
    bool finished = false;

    // Also serves as a restart: replacing the graph frees the old one with its filters, and the
    // timestamps begin again at zero. Reads the tempo field, which has to be set beforehand.
    void build() {
        graph.reset(avfilter_graph_alloc());
        if (!graph) {
            throw TempoFilterError("cannot allocate a filter graph");
        }
        graph->nb_threads = 1;
        const std::string sourceArgs = "time_base=1/" + std::to_string(sampleRate) +
                                       ":sample_rate=" + std::to_string(sampleRate) +
                                       ":sample_fmt=s16:channel_layout=mono";
        const std::string tempoArgs = "tempo=" + tempoText(tempo);
        const std::string formatArgs =
            "sample_fmts=s16:channel_layouts=mono:sample_rates=" + std::to_string(sampleRate);
        AVFilterContext* format = nullptr;
        check(avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in",
                                           sourceArgs.c_str(), nullptr, graph.get()),
              "abuffer");
        // The instance name "tempo" is the target that setTempo() addresses its command to.
        check(avfilter_graph_create_filter(&tempoNode, avfilter_get_by_name("atempo"), "tempo",
                                           tempoArgs.c_str(), nullptr, graph.get()),
              "atempo");
        // atempo may work in another sample format; we hand back what we were given.
        check(avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                           formatArgs.c_str(), nullptr, graph.get()),
              "aformat");
        check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out",
                                           nullptr, nullptr, graph.get()),
              "abuffersink");
        check(avfilter_link(source, 0, tempoNode, 0), "link");
        check(avfilter_link(tempoNode, 0, format, 0), "link");
        check(avfilter_link(format, 0, sink, 0), "link");
        // Formats are negotiated and the links checked here, so this comes after all filters are
        // created and joined.
        check(avfilter_graph_config(graph.get(), nullptr), "graph");
        nextPts = 0;
    }

    // Drains the sink until it has nothing ready. EAGAIN means more input is needed and EOF that
    // the flushed stream is over; both are normal ends, not errors.
    void pull(std::vector<std::int16_t>& out) {
        FramePtr frame(av_frame_alloc());
        if (!frame) {
            throw TempoFilterError("cannot allocate a frame");
        }
        for (;;) {
            const int code = av_buffersink_get_frame(sink, frame.get());
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) {
                return;
            }
            check(code, "reading the filter");
            // Mono packed 16-bit audio sits in one plane, so nb_samples is also the number of
            // values to copy.
            const auto* data = reinterpret_cast<const std::int16_t*>(frame->data[0]);
            out.insert(out.end(), data, data + frame->nb_samples);
            // The frame is reused, so its buffer has to be released before the next read.
            av_frame_unref(frame.get());
        }
    }

    void feed(const std::int16_t* samples, int count) {
        FramePtr frame(av_frame_alloc());
        if (!frame) {
            throw TempoFilterError("cannot allocate a frame");
        }
        // Format, sample count and layout come first because av_frame_get_buffer sizes its
        // allocation from them.
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = sampleRate;
        frame->nb_samples = count;
        const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        check(av_channel_layout_copy(&frame->ch_layout, &mono), "layout");
        check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
        std::memcpy(frame->data[0], samples,
                    static_cast<std::size_t>(count) * sizeof(std::int16_t));
        frame->pts = nextPts;
        // After a full 4096-sample frame stamped 0, the next one is stamped 4096.
        nextPts += count;
        // With no flags set, the source takes over the frame's buffer reference, leaving only the
        // empty frame for FramePtr to free.
        check(av_buffersrc_add_frame_flags(source, frame.get(), 0), "feeding the filter");
    }
};

TempoFilter::TempoFilter(double tempo) : impl_(std::make_unique<Impl>()) {
    impl_->tempo = clampTempo(tempo);
    impl_->build();
}

TempoFilter::~TempoFilter() = default;

double TempoFilter::tempo() const { return impl_->tempo; }

void TempoFilter::setTempo(double tempo) {
    // Clamped before comparing, so asking for 3.0 while already at 2.0 changes nothing.
    tempo = clampTempo(tempo);
    if (tempo == impl_->tempo || impl_->finished) {
        return;
    }
    // Stored before the command is tried, because the fallback build() takes its speed from here.
    impl_->tempo = tempo;
    char answer[64] = {};
    const std::string text = tempoText(tempo);
    if (avfilter_graph_send_command(impl_->graph.get(), "tempo", "tempo", text.c_str(), answer,
                                    sizeof answer, 0) < 0) {
        // A build without live changes: start over at the new speed; the few milliseconds
        // held inside the old graph are dropped.
        impl_->build();
    }
}

void TempoFilter::push(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
    if (impl_->finished) {
        throw TempoFilterError("the input has ended");
    }
    // Bounds each frame and keeps the count within int: 10000 samples go in as 4096, 4096 and
    // 1808.
    constexpr std::size_t kMostPerFrame = 4096;
    while (!samples.empty()) {
        const std::size_t count = std::min(samples.size(), kMostPerFrame);
        impl_->feed(samples.data(), static_cast<int>(count));
        samples = samples.subspan(count);
        // Drained after each frame, so output does not pile up in the sink during a long push.
        impl_->pull(out);
    }
}

void TempoFilter::finish(std::vector<std::int16_t>& out) {
    if (impl_->finished) {
        return;
    }
    // Set before the calls that can throw, so the end is signalled at most once and a repeated
    // finish() does nothing.
    impl_->finished = true;
    // A null frame marks the end of input, which makes atempo release the samples it was holding
    // for the pull below.
    check(av_buffersrc_add_frame_flags(impl_->source, nullptr, 0), "ending the filter");
    impl_->pull(out);
}

}  // namespace dovra
