/*
 * Mono float samples go into a FIFO that regroups them into the encoder's fixed frame size; each
 * frame is stamped with a pts counted in samples, and the encoder's packets are interleaved into
 * the output file. The constructor opens the file, then the encoder, then writes the header. After
 * that, write and writeSilence may be called any number of times, and finish must come last: it
 * encodes the short remainder, drains the encoder and writes the trailer. nextPts_ is the running
 * sample count that every frame's pts comes from.
 */
#include "media/aac_file_writer.h"

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "media/audio_piece.h"
#include "media/media_error.h"

namespace bv::AudioMixer {
namespace {

constexpr int kRate = static_cast<int>(sampleRate);
// One tick per sample, so a pts is a sample index: pts 48000 lies 2 seconds in at 24000 per
// second.
constexpr AVRational kFrameTime{1, kRate};

// The FFmpeg allocators return null when they fail, so a null result is turned into a MediaError
// here.
void mustHave(const void* made) {
  if (!made) throw MediaError("Out of memory");
}

}  // namespace

AacFileWriter::AacFileWriter(const std::filesystem::path& to)
    : frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
  mustHave(frame_.get());
  mustHave(packet_.get());
  // The order matters: the encoder reads output_'s format flags, and the header needs the stream
  // that openEncoder adds.
  openOutput(to);
  openEncoder();
  writeHeader();
}

void AacFileWriter::openOutput(const std::filesystem::path& to) {
  AVFormatContext* raw = nullptr;
  // With no format and no format name given, the container is chosen from the file name's
  // extension.
  checkAv(avformat_alloc_output_context2(&raw, nullptr, nullptr, to.c_str()), "Cannot make " + to.filename().string());
  output_.reset(raw);
  checkAv(avio_open(&output_->pb, to.c_str(), AVIO_FLAG_WRITE), "Cannot create " + to.string());
}

void AacFileWriter::openEncoder() {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw MediaError("No AAC encoder");
  encoder_.reset(avcodec_alloc_context3(codec));
  mustHave(encoder_.get());
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder_->sample_rate = kRate;
  av_channel_layout_default(&encoder_->ch_layout, 1);
  encoder_->bit_rate = bitRate;
  encoder_->time_base = kFrameTime;
  // A container that stores codec setup in its header makes the encoder emit it once as extradata
  // rather than in every packet.
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  checkAv(avcodec_open2(encoder_.get(), codec, nullptr), "Cannot open the AAC encoder");

  // The stream's parameters are copied only after avcodec_open2, so they carry what opening the
  // encoder settled.
  stream_ = avformat_new_stream(output_.get(), nullptr);
  mustHave(stream_);
  checkAv(avcodec_parameters_from_context(stream_->codecpar, encoder_.get()), "Cannot describe the AAC stream");
  stream_->time_base = kFrameTime;

  // Room for two encoder frames to start with. write pushes at most one frame's worth at a time
  // and then drains every full frame, so fewer than two frames ever wait.
  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, encoder_->frame_size * 2));
  mustHave(fifo_.get());
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = kRate;
  frame_->nb_samples = encoder_->frame_size;
  checkAv(av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout), "Cannot describe the AAC frames");
  checkAv(av_frame_get_buffer(frame_.get(), 0), "Cannot make an AAC frame");
}

// The exact length lives in the edit list, which is counted in the movie timescale; at the
// sample rate it holds every frame, where the default of 1000 would round it.
void AacFileWriter::writeHeader() {
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", kRate, 0);
  int written = avformat_write_header(output_.get(), &options);
  av_dict_free(&options);
  checkAv(written, "Cannot write the file's header");
}

void AacFileWriter::write(const float* frames, int64_t count) {
  while (count > 0) {
    // Chunks of at most one encoder frame: with a frame size of 1024, 2500 frames go in as 1024,
    // 1024 and 452.
    int n = static_cast<int>(std::min<int64_t>(count, encoder_->frame_size));
    // Mono planar audio has a single plane; the FIFO only reads from it, and the cast is needed
    // because the API takes void**.
    void* planes[] = {const_cast<float*>(frames)};
    checkAv(av_audio_fifo_write(fifo_.get(), planes, n), "Cannot queue audio for the encoder");
    frames += n;
    count -= n;
    // Only whole frames are encoded here; a partial remainder waits for the next write or for
    // finish.
    encodeQueued(encoder_->frame_size);
  }
}

void AacFileWriter::writeSilence(int64_t count) {
  // One second of zeros, built once and reused for every gap.
  static const std::vector<float> zeros(kRate, 0.0f);
  while (count > 0) {
    int64_t n = std::min<int64_t>(count, kRate);
    write(zeros.data(), n);
    count -= n;
  }
}

void AacFileWriter::finish() {
  // Fewer than one frame can remain, so an atLeast of 1 sends them as a single short last frame.
  encodeQueued(1);
  // A null frame puts the encoder into draining, and writePackets then takes every packet it still
  // holds.
  sendToEncoder(nullptr);
  checkAv(av_write_trailer(output_.get()), "Cannot complete the file");
}

// Encodes whole encoder frames while at least `atLeast` frames wait; the last may be short.
void AacFileWriter::encodeQueued(int64_t atLeast) {
  // With a frame size of 1024, an atLeast of 1024 and 1500 frames waiting, one frame of 1024 is
  // encoded and 476 are left.
  while (av_audio_fifo_size(fifo_.get()) >= atLeast) {
    encodeFrame(std::min(av_audio_fifo_size(fifo_.get()), encoder_->frame_size));
  }
}

void AacFileWriter::encodeFrame(int count) {
  frame_->nb_samples = encoder_->frame_size;  // what a copy made for writing must hold
  // The encoder may still hold a reference to the buffer it was last sent; making the frame
  // writable gives it a buffer of its own, so reading from the FIFO cannot overwrite audio that is
  // still being encoded.
  checkAv(av_frame_make_writable(frame_.get()), "Cannot make an AAC frame");
  frame_->nb_samples = count;
  checkAv(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), count),
          "Cannot take audio for the encoder");
  // Consecutive pts values differ by the previous frame's sample count, so the timestamps leave no
  // gaps.
  frame_->pts = nextPts_;
  nextPts_ += count;
  sendToEncoder(frame_.get());
}

void AacFileWriter::sendToEncoder(AVFrame* frame) {
  checkAv(avcodec_send_frame(encoder_.get(), frame), "Cannot encode AAC");
  writePackets();
}

void AacFileWriter::writePackets() {
  for (;;) {
    int got = avcodec_receive_packet(encoder_.get(), packet_.get());
    // EAGAIN means the encoder wants more input, and EOF means it is fully drained; neither is an
    // error.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    checkAv(got, "Cannot encode AAC");
    // Writing the header may change the stream's time base, so packets are rescaled from the
    // encoder's time base to the stream's.
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    checkAv(av_interleaved_write_frame(output_.get(), packet_.get()), "Cannot write the file");
  }
}

}  // namespace bv::AudioMixer
