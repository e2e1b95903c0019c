// runcounters: the counters of one statistics block of a backup run that the
// per-run context adds to and reads: bytes and items processed, bytes read and
// written, skipped items, progress, compression and a percentage histogram.
// The context keeps three built-in blocks and every asset record points to
// one of its own.
//
// Thread safety: every counter is an atomic double changed by compare-and-swap,
// so any thread may add to any counter at any time.
#pragma once

#include "quillet/base/atomic.h"

#include <stdint.h>

class runcounters
{
  public:
    runcounters() = default;
    runcounters(const runcounters &) = delete;
    runcounters &operator=(const runcounters &) = delete;

    // Counts a file of bytes under its whole percentage (0 to 100; outside
    // values go to the nearest end).
    void add_percent_sample(double bytes, int percent);
    double percent_count(int percent) const;
    double percent_bytes(int percent) const;

    atomicdouble bytesprocessed;    // file bytes processed
    atomicdouble filesprocessed;    // files processed
    atomicdouble foldersprocessed;  // folders processed
    atomicdouble bytesread;         // bytes read from the source
    atomicdouble byteswritten;      // bytes written to the target (set, not added)
    atomicdouble progressbytes;     // bytes counted as progress of the asset
    atomicdouble expectedbytes;     // bytes the asset is expected to hold
    atomicdouble aclskipfiles;      // files whose ACLs were skipped
    atomicdouble aclskipfolders;    // folders whose ACLs were skipped
    atomicdouble dataskipfiles;     // files whose data was skipped
    atomicdouble dataskipfolders;   // folders whose data was skipped
    atomicdouble compressedbytes;   // bytes after compression
    atomicdouble uncompressedbytes; // bytes before compression
    atomicdouble synchashbytes;     // bytes hashed synchronously

  private:
    atomicdouble percentcount[101]; // files per whole percent
    atomicdouble percentsum[101];   // bytes per whole percent
};
