/*
 * Counts the bytes and items of a backup run by reason and kind of data, and turns the totals into
 * one XML element. Data enters through update, which passes it to the base table, the file's own
 * statistics, the chunk histogram and the file byte total; summary reads the table and totals
 * back. The counters are read one after another, so a summary taken while threads still add need
 * not show a single moment.
 */
#include "quillet/run/backstats.h"

#include "quillet/base/memman.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/timer.h"

MEMMAN_POOLED(backstats)

backstats::backstats() : suspended(false) {}

backstats::~backstats() = default;

double backstats::update(int reason, const filestatsref &element, uint8_t kind, bool skip, double value)
{
    if (suspended) return value;
    // The base table takes the data class from the kind byte of a hash.
    hashcode h;
    h.bytes[0] = kind;
    stats::update(reason, h, skip, value);
    if (!skip && (kind == 1 || kind == 4)) addatomsize(value);
    if (element) element->update(reason, h, skip, value);
    if (!skip && reason != EXCLUDED && (kind == 0 || kind == 1 || kind == 4)) totalfilebytes.add(value);
    return value;
}

void backstats::addatomsize(double size)
{
    {
        // The distribution is a compound value and needs the lock; the buckets below are atomic
        // and are raised outside it.
        std::lock_guard<std::mutex> hold(distlock);
        dist.add(size);
    }
    int i = 0;
    double top = 8;
    // A size of 100 passes the tops 8, 16, 32 and 64 and stops at 128, which is bucket 4. The
    // index test leaves larger sizes in the last bucket.
    while (i < BUCKETS - 1 && size > top) {
        i++;
        top *= 2;
    }
    atombuckets[i].add(1);
    atomchunks.add(1);
}

namespace
{

int percentbucket(int percent)
{
    return percent < 0 ? 0 : (percent > 100 ? 100 : percent);
}

} // namespace

void backstats::add_percent_sample(double bytes, int percent)
{
    int b = percentbucket(percent);
    percentcount[b].increment();
    percentsum[b].add(bytes);
}

double backstats::percent_count(int percent) const
{
    return percentcount[percentbucket(percent)].get();
}

double backstats::percent_bytes(int percent) const
{
    return percentsum[percentbucket(percent)].get();
}

statvalue backstats::atomsizes() const
{
    std::lock_guard<std::mutex> hold(distlock);
    return dist;
}

xml_messagep backstats::summary(bool snapview) const
{
    xml_messagep x(new xml_message(ustring("SUMMARY")));
    auto put = [&](const char *group, int reason, double v) {
        x->setattr(ustring::sprintf("%s_%s", group, reasonname(reason)), ustring::sprintf("%.0f", v));
    };
    // The range tests rely on the order of the reason constants, so inserting or moving one
    // changes which attributes are written.
    for (int i = NOREASON; i <= ZQSENT; i++) {
        put("filebytes", i, bytes(PLAIN, i));
        if (i <= REDUCED) put("filecount", i, count(PLAIN, i));
        if (i >= HASHCACHE && i <= SENT) {
            put("chunkcount", i, count(PLAIN, i));
            put("dirbytes", i, bytes(DIRRECIPE, i));
            put("compbytes", i, bytes(COMPOSITE, i));
            put("dircount", i, count(DIRRECIPE, i));
            put("compcount", i, count(COMPOSITE, i));
        }
    }
    x->setattr("elapsed", ustring::sprintf("%.0f", timesincestart()));
    x->setattr("totalfilecount", ustring::sprintf("%.0f", totalfilecount.get()));
    x->setattr("totalfilebytes", ustring::sprintf("%.0f", totalfilebytes.get()));
    x->setattr("totalprimarybytes", ustring::sprintf("%.0f", totalprimarybytes.get()));
    x->setattr("snapview_stat", snapview ? "true" : "false");
    return x;
}
