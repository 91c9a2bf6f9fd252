/*
 * Pulls the first audio stream out of a file or a block of memory with FFmpeg and appends it as
 * int16 samples to the caller's vector. An opener fills in the Source, then Impl::open builds the
 * chain on top of it: I/O context, demuxer, decoder. readNext feeds packets to the decoder until a
 * frame comes out, and convertFrame passes that frame through an AudioConverter. At the end the
 * decoder is drained first and the converter after it, so the last samples keep their order.
 * Failures in opening and decoding are thrown with a Kind that tells the stage.
 */
#include "platform/AudioDecoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "platform/AudioConverter.hpp"
#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

using namespace ffmpeg::calls;
namespace {

constexpr int kIoBufferSize = 32 * 1024;

using Kind = AudioDecoderError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& what, int code) {
    throw AudioDecoderError(kind, "audio decoder: " + what + ": " + ffmpeg::errorText(code));
}

// A refused allocation means the file declares more than decoding may take (see
// ffmpeg::maxAllocation): audio we do not support, not a read that failed.
Kind readFailureKind(int status) {
    return status == AVERROR(ENOMEM) ? Kind::noDecoder : Kind::readFailed;
}

// What the demuxer reads: a file descriptor or bytes in memory, seekable either way.
struct Source {
    // A descriptor of 0 or more selects the file, anything else the memory. read uses position for
    // memory only, since the kernel keeps the offset of a file.
    int fd = -1;
    Bytes memory;
    std::int64_t position = 0;

    // Impl's destructor body closes the demuxer before its members go, so the descriptor is still
    // open while FFmpeg may use it.
    ~Source() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Called by the I/O context, which expects a positive byte count, AVERROR_EOF at the end, or a
    // negative error code. A plain 0 is not a valid way to report the end.
    static int read(void* opaque, std::uint8_t* data, int size) {
        auto* source = static_cast<Source*>(opaque);
        if (source->fd >= 0) {
            while (true) {
                ssize_t got = ::read(source->fd, data, static_cast<std::size_t>(size));
                // A signal can interrupt a read before it has any data; that is no failure of the
                // file, so it is tried again.
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0) {
                    return AVERROR(errno);
                }
                return got == 0 ? AVERROR_EOF : static_cast<int>(got);
            }
        }
        // This can be negative after a seek past the end, which counts as the end too.
        auto left = static_cast<std::int64_t>(source->memory.size()) - source->position;
        if (left <= 0) {
            return AVERROR_EOF;
        }
        // With 50,000 bytes in memory, position 32,768 and 32,768 bytes asked for, 17,232 are
        // copied, and the next call reports the end.
        auto count = static_cast<int>(std::min<std::int64_t>(left, size));
        std::memcpy(data, source->memory.data() + source->position,
                    static_cast<std::size_t>(count));
        source->position += count;
        return count;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* source = static_cast<Source*>(opaque);
        // whence goes through unchanged because it is not always a move: FFmpeg also passes
        // AVSEEK_SIZE to ask for the total size.
        return ffmpeg::seekFileOrMemory(source->fd,
                                        static_cast<std::int64_t>(source->memory.size()),
                                        source->position, offset, whence);
    }
};

// Nested opens (playlists, references to other files) are refused: only the given input is read.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Packed and planar variants share one case, with the difference kept in `interleaved`:
// AV_SAMPLE_FMT_FLTP becomes float32 with interleaved false. On false the format is only partly
// filled in and must not be used.
bool pcmFormatOf(const AVFrame& frame, PcmFormat& format) {
    auto sample = static_cast<AVSampleFormat>(frame.format);
    format.sampleRate = frame.sample_rate;
    format.channels = frame.ch_layout.nb_channels;
    format.interleaved = av_sample_fmt_is_planar(sample) == 0;
    switch (av_get_packed_sample_fmt(sample)) {
        case AV_SAMPLE_FMT_U8:
            format.sampleFormat = SampleFormat::uint8;
            return true;
        case AV_SAMPLE_FMT_S16:
            format.sampleFormat = SampleFormat::int16;
            return true;
        case AV_SAMPLE_FMT_S32:
            format.sampleFormat = SampleFormat::int32;
            return true;
        case AV_SAMPLE_FMT_FLT:
            format.sampleFormat = SampleFormat::float32;
            return true;
        case AV_SAMPLE_FMT_DBL:
            format.sampleFormat = SampleFormat::float64;
            return true;
        default:
            return false;
    }
}

