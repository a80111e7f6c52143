// Fresh random UUIDs in canonical text form. Any thread.
#pragma once

#include <string>

namespace bv {

// Upper case, as job ids, offer ids, run ids and upload names use.
std::string newUuid();
// Lower case, as the scheme server's tokens use.
std::string newLowerUuid();

}  // namespace bv
