// dataextents: the (offset, length) ranges of a sparse object in ascending
// order with the object's total size, as a container passes them to its form.
// One process-wide empty list stands where no extents apply.
//
// Thread safety: none; a list belongs to one caller at a time, and the empty
// list is never changed.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

class dataextents {
public:
    // An empty list of unknown total size.
    dataextents() : totalsize(-1) {}

    // Drops every range; the total size becomes unknown.
    void clear() { ranges.clear(); totalsize = -1; }
    // Adds the range [offset, offset + length) after the last one.
    void add(uint64_t offset, uint64_t length) { ranges.emplace_back(offset, length); }
    // The ranges, in order.
    const std::vector<std::pair<uint64_t, uint64_t>> &extents() const { return ranges; }
    // Sum of the ranges' lengths.
    uint64_t totallength() const;
    // The process-wide empty list.
    static const dataextents &empty();

    int64_t totalsize; // the object's size, -1 when unknown

private:
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // (offset, length), ascending
};
