#include "media/segment_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "base/c_numbers.h"
#include "media/media_error.h"
#include "media/media_input.h"
#include "media/mixdown_errors.h"
#include "media/source_time.h"

namespace bv::AudioMixer {
namespace {

// Stretches past this factor are absurd for speech; the segment keeps its length regardless.
constexpr double kFastestTempo = 1024;
// The time stretch leaves out the end of its last window; silence after the stretch lets it
// play the stretch to its end. Seconds of the source.
constexpr double kStretchTail = 0.1;
// Seek this far ahead of the stretch: some demuxers land a little late.
constexpr double kSeekMargin = 0.5;
// Silence for lost sound goes to the filters a second at a time at most.
constexpr double kSilenceChunk = 1;

// Any library failure while reading ends the mixdown as an unreadable project.
int checkRead(int code, const char* what) {
  if (code < 0) throw unreadableAudio(std::string(what) + ": " + avErrorText(code));
  return code;
}

// atempo takes factors from 0.5 to 2 per stage well; chain stages for the rest.
std::string tempoFilters(double speed) {
  speed = std::clamp(speed, 1 / kFastestTempo, kFastestTempo);
  std::string chain;
  for (; speed > 2; speed /= 2) chain += ",atempo=2";
  for (; speed < 0.5; speed *= 2) chain += ",atempo=0.5";
  return chain + ",atempo=" + decimalText(speed);
}

bool stretched(const Segment& segment) { return segment.length != segment.sourceEnd - segment.sourceStart; }

}  // namespace

std::string segmentFilters(const Segment& segment, int sourceRate) {
  std::string chain = "atrim=start_pts=" + std::to_string(std::llround(segment.sourceStart * sourceRate)) +
                      ":end_pts=" + std::to_string(std::llround(segment.sourceEnd * sourceRate)) +
                      ",aformat=sample_fmts=flt:sample_rates=" + std::to_string(static_cast<int>(sampleRate)) +
                      ":channel_layouts=mono";
  if (stretched(segment)) chain += ",apad=pad_dur=" + decimalText(kStretchTail) + tempoFilters(segment.speed());
  return chain;
}

SegmentReader::SegmentReader(const Segment& segment)
    : segment_(segment), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
  if (!packet_ || !frame_) throw unreadableAudio("Out of memory");
  openInput();
  openDecoder();
  buildFilters();
  seekToStart();
}

void SegmentReader::openInput() {
  try {
    input_ = Media::openInput(segment_.url);
  } catch (const MediaError& failed) {
    throw unreadableAudio(failed.what());
  }
  if (segment_.stream < 0 || static_cast<unsigned>(segment_.stream) >= input_->nb_streams) {
    throw unreadableAudio("The source's audio track is gone");
  }
  for (unsigned i = 0; i < input_->nb_streams; ++i) input_->streams[i]->discard = AVDISCARD_ALL;
  stream_ = input_->streams[segment_.stream];
  stream_->discard = AVDISCARD_DEFAULT;
}

void SegmentReader::openDecoder() {
  const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
  if (!codec) throw unreadableAudio("No decoder for the source's audio");
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) throw unreadableAudio("Out of memory");
  checkRead(avcodec_parameters_to_context(decoder_.get(), stream_->codecpar), "Cannot set up the decoder");
  // Without it the decoder drops an mp3's encoder delay but cannot move the frame's time past it.
  decoder_->pkt_timebase = stream_->time_base;
  checkRead(avcodec_open2(decoder_.get(), codec, nullptr), "Cannot open the decoder");
  if (decoder_->sample_rate <= 0) throw unreadableAudio("The source's audio has no sample rate");
  if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    int channels = decoder_->ch_layout.nb_channels;
    av_channel_layout_uninit(&decoder_->ch_layout);
    av_channel_layout_default(&decoder_->ch_layout, channels);
  }
  sampleTime_ = {1, decoder_->sample_rate};
  startPts_ = std::llround(segment_.origin * decoder_->sample_rate);
  stretchPts_ = std::llround(segment_.sourceStart * decoder_->sample_rate);
  endPts_ = std::llround(segment_.sourceEnd * decoder_->sample_rate);
  timeline_ = Media::SoundTimeline::atRate(decoder_->sample_rate);
}

