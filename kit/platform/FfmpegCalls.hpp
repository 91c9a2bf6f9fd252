#pragma once

// The FFmpeg functions the platform layer calls, each opened on its first call (LateLibrary):
// the codec libraries and what they pull in are loaded only once audio is encoded, decoded,
// resampled or filtered, not at every start. Include from the FFmpeg-backed .cpp files after
// the FFmpeg headers, and bring the calls in with `using namespace ffmpeg::calls;` inside
// namespace dovra, so their unqualified calls reach these in place of the linked functions.

#include "platform/LateLibrary.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavfilter/version_major.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswresample/version_major.h>
}

namespace dovra::ffmpeg {

// The major versions the build compiled against: another major's layouts differ.
inline constinit LateLibrary avutil{"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)};
inline constinit LateLibrary avcodec{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)};
inline constinit LateLibrary avformat{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
inline constinit LateLibrary avfilter{"libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR)};
inline constinit LateLibrary swresample{
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)};

namespace calls {

// The calls keep the functions' types; attributes such as "result must be used" do not carry
// into a template argument, and that is all the compiler would say here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

#define DOVRA_FFMPEG_CALL(library, name) \
    inline constinit LateFunction<decltype(::name)> name { library, #name }

DOVRA_FFMPEG_CALL(avutil, av_channel_layout_copy);
DOVRA_FFMPEG_CALL(avutil, av_channel_layout_default);
DOVRA_FFMPEG_CALL(avutil, av_channel_layout_uninit);
DOVRA_FFMPEG_CALL(avutil, av_frame_alloc);
DOVRA_FFMPEG_CALL(avutil, av_frame_free);
DOVRA_FFMPEG_CALL(avutil, av_frame_get_buffer);
DOVRA_FFMPEG_CALL(avutil, av_frame_make_writable);
DOVRA_FFMPEG_CALL(avutil, av_frame_unref);
DOVRA_FFMPEG_CALL(avutil, av_free);
DOVRA_FFMPEG_CALL(avutil, av_freep);
DOVRA_FFMPEG_CALL(avutil, av_get_packed_sample_fmt);
DOVRA_FFMPEG_CALL(avutil, av_log_set_level);
DOVRA_FFMPEG_CALL(avutil, av_malloc);
DOVRA_FFMPEG_CALL(avutil, av_max_alloc);
DOVRA_FFMPEG_CALL(avutil, av_sample_fmt_is_planar);
DOVRA_FFMPEG_CALL(avutil, av_strerror);

DOVRA_FFMPEG_CALL(avcodec, av_packet_alloc);
DOVRA_FFMPEG_CALL(avcodec, av_packet_free);
DOVRA_FFMPEG_CALL(avcodec, av_packet_rescale_ts);
DOVRA_FFMPEG_CALL(avcodec, av_packet_unref);
DOVRA_FFMPEG_CALL(avcodec, avcodec_alloc_context3);
DOVRA_FFMPEG_CALL(avcodec, avcodec_find_decoder);
DOVRA_FFMPEG_CALL(avcodec, avcodec_find_encoder_by_name);
DOVRA_FFMPEG_CALL(avcodec, avcodec_free_context);
DOVRA_FFMPEG_CALL(avcodec, avcodec_open2);
DOVRA_FFMPEG_CALL(avcodec, avcodec_parameters_from_context);
DOVRA_FFMPEG_CALL(avcodec, avcodec_parameters_to_context);
DOVRA_FFMPEG_CALL(avcodec, avcodec_receive_frame);
DOVRA_FFMPEG_CALL(avcodec, avcodec_receive_packet);
DOVRA_FFMPEG_CALL(avcodec, avcodec_send_frame);
DOVRA_FFMPEG_CALL(avcodec, avcodec_send_packet);

DOVRA_FFMPEG_CALL(avformat, av_read_frame);
DOVRA_FFMPEG_CALL(avformat, av_write_frame);
DOVRA_FFMPEG_CALL(avformat, av_write_trailer);
DOVRA_FFMPEG_CALL(avformat, avformat_alloc_context);
DOVRA_FFMPEG_CALL(avformat, avformat_alloc_output_context2);
DOVRA_FFMPEG_CALL(avformat, avformat_close_input);
DOVRA_FFMPEG_CALL(avformat, avformat_find_stream_info);
DOVRA_FFMPEG_CALL(avformat, avformat_free_context);
DOVRA_FFMPEG_CALL(avformat, avformat_new_stream);
DOVRA_FFMPEG_CALL(avformat, avformat_open_input);
DOVRA_FFMPEG_CALL(avformat, avformat_write_header);
DOVRA_FFMPEG_CALL(avformat, avio_alloc_context);
DOVRA_FFMPEG_CALL(avformat, avio_context_free);
DOVRA_FFMPEG_CALL(avformat, avio_flush);

DOVRA_FFMPEG_CALL(avfilter, av_buffersink_get_frame);
DOVRA_FFMPEG_CALL(avfilter, av_buffersrc_add_frame_flags);
DOVRA_FFMPEG_CALL(avfilter, avfilter_get_by_name);
DOVRA_FFMPEG_CALL(avfilter, avfilter_graph_alloc);
DOVRA_FFMPEG_CALL(avfilter, avfilter_graph_config);
DOVRA_FFMPEG_CALL(avfilter, avfilter_graph_create_filter);
DOVRA_FFMPEG_CALL(avfilter, avfilter_graph_free);
DOVRA_FFMPEG_CALL(avfilter, avfilter_graph_send_command);
DOVRA_FFMPEG_CALL(avfilter, avfilter_link);

DOVRA_FFMPEG_CALL(swresample, swr_alloc_set_opts2);
DOVRA_FFMPEG_CALL(swresample, swr_convert);
DOVRA_FFMPEG_CALL(swresample, swr_free);
DOVRA_FFMPEG_CALL(swresample, swr_get_out_samples);
DOVRA_FFMPEG_CALL(swresample, swr_init);
DOVRA_FFMPEG_CALL(swresample, swr_set_matrix);

#undef DOVRA_FFMPEG_CALL
#pragma GCC diagnostic pop

}  // namespace calls
}  // namespace dovra::ffmpeg
