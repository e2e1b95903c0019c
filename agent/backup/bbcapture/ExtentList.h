// Extent lists: cutting them into pieces (a number of bytes taken from a
// cursor in a list, and a list split into parts of equal byte counts, as the
// multi-stream save gives each plex its share of a volume), and the
// extent-list file a list is kept in between the processes of a multi-stream
// backup: a 32-bit count in host byte order, then that many 24-byte extents
// in host byte order (offset, length, first word, second word); nothing else.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include <wchar.h>

// A list of extents with its count.
class StreamExtentList
{
  public:
    // count zeroed extents.
    explicit StreamExtentList(uint32_t count) : extents(count), count(count) {}
    virtual ~StreamExtentList() = default;

    std::vector<DiskExtent> extents; // count of them
    uint32_t count;                  // extents.size()
};

// The list kept in the extent-list file path (a new object the caller
// deletes), or null for a null path or a file that cannot be opened. A file
// whose size is not that of the count it starts with, or that cannot be
// read, throws a plain std::exception.
StreamExtentList *load_extent_list(const wchar_t *path);
// Writes extents into the extent-list file path (created with mode 0600, or
// replaced). 1 when written; 0 for no path, no extents, or a file that cannot
// be opened or written.
int save_extent_list(const StreamExtentList *extents, const wchar_t *path);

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
