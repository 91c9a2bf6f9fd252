/*
 * Converts PCM buffers between formats through one libswresample context. makeResampler checks a
 * pair of formats and builds an initialised context, and Impl::run is the one place where samples
 * pass through it, appending to the output buffer after its current length. convert empties the
 * output and runs once, while flush runs without input until nothing more comes out and then
 * resets. The context carries samples from call to call, so buffers of one stream must come in
 * order, and a new stream starts after flush, reset or reconfigure.
 */
#include "platform/AudioConverter.hpp"

#include <climits>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"

namespace dovra {

using namespace ffmpeg::calls;
namespace {

AVSampleFormat avFormatOf(const PcmFormat& format) {
    // With one channel the planar and interleaved layouts are the same bytes, so mono is described
    // as packed whatever the flag says. run uses the same test, and the two must agree on how many
    // plane pointers the resampler reads.
    bool planar = !format.interleaved && format.channels > 1;
    switch (format.sampleFormat) {
        case SampleFormat::uint8:
            return planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
        case SampleFormat::int16:
            return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
        case SampleFormat::int32:
            return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
        case SampleFormat::float32:
            return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
        case SampleFormat::float64:
            return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    }
    return AV_SAMPLE_FMT_NONE;
}

struct SwrDeleter {
    // swr_free takes the address of a pointer and clears it; here that is only the local
    // parameter.
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// Builds a resampler; mixing many channels into one averages them, so a signal present in
// every channel keeps its level and nothing clips.
SwrPtr makeResampler(const PcmFormat& input, const PcmFormat& output) {
    if (!input.isValid() || !output.isValid()) {
        throw AudioConverterError("audio converter: invalid PCM format");
    }
    // run hands swr_convert a single output plane, which cannot hold several separate channels.
    if (!output.interleaved && output.channels > 1) {
        throw AudioConverterError("audio converter: planar output is not supported");
    }
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, input.channels);
    av_channel_layout_default(&outLayout, output.channels);
    SwrContext* raw = nullptr;
    int status = swr_alloc_set_opts2(&raw, &outLayout, avFormatOf(output), output.sampleRate,
                                     &inLayout, avFormatOf(input), input.sampleRate, 0, nullptr);
    // The resampler took its own copies of the layouts, so these are released on success and
    // failure alike, before anything can throw.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    SwrPtr swr(raw);
    if (status < 0 || !swr) {
        throw AudioConverterError("audio converter: " + ffmpeg::errorText(status));
    }
    // The matrix has one row with a weight for each input channel, and it has to be set between
    // allocation and swr_init. For stereo the weights are 0.5 and 0.5: 1000 in both channels gives
    // 1000, and 1000 against 0 gives 500.
    if (output.channels == 1 && input.channels > 1) {
        std::vector<double> matrix(static_cast<std::size_t>(input.channels),
                                   1.0 / static_cast<double>(input.channels));
        status = swr_set_matrix(swr.get(), matrix.data(), input.channels);
        if (status < 0) {
            throw AudioConverterError("audio converter: " + ffmpeg::errorText(status));
        }
    }
    status = swr_init(swr.get());
    if (status < 0) {
        throw AudioConverterError("audio converter: " + ffmpeg::errorText(status));
    }
    return swr;
}

// libswresample counts frames in int, so a larger size_t is capped before the cast, which could
// otherwise turn it negative.
int clampFrames(std::size_t frames) {
    return frames > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(frames);
}

}  // namespace

struct AudioConverter::Impl {
    ffmpeg::Hold hold;  // first: outlives the resampler
    PcmFormat input;
    PcmFormat output;
    SwrPtr swr;

