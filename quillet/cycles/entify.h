// Volume paths carried as one path element ("entified": "_" written "_5F",
// "/" written "_2F"), as the tar stream writer names the members of a whole
// volume. The encoding itself is ustring::escapepath / unescapepath.
//
// Thread safety: a plain function.
#pragma once

#include "quillet/base/ustring.h"

// The plain path of a name whose first element is an entified volume path:
// that element decoded, followed by the rest of the name from its first
// slash after the first character on.
ustring unentify_path(const ustring &name);
