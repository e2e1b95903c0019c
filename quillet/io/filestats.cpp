// The per-file statistics record and the line it leaves in the run's list
// of top files.
#include "quillet/io/filestats.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/timer.h"
#include "quillet/options/utar_flags_info.h"

// Gathers the counters of one element and turns them into a single log line when the record is
// destroyed. Updates go first to the base counters, which score and the destructor read back, and
// then to atomcount. The start time is stamped only when the size reaches a threshold, and an
// element without a stamp leaves no line, so setstart has to run before destruction.
filestats::filestats(const utar_flags_info *flags, const upath &name, double size)
    : stats(), name(ustring(), upath::unixkind, 0), size(0.0), flags(flags), atomcount(0.0), start(-1.0)
{
    this->name = name;
    this->size.set(size);
}

double filestats::score() const
{
    // Sent data weigh most: 3 sent, 4 present and 10 hash cache hits give 60 + 20 + 10 = 90.
    return count(PLAIN, SENT) * 20 + count(PLAIN, ISPRESENT) * 5 + count(PLAIN, HASHCACHE);
}

filestats::~filestats()
{
    if (!flags || flags->filestats <= 0) return;
    double s = score();
    if (s < (double)flags->filestatmin || !(start > -1.0)) return;
    debug::filelog(flags->filestats,
                   "<file score=\"%.0f\" name=\"%s\" size=\"%.0f\" fcache=\"%.0f\" hcache=\"%.0f\" "
                   "ispresent=\"%.0f\" atomsent=\"%.0f\" compsent=\"%.0f\" atomcount=\"%.0f\" start=\"%.2f\" "
                   "elapsed=\"%.2f\" />\n",
                   s, s, name.image('/').c_str(), size.get(), count(PLAIN, FILECACHE),
                   count(PLAIN, HASHCACHE), count(PLAIN, ISPRESENT), count(PLAIN, SENT),
                   count(COMPOSITE, SENT), atomcount.get(), start, timesincestart() - start);
}

void filestats::update(int why, const hashcode &hash, bool flag, double value)
{
    stats::update(why, hash, flag, value);
    uint8_t kind = hash.bytes[0];
    if (hashtype(kind).isdir()) return;
    if ((why == HASHCACHE || why == ISPRESENT || why == SENT) && hashtype(kind).isatomicdata())
        atomcount.increment();
}

void filestats::setstart()
{
    if (!flags || flags->filestats <= 0) return;
    // With filestatmin 1000 the size must reach 100; a smaller element keeps start at -1.
    double threshold = (double)flags->filestatmin * 0.1;
    if (!(size.get() >= threshold)) return;
    start = timesincestart();
}

void *filestats::operator new(size_t size)
{
    return memman::getspace(size, "filestats");
}

void filestats::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filestats");
}
