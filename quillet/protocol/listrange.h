// The range record of account-layer list requests and replies (136 bytes on
// the wire): start and stop names, the record bound and the list-kind filter
// bits. Records of this shape are also read straight from reply images.
#pragma once

#include "quillet/protocol/blkname.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
struct MSGX_RANGE_T {
    blkname start;
    blkname stop;
    int32_t maxrec; // 0: no limit
    uint32_t flags; // list-kind filter bits
};
#pragma pack(pop)
static_assert(sizeof(MSGX_RANGE_T) == 136, "range record image");
