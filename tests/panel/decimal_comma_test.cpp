// Every number the system writes for another program reads the same under a locale whose decimal
// point is a comma, as GTK's start sets for a German user: the mixdown's filter text for FFmpeg,
// the page's JSON answers, SRT stamps and the panel server's headers.
#include <gtest/gtest.h>

#include <functional>

#include "base/args.h"
#include "finalcut/files.h"
#include "media/segment_reader.h"
#include "panel/bridge.h"
#include "scheme_test_support.h"
#include "support/decimal_comma.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

class Recording : public ScriptTarget {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

Task<json> measured(Args) { co_return json{{"seconds", 2.5}, {"peak", 0.25}}; }

// The text of the bridge's answer to a command whose result holds fractions.
std::string bridgeAnswer() {
  auto page = std::make_shared<Recording>();
  auto bridge = Bridge::create();
  bridge->setWebView(page);
  bridge->add("test:measured", measured);
  bridge->receive({{"id", 7}, {"name", "test:measured"}, {"args", json::object()}});
  pumpUntil([&] { return !page->scripts.empty(); });
  return page->scripts.empty() ? "" : page->scripts.front();
}

// A piece that plays a second and a half of its source in one second.
std::string spedUpFilters() {
  AudioMixer::Segment segment;
  segment.sourceStart = 1;
  segment.sourceEnd = 2.5;
  segment.length = 1;
  return AudioMixer::segmentFilters(segment, 48000);
}

std::string rangeHeaders() {
  test::ScratchFolder scratch;
  SchemeHandler handler(scratch.path() / "panel");
  std::string url = handler.vend(scratch.write("clip.mp4", std::string(5000, 'x')));
  auto served = test::serve(handler, url, {{"Range", "bytes=1000-"}});
  return served.header("Content-Range").value_or("") + " " + served.header("Content-Length").value_or("");
}

struct Case {
  const char* name;
  std::function<std::string()> written;
  std::string want;

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"mixdown filters for FFmpeg", spedUpFilters,
     "atrim=start_pts=48000:end_pts=120000,aformat=sample_fmts=flt:sample_rates=24000:channel_layouts=mono,"
     "apad=pad_dur=0.1,atempo=1.5"},
    {"bridge answer", bridgeAnswer,
     R"(window.__bvReply && window.__bvReply(7, {"data":{"peak":0.25,"seconds":2.5},"ok":true}))"},
    {"number read as text", [] { return Args(json{{"at", 2.5}}).string("at").value_or(""); }, "2.5"},
    {"SRT stamps", [] { return Files::srt({{1.5, 3.25, "Hallo"}}); },
     "1\n00:00:01,500 --> 00:00:03,250\nHallo\n"},
    {"byte range headers", rangeHeaders, "bytes 1000-4999/5000 4000"},
};

class DecimalCommaTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecimalCommaTest, WritesNumbersAsUnderTheCLocale) {
  test::DecimalComma comma;
  ASSERT_TRUE(test::DecimalComma::inForce()) << "no decimal-comma locale: scripts/deps generates it";
  EXPECT_EQ(GetParam().written(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Writers, DecimalCommaTest, ::testing::ValuesIn(kCases), test::rowName<Case>);

}  // namespace
}  // namespace bv
