// The system log: one line per failure, starting "Brelvo". Any thread.
#pragma once

#include <string_view>

namespace bv {

// Writes line to syslog(3) unchanged; callers start it with "Brelvo".
void systemLog(std::string_view line);

}  // namespace bv
