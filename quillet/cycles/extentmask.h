// Extent maps from 64-bit block masks, for the data-extent diagnostic: bit i
// of a mask stands for block i of 64 equal blocks, a set bit for a block that
// holds data.
//
// Thread safety: plain functions over the caller's values.
#pragma once

#include "quillet/direlem/dataextents.h"

#include <stdint.h>

// The map of the set blocks of mask with blocks of blocksize bytes: one
// extent per run of set bits, ascending; total file size 64 * blocksize.
// The caller keeps 64 * blocksize below 2^31.
dataextents extents_from_mask(uint64_t mask, int32_t blocksize);
// Writes the map's image into a scratch list file and drops it; its debug
// line is the trace a failed check leaves. Nothing for an empty map.
void dump_extents(const dataextents &map);
