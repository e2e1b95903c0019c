// upath: the engine's path value: a sequence of path elements plus the
// attribute bits "starts with a separator" and "ends with a separator",
// independent of how the path is written. Only the Unix kind (1) is here so
// far; a path built for another kind holds nothing and reads as empty.
//
// Thread safety: a value; one object is used by one thread at a time.
#pragma once

#include <stdint.h>

#include <vector>

#include "quillet/base/ustring.h"

class upath {
public:
    // Kind numbers of the text forms.
    enum { unixkind = 1 };

    upath() : kind(0), attrs(0) {}
    // Parses text of the given kind: every non-empty piece between slashes is
    // an element; a leading slash roots the path, a trailing one is kept as
    // the trailing-separator attribute.
    explicit upath(const ustring &text, int kind = unixkind);

    // The text: elements joined by sep, sep first when rooted and last when the
    // trailing-separator attribute is set (a lone sep for a root).
    ustring image(char sep) const;
    // Sets or clears the trailing-separator attribute.
    void settrailingsep(bool on);

private:
    enum : uint32_t { startsep = 1, endsep = 2, isabs = 4 };

    int kind;                    // path kind (1 Unix), 0 for none
    std::vector<ustring> elems;  // elements, outermost first, never empty
    uint32_t attrs;              // startsep, endsep, isabs
};
