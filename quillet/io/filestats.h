// filestats: the statistics record of one file (or data element) of a
// backup run. It is a stats record (bytes and counts by reason and hash
// kind) that also keeps the element's path and nominal size, how many of its
// data hashes were found in the hash cache, found present or sent, and the
// moment the backup of its content began. The file and data cycles make one
// per element; the run's statistics pass each update on to it. Its
// destruction offers the element to the run's list of top files.
//
// Thread safety: update may be called from several threads at once (every
// counter changes by compare-and-swap); setstart belongs to the file cycle's
// thread; construction and destruction to one thread.
#pragma once

#include "quillet/base/atomic.h"
#include "quillet/base/countptr.h"
#include "quillet/base/stats.h"
#include "quillet/base/upath.h"

#include <stdint.h>

class hashcode;
class utar_flags_info;

class filestats : public stats
{
  public:
    // flags outlives the record and is only read; name is copied.
    filestats(const utar_flags_info *flags, const upath &name, double size);
    // Offers the element to the top-files list when "filestats" is above 0,
    // its score reaches "filestatmin" and its content was started.
    ~filestats() override;

    // The base's update with the hash's kind; a data hash of kind 0, 1 or 4
    // with reason 6, 7 or 8 also counts in atomcount (even when suppressed).
    void update(int why, const hashcode &hash, bool flag, double value);
    // Stamps the start of the content's backup (seconds since the process
    // started) when "filestats" is above 0 and size reaches a tenth of "filestatmin".
    void setstart();

    // The score that ranks the element among the top files.
    double score() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    upath name;                   // the element's path, an own copy
    atomicdouble size;            // nominal size in bytes
    const utar_flags_info *flags; // the run's options, not owned
    atomicdouble atomcount;       // data hashes of kinds 0, 1, 4 with reasons 6 to 8
    double start;                 // seconds since start of the content's backup, -1 until stamped
};

typedef refcounter<filestats> filestatsref;
