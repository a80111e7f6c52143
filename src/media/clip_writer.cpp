#include "media/clip_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "media/media_error.h"
#include "media/picture_colour.h"
#include "media/render_errors.h"

namespace bv::Media {
namespace {

constexpr AVRational kSampleTime{1, ClipWriter::kSoundRate};
constexpr int64_t kSoundBitrate = 192000;

int checkWrite(int code, const char* what) {
  if (code < 0) throw unwritableClip(std::string(what) + ": " + avErrorText(code));
  return code;
}

void mustHave(const void* made) {
  if (!made) throw unwritableClip("Out of memory");
}

// A converter to the encoder's pictures that works on as many threads as there are processors:
// on one, converting a large picture stored otherwise (a screen recording's 4:4:4) holds up the
// encoder. Each thread converts rows of its own, so the picture is the same.
SwsContext* threadedScaler(const AVFrame& from, int width, int height) {
  SwsContext* scaler = sws_alloc_context();
  if (!scaler) return nullptr;
  const std::pair<const char*, int64_t> options[] = {
      {"srcw", from.width}, {"srch", from.height},      {"src_format", from.format},        {"dstw", width},
      {"dsth", height},     {"sws_flags", SWS_BICUBIC}, {"dst_format", AV_PIX_FMT_YUV420P}, {"threads", 0}};
  bool set = true;
  for (const auto& [name, value] : options) set = set && av_opt_set_int(scaler, name, value, 0) >= 0;
  if (!set || sws_init_context(scaler, nullptr, nullptr) < 0) {
    sws_freeContext(scaler);
    return nullptr;
  }
  return scaler;
}

// Whether the converter was set up for pictures stored as this frame's are.
bool scalerTakes(SwsContext* scaler, const AVFrame& frame) {
  int64_t width = 0, height = 0, format = 0;
  av_opt_get_int(scaler, "srcw", 0, &width);
  av_opt_get_int(scaler, "srch", 0, &height);
  av_opt_get_int(scaler, "src_format", 0, &format);
  return width == frame.width && height == frame.height && format == frame.format;
}

}  // namespace

ClipWriter::ClipWriter(const std::filesystem::path& to, const PictureSettings& pictures, bool withSound)
    : scaled_(av_frame_alloc()), sound_(av_frame_alloc()), packet_(av_packet_alloc()) {
  mustHave(scaled_.get());
  mustHave(sound_.get());
  mustHave(packet_.get());
  openFile(to);
  addPictures(pictures);
  if (withSound) addSound();
  writeHeader(pictures);
}

ClipWriter::~ClipWriter() { sws_freeContext(scaler_); }

void ClipWriter::openFile(const std::filesystem::path& to) {
  AVFormatContext* raw = nullptr;
  checkWrite(avformat_alloc_output_context2(&raw, nullptr, "mp4", to.c_str()), "Cannot make an MP4 file");
  output_.reset(raw);
  checkWrite(avio_open(&output_->pb, to.c_str(), AVIO_FLAG_WRITE), "Cannot create the file");
}

void ClipWriter::addPictures(const PictureSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw unwritableClip("No H.264 encoder");
  video_.reset(avcodec_alloc_context3(codec));
  mustHave(video_.get());
  video_->width = settings.width;
  video_->height = settings.height;
  video_->pix_fmt = AV_PIX_FMT_YUV420P;
  video_->time_base = settings.timeBase;
  video_->framerate = {settings.expectedRate, 1};
  video_->bit_rate = settings.bitrate;
  video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(video_->priv_data, "profile", "high", 0);
  stateColours(settings);
  checkWrite(avcodec_open2(video_.get(), codec, nullptr), "Cannot open the H.264 encoder");

  videoStream_ = avformat_new_stream(output_.get(), nullptr);
  mustHave(videoStream_);
  checkWrite(avcodec_parameters_from_context(videoStream_->codecpar, video_.get()), "Cannot describe the pictures");
  videoStream_->time_base = settings.timeBase;
  videoStream_->sample_aspect_ratio = video_->sample_aspect_ratio;
  stateFrameRate(settings.frameRate);
  if (settings.displayMatrix) {
    uint8_t* side = av_stream_new_side_data(videoStream_, AV_PKT_DATA_DISPLAYMATRIX, sizeof *settings.displayMatrix);
    mustHave(side);
    std::memcpy(side, settings.displayMatrix->data(), sizeof *settings.displayMatrix);
  }
}

// x264 writes into its parameter sets, and the muxer into the sample description, only what is
// set here, so a source that states nothing gives a file that states nothing.
void ClipWriter::stateColours(const PictureSettings& settings) {
  video_->color_primaries = settings.primaries;
  video_->color_trc = settings.transfer;
  video_->colorspace = settings.matrix;
  video_->color_range = settings.range;
  video_->sample_aspect_ratio = settings.sampleAspect;
}

// x264 states the encoder's time base as the stream's tick, so a player reading the bare stream
// would take the source's time scale (12800 in most MP4 files) for its frame rate. The encoder
// keeps that time base, so every picture keeps its exact time and length, and only the timing
// in the parameter sets is restated; they live in the sample description alone, so the
// pictures' packets are left as x264 made them.
void ClipWriter::stateFrameRate(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return;
  const AVBitStreamFilter* restating = av_bsf_get_by_name("h264_metadata");
  if (!restating) throw unwritableClip("No H.264 metadata filter");
  AVBSFContext* made = nullptr;
  checkWrite(av_bsf_alloc(restating, &made), "Cannot state the frame rate");
  av::PacketFilterPtr filter(made);
  checkWrite(avcodec_parameters_copy(filter->par_in, videoStream_->codecpar), "Cannot state the frame rate");
  filter->time_base_in = videoStream_->time_base;
  // A tick is a field's time: two to a frame.
  checkWrite(av_opt_set_q(filter->priv_data, "tick_rate", av_mul_q(rate, {2, 1}), 0), "Cannot state the frame rate");
  checkWrite(av_bsf_init(filter.get()), "Cannot state the frame rate");
  checkWrite(avcodec_parameters_copy(videoStream_->codecpar, filter->par_out), "Cannot state the frame rate");
}

void ClipWriter::addSound() {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw unwritableClip("No AAC encoder");
  audio_.reset(avcodec_alloc_context3(codec));
  mustHave(audio_.get());
  audio_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  audio_->sample_rate = kSoundRate;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  checkWrite(av_channel_layout_copy(&audio_->ch_layout, &stereo), "Cannot describe the sound");
  audio_->bit_rate = kSoundBitrate;
  audio_->time_base = kSampleTime;
  audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  checkWrite(avcodec_open2(audio_.get(), codec, nullptr), "Cannot open the AAC encoder");

  audioStream_ = avformat_new_stream(output_.get(), nullptr);
  mustHave(audioStream_);
  checkWrite(avcodec_parameters_from_context(audioStream_->codecpar, audio_.get()), "Cannot describe the sound");
  audioStream_->time_base = kSampleTime;

  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, audio_->frame_size * 4));
  mustHave(fifo_.get());
}