void SegmentReader::buildFilters() {
  graph_.reset(avfilter_graph_alloc());
  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, 1, 4096));
  if (!graph_ || !fifo_) throw unreadableAudio("Out of memory");
  // Channels fold into mono at a level that keeps full-scale sources within full scale (a
  // stereo pair averages); for float output the resampler would otherwise sum them at -3 dB.
  graph_->aresample_swr_opts = av_strdup("rematrix_maxval=1");
  char layout[128] = {};
  av_channel_layout_describe(&decoder_->ch_layout, layout, sizeof layout);
  std::string source = "time_base=1/" + std::to_string(decoder_->sample_rate) +
                       ":sample_rate=" + std::to_string(decoder_->sample_rate) +
                       ":sample_fmt=" + av_get_sample_fmt_name(decoder_->sample_fmt) +
                       ":channel_layout=" + layout;
  checkRead(avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in", source.c_str(),
                                         nullptr, graph_.get()),
            "Cannot set up the audio filters");
  checkRead(avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         graph_.get()),
            "Cannot set up the audio filters");

  std::string chain = segmentFilters(segment_, decoder_->sample_rate);

  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink_;
  int parsed = avfilter_graph_parse_ptr(graph_.get(), chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  checkRead(parsed, "Cannot set up the audio filters");
  checkRead(avfilter_graph_config(graph_.get(), nullptr), "Cannot set up the audio filters");
}

void SegmentReader::seekToStart() {
  double target = segment_.origin + segment_.sourceStart - kSeekMargin;
  if (stream_->start_time != AV_NOPTS_VALUE && target <= Media::sourceSeconds(*stream_, stream_->start_time)) return;
  if (target <= 0) return;
  int64_t ts = Media::streamTimestamp(*stream_, target);
  // A source that cannot seek is read from its start; the trim drops what comes before.
  if (avformat_seek_file(input_.get(), stream_->index, INT64_MIN, ts, ts, 0) < 0) {
    avformat_seek_file(input_.get(), stream_->index, INT64_MIN, 0, 0, 0);
  }
}

int64_t SegmentReader::read(float* out, int64_t count) {
  fill(count);
  int64_t n = std::min<int64_t>(count, av_audio_fifo_size(fifo_.get()));
  if (n <= 0) return 0;
  void* planes[] = {out};
  return checkRead(av_audio_fifo_read(fifo_.get(), planes, static_cast<int>(n)), "Cannot read mixed audio");
}

// Decodes and filters until `wanted` frames wait in the FIFO or the stretch has no more.
void SegmentReader::fill(int64_t wanted) {
  while (av_audio_fifo_size(fifo_.get()) < wanted && !drained_) {
    if (pullFiltered()) continue;
    if (drained_) break;
    if (feedPlaced()) continue;
    if (receiveDecoded()) continue;
    if (!decoderEnded_) {
      sendNextPacket();
    } else if (!timelineEnded_) {
      timelineEnded_ = true;
      placeDecoded(timeline_.finish());
    } else if (!filtersEnded_) {
      endFilters();
    } else {
      drained_ = true;
    }
  }
  if (drained_) checkSomethingDecoded();
}

bool SegmentReader::pullFiltered() {
  int got = av_buffersink_get_frame(sink_, frame_.get());
  if (got == AVERROR(EAGAIN)) return false;
  if (got == AVERROR_EOF) {
    drained_ = true;
    return false;
  }
  checkRead(got, "Cannot filter the source's audio");
  int written = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(frame_->extended_data), frame_->nb_samples);
  av_frame_unref(frame_.get());
  checkRead(written, "Cannot buffer the source's audio");
  return true;
}

bool SegmentReader::receiveDecoded() {
  if (decoderEnded_) return false;
  int got = avcodec_receive_frame(decoder_.get(), frame_.get());
  if (got == AVERROR(EAGAIN)) return false;
  if (got == AVERROR_EOF) {
    decoderEnded_ = true;
    return false;
  }
  // A damaged packet is skipped; the sound after it keeps its time.
  if (decoding_.refusedBy(got)) return true;
  checkRead(got, "Cannot decode the source's audio");
  std::optional<int64_t> own;
  int64_t pts = frame_->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) own = av_rescale_q(pts, stream_->time_base, sampleTime_) - startPts_;
  // Only sound that reaches into the stretch counts as read.
  if (!own || *own + frame_->nb_samples > stretchPts_) ++decoding_.decoded;
  bool stated = Media::timeStated(pts, frame_->pkt_pos);
  av::FramePtr frame(av_frame_alloc());
  if (!frame) throw unreadableAudio("Out of memory");
  av_frame_move_ref(frame.get(), frame_.get());
  int64_t length = frame->nb_samples;
  timed_.push_back({std::move(frame), own});
  placeDecoded(timeline_.take(stated ? own : std::nullopt, length));
  return true;
}

