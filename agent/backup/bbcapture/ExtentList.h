// Cutting extent lists into pieces: a number of bytes taken from a cursor
// in a list, and a list split into parts of equal byte counts, as the
// multi-stream save gives each plex its share of a volume.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

// Appends to out the next wanted bytes of list from the cursor (extent
// index, offset into that extent), cutting the last extent taken, and moves
// the cursor past them. Nothing when wanted <= 0 or the cursor is at the end.
void TakeExtentBytes(const std::vector<DiskExtent> &list, std::vector<DiskExtent> &out, int64_t wanted,
                     size_t &index, int64_t &offset);

// Appends parts lists to out, each with the next (total + parts - 1) / parts
// bytes of list in order; the last ones are empty when the earlier ones used
// the list up. parts <= 0 appends nothing.
void SplitExtentList(const std::vector<DiskExtent> &list, std::vector<std::vector<DiskExtent>> &out,
                     int parts);
