// The polling of an appliance file copy that the single-file replication and
// the replication threads share. The appliances move the data; the host only
// asks how far the copy has come, one window at a time.
//
// Thread safety: free functions; the stop byte may be written by any thread.
#pragma once
#include "platform/quoralink/quoralink.h"
#include "zqrmgr/zqrapicalls.h"

#include <stdint.h>
#include <string>

// Pause after a status window that came back short (the copy is behind),
// in milliseconds; 10 unless a test or benchmark changed it.
uint32_t zqr_filecopy_pause_ms();
void zqr_set_filecopy_pause_ms(uint32_t ms);
// Sleeps the pause once.
void zqr_filecopy_pause();

// Asks zqp_filecopy_status for windows of window bytes from 0 until copied is
// no longer below length or *stop is non-zero; step(progress) runs after each
// answer. A status that reports more than is left ends the loop (copied is
// capped at length) instead of running on past the end. A failed status
// throws its code with failMessage. Returns the bytes copied.
template <class Step>
uint64_t zqr_poll_filecopy(int src, int dst, uint64_t length, uint64_t window, const uint8_t *stop,
                           const std::string &failMessage, Step step)
{
    uint64_t copied = 0;
    while (copied < length && !__atomic_load_n(stop, __ATOMIC_ACQUIRE)) {
        uint64_t progress = 0;
        int rc = zqp_filecopy_status(src, dst, copied, window, &progress);
        if (rc != 0) throw ZQRMgrException((uint32_t)rc, failMessage, "zqrmgr/zqrfilecopy", __LINE__);
        copied = progress > length - copied ? length : copied + progress;
        step(progress);
        if (copied < length && progress < window) zqr_filecopy_pause();
    }
    return copied;
}