    // Converts `frames` input frames (or drains, when `buffer` is null) into `out` after
    // its current length.
    std::size_t run(const PcmBuffer* buffer, PcmBuffer& out) {
        // Interleaved input needs only the first pointer, planar input one for each channel. The
        // count is checked before the loop so that it cannot write past this array.
        const std::uint8_t* planes[64] = {};
        int inFrames = 0;
        if (buffer != nullptr) {
            const PcmFormat& format = buffer->format();
            bool planar = !format.interleaved && format.channels > 1;
            int planeCount = planar ? format.channels : 1;
            if (planeCount > 64) {
                throw std::invalid_argument("audio converter: too many channels");
            }
            for (int c = 0; c < planeCount; ++c) {
                planes[c] = buffer->channelData(c);
            }
            inFrames = clampFrames(buffer->frameLength());
        }
        std::size_t room = out.frameCapacity() - out.frameLength();
        // A full output with new input still goes on to swr_convert, which keeps the input for a
        // later call. Only a drain, or an empty input, has nothing to do here.
        if (room == 0 && inFrames == 0) {
            return 0;
        }
        // The offset is in bytes: 100 mono int16 frames already in the buffer put the next one at
        // byte 200.
        std::uint8_t* outPlane = out.data() + out.frameLength() * out.format().bytesPerFrame();
        // A null input tells the resampler that the stream has ended and makes it give out what it
        // holds.
        int produced = swr_convert(swr.get(), &outPlane, clampFrames(room),
                                   buffer != nullptr ? planes : nullptr, inFrames);
        if (produced < 0) {
            throw AudioConverterError("audio converter: " + ffmpeg::errorText(produced));
        }
        // The length moves only after a successful call, so a failed one leaves the frames already
        // in the buffer as they were.
        out.setFrameLength(out.frameLength() + static_cast<std::size_t>(produced));
        return static_cast<std::size_t>(produced);
    }
};

AudioConverter::AudioConverter(const PcmFormat& input, const PcmFormat& output)
    : impl_(std::make_unique<Impl>()) {
    impl_->swr = makeResampler(input, output);
    impl_->input = input;
    impl_->output = output;
}

AudioConverter::~AudioConverter() = default;
// Moving leaves impl_ null, and the other methods use it unchecked, so a moved-from converter may
// only be assigned to or destroyed.
AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;

const PcmFormat& AudioConverter::inputFormat() const { return impl_->input; }
const PcmFormat& AudioConverter::outputFormat() const { return impl_->output; }

std::size_t AudioConverter::maxOutputFrames(std::size_t inputFrames) const {
    int frames = swr_get_out_samples(impl_->swr.get(), clampFrames(inputFrames));
    return frames < 0 ? 0 : static_cast<std::size_t>(frames);
}

PcmBuffer AudioConverter::convert(const PcmBuffer& input) {
    PcmBuffer out(impl_->output, maxOutputFrames(input.frameLength()));
    convert(input, out);
    return out;
}

std::size_t AudioConverter::convert(const PcmBuffer& input, PcmBuffer& output) {
    if (input.format() != impl_->input) {
        throw std::invalid_argument("audio converter: buffer is not in the input format");
    }
    if (output.format() != impl_->output) {
        throw std::invalid_argument("audio converter: output is not in the output format");
    }
    // Both format checks come first, so a refused call changes neither the output nor the stream.
    // From here the old contents are overwritten.
    output.setFrameLength(0);
    return impl_->run(&input, output);
}

PcmBuffer AudioConverter::flush() {
    // The extra frames keep the capacity above zero even when the bound comes back as 0. Each run
    // appends after the last, so the loop needs no body; it ends when the buffer is full or a run
    // gives nothing.
    PcmBuffer out(impl_->output, maxOutputFrames(0) + 64);
    while (out.frameLength() < out.frameCapacity() && impl_->run(nullptr, out) > 0) {
    }
    reset();
    return out;
}

void AudioConverter::reset() {
    // Initialising the resampler again clears its stream and keeps its filter, so no second
    // one is built while this one lives.
    if (int status = swr_init(impl_->swr.get()); status < 0) {
        throw AudioConverterError("audio converter: " + ffmpeg::errorText(status));
    }
}

void AudioConverter::reconfigure(const PcmFormat& input) {
    // The new resampler is complete before the old one goes, so a throw leaves the converter as it
    // was. Frames held in the old one are lost with it; a caller that wants them calls flush
    // first, as AudioDecoder does.
    SwrPtr swr = makeResampler(input, impl_->output);
    impl_->swr = std::move(swr);
    impl_->input = input;
}

}  // namespace dovra