// The movie header goes first so the file plays while it downloads; the movie and the pictures
// keep the source's time scale, so the edit list states the clip's length exactly.
void ClipWriter::writeHeader(const PictureSettings& settings) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  if (settings.timeBase.num == 1) {
    av_dict_set_int(&options, "video_track_timescale", settings.timeBase.den, 0);
    av_dict_set_int(&options, "movie_timescale", settings.timeBase.den, 0);
  }
  int written = avformat_write_header(output_.get(), &options);
  av_dict_free(&options);
  checkWrite(written, "Cannot write the file's header");
}

void ClipWriter::writePicture(AVFrame* frame, int64_t pts, int64_t duration) {
  AVFrame* picture = encoderPicture(frame);
  picture->pts = pts;
  // The source's frame types are no orders for this encoder.
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  durations_[pts] = duration;
  checkWrite(avcodec_send_frame(video_.get(), picture), "Cannot encode the pictures");
  drain(video_.get(), videoStream_);
}

// The encoder's own size, format and range; the source's frame itself when it has them already.
AVFrame* ClipWriter::encoderPicture(AVFrame* frame) {
  bool fullIn = storesYuv(frame->format) && fullRange(frame->color_range, frame->format);
  bool fullOut = video_->color_range == AVCOL_RANGE_JPEG;
  if (frame->width == video_->width && frame->height == video_->height && frame->format == AV_PIX_FMT_YUV420P &&
      fullIn == fullOut) {
    return frame;
  }
  if (!scaler_ || !scalerTakes(scaler_, *frame)) {
    sws_freeContext(scaler_);
    scaler_ = threadedScaler(*frame, video_->width, video_->height);
  }
  mustHave(scaler_);
  // swscale would squeeze a full-range source into the encoder's format's video range; it stays
  // in the range the output states. The values keep their matrix.
  if (fullIn || fullOut) convertColours(scaler_, yuvCoefficients(AVCOL_SPC_UNSPECIFIED), fullIn, fullOut);
  if (!scaled_->data[0]) {
    scaled_->format = AV_PIX_FMT_YUV420P;
    scaled_->width = video_->width;
    scaled_->height = video_->height;
    checkWrite(av_frame_get_buffer(scaled_.get(), 0), "Cannot make a picture");
  }
  checkWrite(av_frame_make_writable(scaled_.get()), "Cannot make a picture");
  checkWrite(sws_scale_frame(scaler_, scaled_.get(), frame), "Cannot convert the pictures");
  return scaled_.get();
}

