// sparsemap: where a file on disk holds data, as its file system reports it,
// so that a backup of a sparse file reads and stores only its data ranges and
// leaves its holes out.
//
// Thread safety: plain functions over a path; nothing is shared.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>
#include <utility>
#include <vector>

namespace sparsemap
{
// One data range: offset and length in bytes.
typedef std::pair<int64_t, int64_t> range;

// The data ranges of the file at path, of size bytes, in ascending order;
// holes shorter than minhole bytes are taken into the data around them, and
// at most maxranges ranges are given. True only when the file has holes (the
// ranges hold fewer than size bytes): false for a file that is not sparse,
// one whose size is not size now, one whose file system cannot tell, one that
// cannot be opened, and when the holes need more than maxranges ranges.
// ranges is emptied first and left empty on false.
bool dataranges(const ustring &path, int64_t size, int64_t minhole, size_t maxranges,
                std::vector<range> &ranges);
} // namespace sparsemap
