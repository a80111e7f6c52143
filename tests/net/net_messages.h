// The failure sentences the network layer gives the page, as the people using it read them.
#pragma once

namespace bv::test {

inline constexpr const char* kUnreachable = "Couldn't reach Brelvo. Check your internet connection and try again.";
inline constexpr const char* kStalled = "The connection stalled. Please check your internet connection and try again.";

}  // namespace bv::test
