// Where the media library's own messages go: its warnings and errors to the system log, one
// line each, and nothing to the process's standard error. Any thread.
#pragma once

namespace bv::Media {

// Hands the library's messages to the system log from now on, for the whole process; the first
// call does it, later ones do nothing. Every media step reads an input first, so the opener
// calls it before the library is used.
void routeLibraryLog();

}  // namespace bv::Media
