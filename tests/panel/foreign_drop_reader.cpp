// Another application, in a process of its own, that a drag is dropped on: it covers a
// rectangle of the screen, asks the drop for one target as it takes it, prints what the drag
// offered and what it received, and exits. Its exit status is 0 when data arrived.
//   foreign_drop_reader x y width height target ready-file
// The ready file is written once the window is on the screen. Output: "offered <target>" for
// each target of the drag, then a line "received" and after it the data as it came.
#include <sys/prctl.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "base/main_queue.h"
#include "foreign_drop_target.h"

namespace {

// A test that never drags leaves no reader behind for long.
constexpr std::chrono::seconds kLongestWait{60};

}  // namespace

int main(int argc, char** argv) {
  // A test that dies takes its reader with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 7) {
    std::cerr << "usage: foreign_drop_reader x y width height target ready-file\n";
    return 2;
  }
  int place[4] = {};
  for (int i = 0; i < 4; ++i) {
    const char* text = argv[i + 1];
    auto [end, error] = std::from_chars(text, text + std::strlen(text), place[i]);
    if (error != std::errc() || *end) {
      std::cerr << "not a whole number: " << text << '\n';
      return 2;
    }
  }
  bv::test::ForeignDropTarget target(bv::test::ForeignDropTarget::Answer::Take, place[0],
                                     place[1], place[2], place[3], argv[5]);
  std::ofstream(argv[6]) << "ready\n";
  bv::pumpUntil([&] { return target.finished(); }, kLongestWait);
  for (const auto& offered : target.offered()) std::cout << "offered " << offered << '\n';
  if (!target.received()) return 1;
  std::cout << "received\n" << *target.received();
  return 0;
}
