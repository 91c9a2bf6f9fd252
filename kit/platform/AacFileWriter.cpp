/*
 * Encodes 16-bit PCM to AAC and muxes it into an MPEG-4 file or a byte string with FFmpeg. Samples
 * pass from the public write through Impl::write, which fills one codec frame at a time, to send,
 * which moves the encoder's packets into the muxer; the muxer's bytes leave through the callbacks
 * of Sink. The factories open everything before a writer object exists, and finish drains the
 * encoder and writes the trailer. The finished flag is set on the first finish or on a failed
 * write, and after that nothing more is encoded.
 */
#include "platform/AacFileWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/Log.hpp"
#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

using namespace ffmpeg::calls;
namespace {

// Size of the buffer in which the I/O context gathers the muxer's output before it calls
// Sink::write.
constexpr int kIoBufferSize = 64 * 1024;

// Where the muxer's bytes go: a file descriptor or a growing byte string, both seekable, as
// the MPEG-4 muxer goes back to fill in sizes once the audio is written.
struct Sink {
    // A value of -1 selects memory for both write and seek.
    int fd = -1;
    Bytes memory;
    // Offset of the next byte in memory; write leaves it alone for a descriptor, whose offset the
    // kernel keeps.
    std::int64_t position = 0;

    // Closes the file only when finish did not get that far, as finish sets fd back to -1 before
    // closing.
    ~Sink() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Called by the I/O context, so a failure goes back as a negative AVERROR code instead of an
    // exception, which must not pass through C code.
    static int write(void* opaque, std::uint8_t* data, int size) {
        auto* sink = static_cast<Sink*>(opaque);
        if (sink->fd < 0) {
            auto end = static_cast<std::size_t>(sink->position) + static_cast<std::size_t>(size);
            // Grows only when the write passes the end, so sizes filled in later overwrite in
            // place: with 100 bytes stored and position 40, 8 bytes replace 40 to 47 and the
            // length stays 100.
            if (end > sink->memory.size()) {
                sink->memory.resize(end);
            }
            std::memcpy(sink->memory.data() + sink->position, data, static_cast<std::size_t>(size));
            sink->position += size;
            return size;
        }
        int left = size;
        // A descriptor may accept only part of the data: if 1000 of 4096 bytes go out, the next
        // round starts at data + 1000 with 3096 left. An interrupted call is simply repeated.
        while (left > 0) {
            ssize_t written =
                ::write(sink->fd, data + (size - left), static_cast<std::size_t>(left));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return AVERROR(errno);
            }
            left -= static_cast<int>(written);
        }
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* sink = static_cast<Sink*>(opaque);
        return ffmpeg::seekFileOrMemory(sink->fd, static_cast<std::int64_t>(sink->memory.size()),
                                        sink->position, offset, whence);
    }
};

[[noreturn]] void fail(AacWriterError::Kind kind, const std::string& what, int code) {
    throw AacWriterError(kind, "AAC writer: " + what + ": " + ffmpeg::errorText(code));
}

}  // namespace

struct AacFileWriter::Impl {
    ffmpeg::Hold hold;  // first: outlives the codec state below
    AacWriterSettings settings;
    Sink sink;
    AVCodecContext* encoder = nullptr;
    AVFormatContext* muxer = nullptr;
    AVIOContext* io = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;  // samples per channel of one AAC frame
    int filled = 0;     // samples per channel waiting in `frame`
    std::int64_t nextPts = 0;
    std::int64_t framesWritten = 0;
    bool headerWritten = false;
    bool finished = false;

