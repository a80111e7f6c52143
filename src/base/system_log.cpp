/*
 * Sends each line to syslog as a user-facility notice.
 */
#include "base/system_log.h"

#include <syslog.h>

#include <string>

namespace bv {

void systemLog(std::string_view line) {
  std::string text(line);
  syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace bv