void ClipWriter::writeSound(const float* const planes[2], int count) {
  void* data[2] = {const_cast<float*>(planes[0]), const_cast<float*>(planes[1])};
  checkWrite(av_audio_fifo_write(fifo_.get(), data, count), "Cannot queue the sound");
}

void ClipWriter::writeSilence(int64_t count) {
  static const std::vector<float> zeros(kSoundRate, 0.0f);
  const float* planes[2] = {zeros.data(), zeros.data()};
  for (; count > 0; count -= kSoundRate) writeSound(planes, static_cast<int>(std::min<int64_t>(count, kSoundRate)));
}

void ClipWriter::encodeSoundUpTo(int64_t samples) {
  if (!audio_) return;
  while (av_audio_fifo_size(fifo_.get()) >= audio_->frame_size && nextSoundPts_ + audio_->frame_size <= samples) {
    encodeSound(audio_->frame_size);
  }
}

void ClipWriter::encodeSound(int count) {
  av_frame_unref(sound_.get());
  sound_->format = AV_SAMPLE_FMT_FLTP;
  sound_->sample_rate = kSoundRate;
  sound_->nb_samples = count;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  checkWrite(av_channel_layout_copy(&sound_->ch_layout, &stereo), "Cannot describe the sound");
  checkWrite(av_frame_get_buffer(sound_.get(), 0), "Cannot make a sound frame");
  checkWrite(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(sound_->data), count), "Cannot take the sound");
  sound_->pts = nextSoundPts_;
  nextSoundPts_ += count;
  checkWrite(avcodec_send_frame(audio_.get(), sound_.get()), "Cannot encode the sound");
  drain(audio_.get(), audioStream_);
}

void ClipWriter::finish(int64_t soundSamples) {
  if (audio_) {
    encodeSoundUpTo(soundSamples);
    int64_t rest = std::min<int64_t>(av_audio_fifo_size(fifo_.get()), soundSamples - nextSoundPts_);
    if (rest > 0) encodeSound(static_cast<int>(rest));
    checkWrite(avcodec_send_frame(audio_.get(), nullptr), "Cannot encode the sound");
    drain(audio_.get(), audioStream_);
  }
  checkWrite(avcodec_send_frame(video_.get(), nullptr), "Cannot encode the pictures");
  drain(video_.get(), videoStream_);
  checkWrite(av_write_trailer(output_.get()), "Cannot complete the file");
}

// Each picture's packet carries the picture's own length, so the last one keeps it too.
void ClipWriter::drain(AVCodecContext* encoder, AVStream* stream) {
  for (;;) {
    int got = avcodec_receive_packet(encoder, packet_.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    checkWrite(got, "Cannot encode the clip");
    if (encoder == video_.get()) {
      if (auto known = durations_.find(packet_->pts); known != durations_.end()) {
        packet_->duration = known->second;
        durations_.erase(known);
      }
    }
    av_packet_rescale_ts(packet_.get(), encoder->time_base, stream->time_base);
    packet_->stream_index = stream->index;
    checkWrite(av_interleaved_write_frame(output_.get(), packet_.get()), "Cannot write the file");
  }
}

}  // namespace bv::Media
