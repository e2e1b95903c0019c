// What the last read of a virtual synthetic image source asks the stream
// pump to have the appliance copy from the previous image instead of
// writing bytes. One record per process: the source sets it while it
// serves a read, the pump clears it before every read and takes it right
// after, on the same thread.
//
// Thread safety: only one synthetic backup may use the record at a time;
// the pump holds syntheticBackupLock for its whole run and refuses to start
// while another run holds it.
#pragma once

#include <mutex>
#include <stdint.h>

struct SyntheticExtentInfo {
    int32_t active = 0;       // 1 when the read produced a run to copy
    int sourceHandle = -1;    // the previous image's appliance descriptor
    int64_t sourceOffset = 0; // byte offset of the run in the previous image file
    int64_t length = 0;       // bytes of the run, unchanged from the read position on
};

extern SyntheticExtentInfo syntheticExtentInfo;

// Held by a synthetic backup from its start to its end.
extern std::mutex syntheticBackupLock;
