// Clips whose last stored picture is damaged, read by the render and the stills. Their decoders
// run on several threads, and such a decoder tells of a damaged packet only where that packet's
// picture would come out: for the last ones, while it drains at the clip's end, after the file
// was read whole. The damage costs that picture alone, as with a decoder on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "media/av_handles.h"
#include "media/clip_render.h"
#include "media/media_input.h"
#include "media/still_frame.h"
#include "media_fixtures.h"
#include "still_test_support.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

constexpr int kFrames = 50;  // two seconds at 25 fps
constexpr double kFrameSeconds = 0.04;

// Frame N's flat brightness, as video-range luma, and as a JPEG (full range) holds it.
double lumaAt(int frame) { return 16 + 2 * frame; }
double jpegLuma(double videoLuma) { return (videoLuma - 16) * 255 / 219; }

struct Case {
  const char* name;
  std::vector<std::string> encoding;  // ffmpeg's options for the pictures

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Each stores its last frames out of order, ending on a picture shown before the last frame, so
// the damaged last stored picture is told of before the last frame comes out.
const Case kCases[] = {
    {"HEVC",
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
      "log-level=error:keyint=25:bframes=2:b-adapt=0:open-gop=0:lossless=1"}},
    {"interlaced H.264",
     {"-vf", "setfield=tff", "-flags", "+ildct+ilme", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "1", "-g", "25",
      "-bf", "2", "-x264-params", "b-adapt=0"}},
    {"H.264",
     {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "1", "-g", "25", "-bf", "2", "-x264-params", "b-adapt=0"}},
};

struct StoredPicture {
  int64_t position = 0;  // where its packet starts in the file
  int64_t pts = 0;
};

// The video packets, in the order the file stores them.
std::vector<StoredPicture> storedPictures(const fs::path& file) {
  av::InputPtr input = Media::openInput(file);
  int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  std::vector<StoredPicture> pictures;
  av::PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video) pictures.push_back({packet->pos, packet->pts});
    av_packet_unref(packet.get());
  }
  return pictures;
}

// An MP4 packet starts with its first unit's length; one longer than the file leaves the decoder
// nothing it can split, so the packet is refused whole.
void damageLastStoredPicture(const fs::path& file) {
  auto pictures = storedPictures(file);
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  ASSERT_LT(pictures.back().pts,
            std::max_element(pictures.begin(), pictures.end(), [](auto& a, auto& b) { return a.pts < b.pts; })->pts)
      << "the last stored picture is the last frame";
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekp(pictures.back().position);
  bytes.write("\xff\xff\xff\xff", 4);
  ASSERT_TRUE(bytes.good());
}

class ThreadedDecodingTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    const std::string pictures =
        "color=c=black:size=128x96:rate=25:duration=2,format=yuv420p,geq=lum='16+2*N':cb=128:cr=128";
    std::vector<std::string> args = {"-f", "lavfi", "-i", pictures, "-f", "lavfi", "-i", "sine=duration=2"};
    args.insert(args.end(), c.encoding.begin(), c.encoding.end());
    args.insert(args.end(), {"-c:a", "aac", clip().string()});
    test::runFfmpeg(args);
    damageLastStoredPicture(clip());
  }
  fs::path clip() const { return folder_ / "damaged.mp4"; }
  test::TempFolder folder_;
};

TEST_P(ThreadedDecodingTest, TheRenderKeepsEveryWholePicture) {
  fs::path out = folder_ / "render.mp4";
  runUntilDone(Media::render(clip(), 0, kFrames * kFrameSeconds, out, Media::kHdPlan), std::chrono::seconds(60));
  auto made = test::readClip(out);
  ASSERT_GE(made.frames, kFrames - 1);
  EXPECT_NEAR(made.lumas.back(), lumaAt(kFrames - 1), 2.0);
}

TEST_P(ThreadedDecodingTest, TheStillOfTheLastFrameShowsIt) {
  std::string url = runUntilDone(Media::frame(clip(), (kFrames - 1) * kFrameSeconds, 240), std::chrono::seconds(30));
  auto picture = test::readDataUrl(url, folder_ / "still.jpg");
  EXPECT_NEAR(picture.luma, jpegLuma(lumaAt(kFrames - 1)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Media, ThreadedDecodingTest, ::testing::ValuesIn(kCases), rowName<Case>);

}  // namespace
}  // namespace bv
