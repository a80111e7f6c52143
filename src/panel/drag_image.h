// The picture a drag out of the panel shows: its label in white on a violet pill.
// Needs no display; main thread only.
#pragma once

#include <gdk/gdk.h>

#include <string>

#include "base/glib_ptr.h"

namespace bv {

// The widest image. A label that would make it wider ends in an ellipsis; line breaks in a label
// show as symbols, so the image is one line high.
constexpr int kDragImageMaxWidth = 420;

// An empty label shows "Brelvo". The pill is 24 wider and 12 taller than the measured text.
GObjectPtr<GdkTexture> dragImage(const std::string& label);

}  // namespace bv
