// Numbers as programs read them, whatever the user's locale: a point before the fraction, no
// grouping. For texts other programs parse, such as FFmpeg's option and filter texts and CSS.
#pragma once

#include <string>

namespace bv {

// The shortest text that reads back as the same double: "1.5", "0.1", "1e+20". Any thread.
std::string decimalText(double value);

// GTK's start sets the whole C locale from the environment, and with it a German or French
// user's decimal comma; FFmpeg and the C library would then read "1.5" in an option as 1 and
// write 1.5 as "1,5". Both executables call this right after GTK has started: on the main
// thread, before any other thread runs.
void keepCNumbers();

}  // namespace bv
