// The restore side of the container element: the path fix-up that turns a
// hex-framed one-element path back into the path it spells before a path is
// looked up in a backup. The meta type members of udirelem live with the
// element (quillet/container/udirelem_meta.cpp).
//
// Thread safety: get_corrected_path keeps no state; any thread may call it.
#pragma once

#include "quillet/base/upath.h"
#include "quillet/container/udirelem.h"

// A copy of path, corrected: a relative one-element path without trailing
// separator whose text is framed by '@' and holds an even number of hex
// digits becomes the path those bytes spell (mode flag 0); with
// rebuildabsolute an absolute path is parsed again from its image (mode
// flag 1). Any other path comes back unchanged.
upath get_corrected_path(const upath &path, bool rebuildabsolute);