// Relies on the converter being made with its default output, the int16 capture format.
void appendSamples(const PcmBuffer& converted, std::vector<std::int16_t>& out) {
    auto samples = converted.int16Samples();
    out.insert(out.end(), samples.begin(), samples.end());
}

}  // namespace

struct AudioDecoder::Impl {
    ffmpeg::Hold hold;  // first: outlives the codec state below
    Source source;
    AVIOContext* io = nullptr;
    AVFormatContext* demuxer = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    std::unique_ptr<AudioConverter> converter;
    bool inputEnded = false;  // the end was handed to the decoder
    bool done = false;

    // Also runs when open throws half way, since Impl is fully constructed by then; the FFmpeg
    // free functions accept pointers that are still null. The demuxer is closed before the I/O
    // context it reads through.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&demuxer);
        // With custom I/O, closing the demuxer leaves this context alone, and freeing the context
        // does not free its buffer. The buffer is taken from io because FFmpeg may have replaced
        // the one allocated in open.
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    void open() {
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) {
            fail(Kind::notMedia, "allocation", AVERROR(ENOMEM));
        }
        // The context keeps the address of `source`, so an Impl must stay where it is; the openers
        // hold it on the heap. It is read-only, hence no write callback.
        io = avio_alloc_context(buffer, kIoBufferSize, 0, &source, &Source::read, nullptr,
                                &Source::seek);
        demuxer = avformat_alloc_context();
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (io == nullptr || demuxer == nullptr || packet == nullptr || frame == nullptr) {
            // The buffer belongs to the I/O context only once that exists. Whatever else was
            // allocated is freed by the destructor.
            if (io == nullptr) {
                av_free(buffer);
            }
            fail(Kind::notMedia, "allocation", AVERROR(ENOMEM));
        }
        // Has to be set before avformat_open_input, which is given no file name and reads from
        // here instead.
        demuxer->pb = io;
        demuxer->flags |= AVFMT_FLAG_CUSTOM_IO;
        demuxer->io_open = &refuseNestedOpen;
        // On failure the context is freed and the pointer cleared; the I/O stays ours.
        if (int status = avformat_open_input(&demuxer, nullptr, nullptr, nullptr); status < 0) {
            fail(Kind::notMedia, "not a readable media file", status);
        }
        // Reads ahead into the stream, because some containers do not give all codec parameters in
        // their header.
        if (int status = avformat_find_stream_info(demuxer, nullptr); status < 0) {
            fail(Kind::notMedia, "no track list", status);
        }
        for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
            AVStream* stream = demuxer->streams[i];
            // Later audio tracks are discarded along with video and the rest: for video, audio,
            // audio the index is 1, and the demuxer may drop the packets of streams 0 and 2.
            if (streamIndex < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                streamIndex = static_cast<int>(i);
            } else {
                stream->discard = AVDISCARD_ALL;
            }
        }
        if (streamIndex < 0) {
            fail(Kind::noAudio, "no audio track", AVERROR_STREAM_NOT_FOUND);
        }
        AVStream* stream = demuxer->streams[streamIndex];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) {
            fail(Kind::noDecoder, "no decoder for the audio track", AVERROR_DECODER_NOT_FOUND);
        }
        decoder = avcodec_alloc_context3(codec);
        if (decoder == nullptr) {
            fail(Kind::noDecoder, "allocation", AVERROR(ENOMEM));
        }
        if (int status = avcodec_parameters_to_context(decoder, stream->codecpar); status < 0) {
            fail(Kind::noDecoder, "decoder parameters", status);
        }
        // Before anything is sized by it: a header may claim any rate. (A rate the container
        // leaves open, 0, is checked on each decoded block.)
        if (decoder->sample_rate != 0 && !PcmFormat::isSupportedRate(decoder->sample_rate)) {
            throw AudioDecoderError(Kind::noDecoder, "audio decoder: unsupported sample rate " +
                                                         std::to_string(decoder->sample_rate) +
                                                         " Hz");
        }
        // Gives the decoder the unit of the packet timestamps. This and the thread count must be
        // set before avcodec_open2; one thread keeps decoding on the caller's thread.
        decoder->pkt_timebase = stream->time_base;
        decoder->thread_count = 1;
        if (int status = avcodec_open2(decoder, codec, nullptr); status < 0) {
            fail(Kind::noDecoder, "decoder refused the track", status);
        }
    }

    // Needs a successful open. The container's value is in units of AV_TIME_BASE, so 2,500,000 is
    // 2.5 seconds; the stream's own is in its time base, so 220,500 at 1/44,100 is 5 seconds. A
    // stated 0 counts as a duration, while a negative or unset value falls through.
    std::optional<double> duration() const {
        if (demuxer->duration != AV_NOPTS_VALUE && demuxer->duration >= 0) {
            return static_cast<double>(demuxer->duration) / AV_TIME_BASE;
        }
        const AVStream* stream = demuxer->streams[streamIndex];
        if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
            return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        }
        return std::nullopt;
    }

    void convertFrame(std::vector<std::int16_t>& out) {
        PcmFormat format;
        // Checked on each frame, not just once, since a stream may change its format on the way.
        if (!pcmFormatOf(*frame, format) || !format.isValid()) {
            fail(Kind::noDecoder, "unsupported decoded sample rate or layout",
                 AVERROR_PATCHWELCOME);
        }
        try {
            // Made only now because the first decoded frame settles the real sample format and
            // layout.
            if (!converter) {
                converter = std::make_unique<AudioConverter>(format);
            } else if (converter->inputFormat() != format) {
                // reconfigure drops what the resampler holds, so the end of the old format is
                // appended first and the samples stay in order.
                appendSamples(converter->flush(), out);
                converter->reconfigure(format);
            }
        } catch (const AudioConverterError& error) {
            throw AudioDecoderError(Kind::noDecoder, error.what());
        }
        auto frames = static_cast<std::size_t>(frame->nb_samples);
        PcmBuffer pcm(format, frames);
        std::size_t sampleBytes = bytesPerSample(format.sampleFormat);
        // Mono has a single plane either way, so one copy does: 1,024 frames of interleaved stereo
        // int16 are 4,096 bytes. Sizes come from the frame count, as FFmpeg's line size may
        // include padding.
        if (format.interleaved || format.channels == 1) {
            std::memcpy(pcm.data(), frame->extended_data[0], frames * format.bytesPerFrame());
        } else {
            // extended_data reaches every plane, while AVFrame's `data` has room for only eight
            // pointers.
            for (int c = 0; c < format.channels; ++c) {
                std::memcpy(pcm.channelData(c), frame->extended_data[c], frames * sampleBytes);
            }
        }
        pcm.setFrameLength(frames);
        appendSamples(converter->convert(pcm), out);
    }

    // True means "call again", even if nothing was appended, as with an empty frame. False comes
    // only on a call after the one that set `done`.
    bool readNext(std::vector<std::int16_t>& out) {
        if (done) {
            return false;
        }
        while (true) {
            // Frames are taken before more input is sent, so the decoder has room when the next
            // packet arrives.
            int status = avcodec_receive_frame(decoder, frame);
            if (status >= 0) {
                if (frame->nb_samples > 0) {
                    convertFrame(out);
                }
                av_frame_unref(frame);
                return true;
            }
            // Comes once the decoder has been told of the end and has given out its last frame.
            // The resampler's remainder is appended now, and true lets the caller use it before
            // the next call answers false.
            if (status == AVERROR_EOF) {
                done = true;
                if (converter) {
                    appendSamples(converter->flush(), out);
                }
                return true;
            }
            // EAGAIN asks for another packet. Invalid data is treated the same way, so decoding
            // goes on after a damaged stretch.
            if (status != AVERROR(EAGAIN) && status != AVERROR_INVALIDDATA) {
                fail(readFailureKind(status), "decoding", status);
            }
            if (inputEnded) {
                // Nothing more can come out.
                done = true;
                return true;
            }
            status = av_read_frame(demuxer, packet);
            if (status == AVERROR_EOF) {
                inputEnded = true;
                // A null packet starts draining: the decoder takes no more input, and the loop
                // goes back to collect the frames it was holding. AVERROR_EOF here means that it
                // was draining already.
                status = avcodec_send_packet(decoder, nullptr);
                if (status < 0 && status != AVERROR_EOF) {
                    fail(readFailureKind(status), "decoding", status);
                }
                continue;
            }
            if (status < 0) {
                fail(readFailureKind(status), "reading", status);
            }
            if (packet->stream_index == streamIndex) {
                status = avcodec_send_packet(decoder, packet);
                // A damaged packet is skipped, as players do; the rest of the file still plays.
                if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN)) {
                    av_packet_unref(packet);
                    fail(readFailureKind(status), "decoding", status);
                }
            }
            // Each packet read has to be released, those of other streams too, before the next
            // read reuses the structure. The decoder keeps its own reference to what it needs.
            av_packet_unref(packet);
        }
    }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::openFile(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Checked before Impl::open, because a Source with a negative descriptor would read its empty
    // memory instead.
    if (impl->source.fd < 0) {
        throw AudioDecoderError(Kind::notMedia, "audio decoder: cannot open " + path.string() +
                                                    ": " + std::strerror(errno));
    }
    impl->open();
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

std::unique_ptr<AudioDecoder> AudioDecoder::openBytes(Bytes bytes) {
    auto impl = std::make_unique<Impl>();
    // The descriptor stays at -1, which is what makes the Source read from memory.
    impl->source.memory = std::move(bytes);
    impl->open();
    return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

namespace {
DecodedAudio decodeAll(AudioDecoder& decoder) {
    DecodedAudio result;
    result.containerDuration = decoder.containerDuration();
    if (result.containerDuration) {
        // A container may claim anything; reserve for at most an hour.
        double seconds = std::min(*result.containerDuration, 3600.0);
        // Only a reservation, so a wrong duration costs memory or regrowth but never samples. At
        // 16 kHz, 2.5 seconds reserve 40,000 + 2,048.
        result.samples.reserve(static_cast<std::size_t>(seconds * kSpeechSampleRate) + 2048);
    }
    // readNext appends to the vector itself, so the body is empty. A failure part way is thrown on
    // and the samples so far are lost, unlike in AudioPlayback, which plays what it has read.
    while (decoder.readNext(result.samples)) {
    }
    return result;
}
}  // namespace

DecodedAudio AudioDecoder::decodeFile(const std::filesystem::path& path) {
    // The temporary decoder lives until the full expression ends, so it outlasts decodeAll.
    return decodeAll(*openFile(path));
}

DecodedAudio AudioDecoder::decodeBytes(Bytes bytes) {
    return decodeAll(*openBytes(std::move(bytes)));
}

std::optional<double> AudioDecoder::containerDuration() const { return impl_->duration(); }

bool AudioDecoder::readNext(std::vector<std::int16_t>& out) { return impl_->readNext(out); }

}  // namespace dovra
