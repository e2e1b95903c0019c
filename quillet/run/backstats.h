// backstats: the statistics block of a backup run and of each of its assets.
// It is a stats record (bytes and counts by reason and data class) that
// also keeps the run's file totals, the number of directories completed, a
// size histogram of the atomic chunks sent, and the counters the run context
// adds to and its progress line reads (bytes and items processed, bytes read
// and written, skipped items, compression, a percentage histogram, and the
// files read, reused from the previous backup and failed). At the end of a top directory
// its contents become one XML element "SUMMARY", which the directory cycle
// hands to the debug log's event sink under the tag "LOGSTATS".
//
// Thread safety: shared by every cycle and thread of a run. Counters are
// added to by compare-and-swap, suspended is atomic, and the sample
// distribution of the histogram has a lock of its own.
#pragma once

#include "quillet/base/atomic.h"
#include "quillet/base/stats.h"
#include "quillet/io/filestats.h"
#include "quillet/base/xml_message.h"

#include <atomic>
#include <mutex>
#include <stdint.h>

class backstats : public stats
{
  public:
    enum : int { BUCKETS = 17 };

    backstats();
    ~backstats() override;

    // While on, update counts nothing.
    void suspend(bool on) { suspended = on; }
    bool issuspended() const { return suspended.load(); }
    // Counts value for reason and the chunk kind byte (a hashtype): in the
    // base table unless skip is set, in the atomic-chunk histogram for kinds
    // 1 and 4, in element's own statistics when it holds a file's, and in
    // totalfilebytes for file data (kinds 0, 1 and 4) of any reason but
    // "excluded". Returns value.
    double update(int reason, const filestatsref &element, uint8_t kind, bool skip, double value);
    // Counts one new atomic chunk of size bytes in the histogram: bucket i
    // holds sizes above 8 * 2^(i-1) up to 8 * 2^i, bucket 16 everything larger.
    void addatomsize(double size);
    // The "SUMMARY" element of the block; snapview gives "snapview_stat".
    xml_messagep summary(bool snapview) const;

    double bucket(int i) const { return i >= 0 && i < BUCKETS ? atombuckets[i].get() : 0; }
    double atomcount() const { return atomchunks.get(); }
    // The sample distribution of the sizes counted (a copy, taken under its lock).
    statvalue atomsizes() const;

    // Counts a file of bytes under its whole percentage (0 to 100; outside
    // values go to the nearest end).
    void add_percent_sample(double bytes, int percent);
    double percent_count(int percent) const;
    double percent_bytes(int percent) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    atomicdouble totalfilebytes;    // file data bytes; also raised by the context's progress counting
    atomicdouble totalfilecount;    // files, raised by the file and directory cycles
    atomicdouble totalprimarybytes; // reported; nothing adds to it
    atomicdouble dirscompleted;     // directory cycles destroyed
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
    atomicdouble filesread;         // regular files whose data was read from the source
    atomicdouble filesreused;       // files settled from the previous backup without reading their data
    atomicdouble filesfailed;       // entries not backed up: files not read, folders not listed

  private:
    atomicdouble atombuckets[BUCKETS];
    atomicdouble atomchunks;     // chunks counted in the histogram
    mutable std::mutex distlock; // guards dist
    statvalue dist;              // sizes of the chunks counted
    std::atomic<bool> suspended;
    atomicdouble percentcount[101]; // files per whole percent
    atomicdouble percentsum[101];   // bytes per whole percent
};
