// The Final Cut commands of the panel ("fcp:state" to "fcp:chooseXML"), registered into the
// bridge with the rest of the command table, and where "fcp:movePlayhead" moves to. Main thread only,
// except playheadTarget, which is a pure function.
#pragma once

#include <cstdint>
#include <memory>

#include "base/args.h"

namespace bv {

class Bridge;
class CommandPanel;

// panel: commands that need it answer their fixed fallback once it is gone; its workspace is
// where "fcp:import" finds Final Cut Pro.
void registerFcpCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

struct PlayheadTarget {
  int64_t value = 0;
  int32_t timescale = 0;

  bool operator==(const PlayheadTarget&) const = default;
};

// "value" at "timescale" when both are usable, else "seconds" at 240000 ticks a second,
// rounded half away from zero. Throws BVError "BAD_ARGS" when neither gives a position.
PlayheadTarget playheadTarget(const Args& args);

}  // namespace bv