// Frames in line keep their own times, as do those after two recordings joined; a frame whose own
// time was damaged goes where the frames before it lead, and lost sound leaves silence, within the
// stretch, before the frames after it.
void SegmentReader::placeDecoded(const std::vector<Media::SoundTimeline::Placement>& placed) {
  for (const auto& place : placed) {
    Timed timed = std::move(timed_.front());
    timed_.pop_front();
    bool inLine = place.kind == Media::SoundTimeline::Kind::inLine;
    Placed next{std::move(timed.frame), inLine ? timed.own.value_or(place.at) : place.at};
    if (place.kind == Media::SoundTimeline::Kind::afterJump && place.shift > 0) {
      next.silenceAt = std::max(place.at - place.shift, stretchPts_);
      next.silence = std::max<int64_t>(0, std::min(place.at, endPts_) - next.silenceAt);
    }
    placed_.push_back(std::move(next));
  }
}

bool SegmentReader::feedPlaced() {
  if (placed_.empty()) return false;
  Placed& next = placed_.front();
  if (next.silence > 0) {
    int64_t count = std::min<int64_t>(next.silence, std::llround(kSilenceChunk * decoder_->sample_rate));
    feedSilence(*next.frame, next.silenceAt, count);
    next.silenceAt += count;
    next.silence -= count;
    return true;
  }
  next.frame->pts = next.pts;
  feedFilters(next.frame.get());
  placed_.pop_front();
  return true;
}

// Silence stored as the frame after it is.
void SegmentReader::feedSilence(const AVFrame& like, int64_t pts, int64_t count) {
  av::FramePtr silence(av_frame_alloc());
  if (!silence) throw unreadableAudio("Out of memory");
  silence->format = like.format;
  silence->sample_rate = like.sample_rate;
  silence->nb_samples = static_cast<int>(count);
  checkRead(av_channel_layout_copy(&silence->ch_layout, &like.ch_layout), "Cannot make silence");
  checkRead(av_frame_get_buffer(silence.get(), 0), "Cannot make silence");
  checkRead(av_samples_set_silence(silence->extended_data, 0, silence->nb_samples, silence->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(silence->format)),
            "Cannot make silence");
  silence->pts = pts;
  feedFilters(silence.get());
}

void SegmentReader::feedFilters(AVFrame* frame) {
  nextPts_ = frame->pts + frame->nb_samples;
  checkRead(av_buffersrc_add_frame(source_, frame), "Cannot filter the source's audio");
  av_frame_unref(frame);
  // Past the stretch's end nothing more is needed from the source.
  if (nextPts_ >= endPts_) decoderEnded_ = true;
}

// Packets of the stretch were refused and nothing of it decoded: the source cannot be read there.
// A stretch without any packet is silence, not a failure.
void SegmentReader::checkSomethingDecoded() const {
  if (decoding_.nothingDecoded()) throw unreadableAudio(decoding_.reason("Cannot decode the source's audio"));
}

void SegmentReader::endFilters() {
  filtersEnded_ = true;
  checkRead(av_buffersrc_add_frame(source_, nullptr), "Cannot filter the source's audio");
}

void SegmentReader::sendNextPacket() {
  if (inputEnded_) {
    // Once the decoder was told the input ended it answers EOF, not EAGAIN.
    int sent = avcodec_send_packet(decoder_.get(), nullptr);
    if (sent == AVERROR_EOF) decoderEnded_ = true;
    else checkRead(sent, "Cannot decode the source's audio");
    return;
  }
  int got = av_read_frame(input_.get(), packet_.get());
  if (got == AVERROR_EOF) {
    inputEnded_ = true;
    return;
  }
  checkRead(got, "Cannot read the source");
  if (packet_->stream_index == stream_->index) {
    int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (decoding_.refusedBy(sent)) return;
    checkRead(sent, "Cannot decode the source's audio");
  } else {
    av_packet_unref(packet_.get());
  }
}

}  // namespace bv::AudioMixer
