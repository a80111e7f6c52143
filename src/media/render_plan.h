// The encoder plan for a clip render: a UHD plan with high bit rates when the picture is large
// and the stretch short enough for the byte budget, else an HD plan. Pure; any thread.
#pragma once

#include <cstdint>

namespace bv::Media {

struct Plan {
  bool uhd = false;
  int64_t bitrate = 0;  // average video bit rate, bit/s; the one field the render reads
  int64_t maxrate = 0;  // peak video bit rate, bit/s
};

inline constexpr Plan kUhdPlan{true, 50'000'000, 60'000'000};
inline constexpr Plan kHdPlan{false, 10'000'000, 15'000'000};

// width and height: 0 when the caller has none; maxBytes: 0 for no budget.
Plan plan(int64_t width, int64_t height, double seconds, int64_t maxBytes);

}  // namespace bv::Media
