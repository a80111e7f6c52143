// Owners for FFmpeg's handles, on the shared Deleter. Any thread; each handle is used by one.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "base/unique_handle.h"

namespace bv::av {

inline void closeInput(AVFormatContext* c) { avformat_close_input(&c); }
inline void freeCodec(AVCodecContext* c) { avcodec_free_context(&c); }
inline void freeFrame(AVFrame* f) { av_frame_free(&f); }
inline void freePacket(AVPacket* p) { av_packet_free(&p); }
inline void freeGraph(AVFilterGraph* g) { avfilter_graph_free(&g); }
inline void freeResampler(SwrContext* s) { swr_free(&s); }
inline void freeFilter(AVBSFContext* f) { av_bsf_free(&f); }
// An output context owns its file once opened: closed here, after the trailer was written.
inline void freeOutput(AVFormatContext* c) {
  if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
  avformat_free_context(c);
}

using InputPtr = UniqueHandle<AVFormatContext, closeInput>;
using OutputPtr = UniqueHandle<AVFormatContext, freeOutput>;
using CodecPtr = UniqueHandle<AVCodecContext, freeCodec>;
using FramePtr = UniqueHandle<AVFrame, freeFrame>;
using PacketPtr = UniqueHandle<AVPacket, freePacket>;
using GraphPtr = UniqueHandle<AVFilterGraph, freeGraph>;
using FifoPtr = UniqueHandle<AVAudioFifo, av_audio_fifo_free>;
using ResamplerPtr = UniqueHandle<SwrContext, freeResampler>;
using PacketFilterPtr = UniqueHandle<AVBSFContext, freeFilter>;

}  // namespace bv::av