    // Also runs when open throws halfway, so each pointer may still be null, which these calls
    // accept. The I/O context and its buffer are the caller's under custom I/O, so they are freed
    // here; the buffer is taken from io because the library may have replaced the one it was
    // given.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        avformat_free_context(muxer);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    void open(bool toFile, const std::filesystem::path& path) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            throw AacWriterError(AacWriterError::Kind::settings, "AAC writer: no AAC encoder");
        }
        encoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (encoder == nullptr || packet == nullptr || frame == nullptr) {
            fail(AacWriterError::Kind::settings, "allocation", AVERROR(ENOMEM));
        }
        // Checked before the codec sees the values; the public write later divides by the channel
        // count, so zero must never get through.
        if (settings.sampleRate <= 0 || settings.channels <= 0 ||
            (settings.bitRate && *settings.bitRate <= 0)) {
            fail(AacWriterError::Kind::settings, "settings", AVERROR(EINVAL));
        }
        // Planar float, one separate array per channel, is what Impl::write produces from the
        // interleaved input.
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = settings.sampleRate;
        av_channel_layout_default(&encoder->ch_layout, settings.channels);
        encoder->bit_rate = settings.bitRate.value_or(0);
        // One tick is one sample per channel, so timestamps are plain sample counts: at 16000 Hz,
        // pts 1024 is 64 ms.
        encoder->time_base = AVRational{1, settings.sampleRate};
        encoder->thread_count = 1;
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the MPEG-4 header carries the config
        if (int status = avcodec_open2(encoder, codec, nullptr); status < 0) {
            fail(AacWriterError::Kind::settings, "encoder refused the settings", status);
        }
        frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;

        if (int status = avformat_alloc_output_context2(&muxer, nullptr, "ipod", nullptr);
            status < 0 || muxer == nullptr) {
            fail(AacWriterError::Kind::settings, "no MPEG-4 audio muxer", status);
        }
        AVStream* stream = avformat_new_stream(muxer, nullptr);
        if (stream == nullptr) {
            fail(AacWriterError::Kind::settings, "stream", AVERROR(ENOMEM));
        }
        // Only a hint: the muxer may choose another time base when it writes the header, which is
        // why send rescales each packet.
        stream->time_base = encoder->time_base;
        if (int status = avcodec_parameters_from_context(stream->codecpar, encoder); status < 0) {
            fail(AacWriterError::Kind::settings, "stream parameters", status);
        }

        // The file is touched only after encoder and muxer have accepted the settings, so refused
        // settings do not truncate an existing file.
        if (toFile) {
            sink.fd =
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (sink.fd < 0) {
                throw AacWriterError(
                    AacWriterError::Kind::open,
                    "AAC writer: cannot open " + path.string() + ": " + std::strerror(errno));
            }
        }
        // Must come from av_malloc, since the library may free or reallocate it.
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) {
            fail(AacWriterError::Kind::open, "allocation", AVERROR(ENOMEM));
        }
        io =
            avio_alloc_context(buffer, kIoBufferSize, 1, &sink, nullptr, &Sink::write, &Sink::seek);
        if (io == nullptr) {
            // Without a context nothing owns the buffer yet, so the destructor could not free it.
            av_free(buffer);
            fail(AacWriterError::Kind::open, "allocation", AVERROR(ENOMEM));
        }
        io->seekable = AVIO_SEEKABLE_NORMAL;
        muxer->pb = io;
        // Tells the library that pb belongs to the caller and is not its to close.
        muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (int status = avformat_write_header(muxer, nullptr); status < 0) {
            fail(AacWriterError::Kind::open, "header", status);
        }
        headerWritten = true;

        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = settings.sampleRate;
        frame->nb_samples = frameSize;
        if (int status = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
            status < 0) {
            fail(AacWriterError::Kind::open, "frame", status);
        }
        // Allocates the sample planes from the format, sample count and channel layout, so those
        // must be set first.
        if (int status = av_frame_get_buffer(frame, 0); status < 0) {
            fail(AacWriterError::Kind::open, "frame", status);
        }
    }

    // Hands a frame (or the end, when null) to the encoder and writes every packet it gives.
    void send(AVFrame* input) {
        if (int status = avcodec_send_frame(encoder, input); status < 0) {
            fail(AacWriterError::Kind::write, "encoding", status);
        }
        AVStream* stream = muxer->streams[0];
        while (true) {
            int status = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder wants more input, which is normal as it holds samples back;
            // EOF comes once it is drained after the null frame.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return;
            }
            if (status < 0) {
                fail(AacWriterError::Kind::write, "encoding", status);
            }
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = 0;
            status = av_write_frame(muxer, packet);
            // av_write_frame leaves the packet with the caller, so it is released before either
            // error check can throw.
            av_packet_unref(packet);
            if (status < 0) {
                fail(AacWriterError::Kind::write, "writing", status);
            }
            // Output is buffered, so a failed Sink::write may show up only here and not in the
            // muxer's status.
            if (io->error < 0) {
                fail(AacWriterError::Kind::write, "writing", io->error);
            }
        }
    }

    // Sends what has been gathered, a full frame or the shorter last one. With a frame size of
    // 1024, 2500 samples per channel go out with pts 0, 1024 and 2048, the last holding 452.
    void sendFilled() {
        frame->nb_samples = filled;
        frame->pts = nextPts;
        nextPts += filled;
        filled = 0;
        send(frame);
    }

    void write(const std::int16_t* samples, std::size_t frames) {
        const int channels = settings.channels;
        std::size_t done = 0;
        while (done < frames) {
            if (filled == 0) {
                // The encoder may still hold the previous frame's storage.
                if (int status = av_frame_make_writable(frame); status < 0) {
                    fail(AacWriterError::Kind::write, "frame", status);
                }
                frame->nb_samples = frameSize;
            }
            // Takes what fits in the current frame: with 1000 of 1024 filled and 500 arriving, 24
            // complete the frame and 476 start the next one.
            auto take =
                std::min<std::size_t>(static_cast<std::size_t>(frameSize - filled), frames - done);
            const std::int16_t* source = samples + done * static_cast<std::size_t>(channels);
            // Splits interleaved input into planes: in stereo, channel 1 reads source indexes 1,
            // 3, 5. Scaling by 1/32768 maps -32768 to -1.0 and keeps 32767 just below 1.0.
            for (int c = 0; c < channels; ++c) {
                float* target = reinterpret_cast<float*>(frame->extended_data[c]) + filled;
                for (std::size_t i = 0; i < take; ++i) {
                    target[i] = static_cast<float>(source[i * static_cast<std::size_t>(channels) +
                                                          static_cast<std::size_t>(c)]) *
                                (1.0f / 32768.0f);
                }
            }
            filled += static_cast<int>(take);
            done += take;
            framesWritten += static_cast<std::int64_t>(take);
            if (filled == frameSize) {
                sendFilled();
            }
        }
    }

    // The order matters: the partial frame goes first, then the null frame releases what the
    // encoder holds back, and only then can the trailer index all packets.
    void finish() {
        if (filled > 0) {
            sendFilled();
        }
        send(nullptr);
        if (int status = av_write_trailer(muxer); status < 0) {
            fail(AacWriterError::Kind::write, "index", status);
        }
        // Pushes the remaining buffered bytes to the sink so that the error check covers them too.
        avio_flush(io);
        if (io->error < 0) {
            fail(AacWriterError::Kind::write, "writing", io->error);
        }
        if (sink.fd >= 0) {
            // The descriptor is given up before closing, so that a throw below does not make
            // Sink's destructor close the same number again. On Linux an interrupted close has
            // already released it, hence EINTR is no failure.
            int fd = sink.fd;
            sink.fd = -1;
            if (::close(fd) != 0 && errno != EINTR) {
                fail(AacWriterError::Kind::write, "closing", AVERROR(errno));
            }
        }
    }
};

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<AacFileWriter> AacFileWriter::toFile(const std::filesystem::path& path,
                                                     const AacWriterSettings& settings) {
    // If open throws, only Impl is destroyed; no writer exists yet whose destructor would try to
    // finish the file.
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->open(true, path);
    return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

std::unique_ptr<AacFileWriter> AacFileWriter::toMemory(const AacWriterSettings& settings) {
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->open(false, {});
    return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

AacFileWriter::~AacFileWriter() {
    try {
        finish();
    } catch (...) {
        // Releasing a writer finishes its file; a file that cannot be finished is unusable
        // and its reader finds out.
        log::warn("AAC writer: finishing on release failed: {}", log::currentFailure());
    }
}

const AacWriterSettings& AacFileWriter::settings() const { return impl_->settings; }

void AacFileWriter::write(std::span<const std::int16_t> samples) {
    if (impl_->finished) {
        throw AacWriterError(AacWriterError::Kind::finished, "AAC writer: already finished");
    }
    auto channels = static_cast<std::size_t>(impl_->settings.channels);
    // Five samples in stereo are refused. This is thrown before anything is encoded, so the writer
    // stays usable.
    if (samples.size() % channels != 0) {
        throw std::invalid_argument("AAC writer: samples are not a whole number of frames");
    }
    try {
        impl_->write(samples.data(), samples.size() / channels);
    } catch (...) {
        // Makes the later finish, including the destructor's, return at once instead of writing a
        // trailer after a failed encode.
        impl_->finished = true;
        throw;
    }
}

void AacFileWriter::write(const PcmBuffer& buffer) {
    const PcmFormat& format = buffer.format();
    // Mono passes whatever its interleaved flag says, as both layouts are identical with one
    // channel.
    if (format.sampleFormat != SampleFormat::int16 ||
        format.sampleRate != impl_->settings.sampleRate ||
        format.channels != impl_->settings.channels ||
        (!format.interleaved && format.channels > 1)) {
        throw std::invalid_argument("AAC writer: buffer is not in the writer's format");
    }
    write(buffer.int16Samples());
}

void AacFileWriter::finish() {
    if (impl_->finished) {
        return;
    }
    // Set before the work, so a finish that throws is not run again by the destructor.
    impl_->finished = true;
    impl_->finish();
}

bool AacFileWriter::finished() const { return impl_->finished; }

// Counts samples per channel, including those still waiting for a full frame.
std::int64_t AacFileWriter::framesWritten() const { return impl_->framesWritten; }

Bytes AacFileWriter::takeBytes() {
    finish();
    Bytes bytes = std::move(impl_->sink.memory);
    // A moved-from value is valid but unspecified; clearing it makes sure the next call returns
    // nothing.
    impl_->sink.memory.clear();
    return bytes;
}

}  // namespace dovra
