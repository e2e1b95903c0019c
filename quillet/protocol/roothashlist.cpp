// The list of backups of an account: its 116-byte records, their decoding
// into backupinfo, ordering, lookups by time, range filtering and the text,
// XML and debug forms of the list.

#include "quillet/direlem/roothashlist.h"

#include "quillet/base/filetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/pluginid.h"

#include <algorithm>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vector>

namespace
{

const uint32_t metadata_backup = 8;            // backup type of a metadata backup

// "%04d%02d%02d_%02d%02d%02d" of Unix seconds, local or UTC, with "-" and the
// zone name behind it when withzone is set ("UTC" for UTC).
ustring compactdate(uint64_t seconds, bool local, bool withzone)
{
    time_t t = (time_t)seconds;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return ustring();
    ustring text = ustring::sprintf("%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!withzone) return text;
    return ustring::sprintf("%s-%s", text.c_str(), local && tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
}

// A float from a server record as a whole number: not-a-number gives 0 and
// values beyond the 64-bit range are held at its ends.
int64_t floattoint64(float f)
{
    if (isnan(f)) return 0;
    if (f >= 9.2233720368547758e18f) return INT64_MAX;
    if (f <= -9.2233720368547758e18f) return INT64_MIN;
    return (int64_t)f;
}

// The same for a double, held to 32 bits.
int32_t doubletoint32(double d)
{
    if (isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (int32_t)d;
}

bool isexpired(const roothashlistrec &r, uint64_t reftime)
{
    return r.expires != 0 && r.expires < reftime;
}

// Used, not excluded and not expired against reftime (0: nothing expires).
bool isvalid(const roothashlistrec &r, uint64_t reftime)
{
    return r.isused() && (r.flags & roothashlistrec::F_EXCLUDED) == 0 && !isexpired(r, reftime);
}

// The values every printer shows, worked out once.
struct shown {
    explicit shown(const roothashlistrec &r)
        : info(r), label(r.labeltext()), root(r.roothash.hexdigest()),
          retention(info.retentiontype.text()), type(info.backuptype.displayname()),
          consistency(info.appconsistent.text()), seal(info.sealstate.text()),
          prectime(ustring::sprintf("%#lx", (unsigned long)r.created))
    {
        totalbytes = r.totalbytes > 0 ? (float)r.totalbytes : r.totalbytes32;
        created = filetime_to_unix(r.created);
        expires = filetime_to_unix(r.expires);
        partial = (r.flags & roothashlistrec::F_PARTIAL) ? 1 : 0;
        locked = (r.flags & roothashlistrec::F_LOCKED) ? 1 : 0;
        directrestore = (r.backupword & roothashlistrec::W_NODIRECTRESTORE) ? 0 : 1;
        tier = (int)((r.backupword >> roothashlistrec::W_TIERSHIFT) & 3);
    }
    bool ismetadata() const { return info.backuptype.type() == metadata_backup; }

    backupinfo info;
    ustring label, root, retention, type, consistency, seal, prectime;
    float totalbytes;
    uint64_t created, expires;
    int partial, locked, directrestore, tier;
};

} // namespace

// ---- rhlLabel ----

rhlLabel::rhlLabel()
{
    memset(static_cast<void *>(this), 0, sizeof *this);
}

rhlLabel::rhlLabel(const char *label, const char *tag, uint8_t a1, uint8_t a2)
{
    memset(static_cast<void *>(this), 0, sizeof *this);
    aux1 = a1;
    aux2 = a2;
    if (label == nullptr)
        debug::error("rhlLabel::rhlLabel  Invalid (NULL) pointer.");
    else
        memcpy(text, label, strnlen(label, maxtext));
    if (tag != nullptr && tag[0] != 0) {
        hashcode h = lowhash_digest(tag, (uint32_t)strlen(tag));
        taghash = h.bytes[0] != 0 ? h.bytes[0] : 1;
    }
}

bool rhlLabel::isTooLong(const char *t)
{
    return t != nullptr && strnlen(t, textsize) > maxtext;
}

ustring rhlLabel::str() const
{
    return ustring(text, (int)strnlen(text, maxtext));
}

const rhlLabel &rhlLabel::unset()
{
    static const rhlLabel label = [] {
        rhlLabel l;
        memset(l.text, 0xFF, sizeof l.text);
        return l;
    }();
    return label;
}

// ---- roothashlistrec ----

roothashlistrec::roothashlistrec()
{
    memset(static_cast<void *>(this), 0, sizeof *this);
}

int64_t roothashlistrec::totalBytes(bool precise) const
{
    if (precise && !rhlLabel::isTooLong(label.text) && totalbytes > 0) return totalbytes;
    return floattoint64(totalbytes32);
}

bool roothashlistrec::isSealComplete() const
{
    return (backupword & W_SEALINPROGRESS) == 0;
}

bool roothashlistrec::isSealInProgress() const
{
    return (backupword & W_SEALINPROGRESS) != 0;
}

bool roothashlistrec::isSealStale() const
{
    uint64_t now = filetimenow();
    return isSealInProgress() && now > created && now - created > stale_after;
}

ustring roothashlistrec::keyText(int kind, int style) const
{
    switch (kind) {
    case 1:
        return ustring::sprintf("%016lx", (unsigned long)created);
    case 2:
        return labeltext();
    case 3:
        return ustring::sprintf("%07u", labelnum);
    case 0:
    case 4:
    case 5: {
        uint64_t seconds = filetime_to_unix(created);
        if (style == 2) return compactdate(seconds, true, false);
        if (style == 1) return compactdate(seconds, true, true);
        return compactdate(seconds, false, true);
    }
    default:
        return ustring();
    }
}

void roothashlistrec::write(FILE *out, int format, int index, bool showall) const
{
    if (!isused()) return;
    if (out == nullptr && format != 4) return;
    shown s(*this);
    const backupinfo &bi = s.info;
    switch (format) {
    case 0:
        if (s.ismetadata() && !showall) return;
        fprintf(out,
                "[%d]  labelnum: %3d  label: %16s  created: %ld  totalbytes: %.0f ispresentbytes: %.0f  pidnum: %d  "
                "percentnew: %d  expires: %lu  partial: %d  retentiontype: %s  backuptype: %s  zqrindex: %u  "
                "locked: %d  direct_restore: %d  tier: %d  appconsistent: %s sealstate: %s\n",
                index, (int)labelnum, s.label.c_str(), (long)created, (double)s.totalbytes,
                (double)bi.ispresentbytes, (int)bi.pidnum, (int)bi.percentnew, (unsigned long)s.expires, s.partial,
                s.retention.c_str(), s.type.c_str(), (unsigned)bi.zqrindex, s.locked, s.directrestore, s.tier,
                s.consistency.c_str(), s.seal.c_str());
        break;
    case 1:
        fprintf(out,
                "    [%d] (flags: %#x)   created: %lu  root: %s  totalbytes: %.0f  ispresentbytes: %.0f  pidnum: %d  "
                "percentnew: %d  expires: %lu  partial: %d  retentiontype: %s  zqrindex: %u  locked: %d  "
                "direct_restore:  %d  tier: %d  appconsistent: %s sealstate: %s<BR>\n",
                index, flags, (unsigned long)s.created, s.root.c_str(), (double)s.totalbytes,
                (double)bi.ispresentbytes, (int)bi.pidnum, (int)bi.percentnew, (unsigned long)s.expires, s.partial,
                s.retention.c_str(), (unsigned)bi.zqrindex, s.locked, s.directrestore, s.tier,
                s.consistency.c_str(), s.seal.c_str());
        break;
    case 4:
    case 8: {
        ustring text = ustring::sprintf(
            "    [%d] (flags: %#x)   %s %3d  label: %16s  created: %lu (%ld)  root: %s  totalbytes: %.0f  "
            "ispresentbytes: %.0f  pidnum: %d  percentnew: %d  expires: %lu  partial: %d  retentiontype: %s  "
            "zqrindex: %u  locked: %d  direct_restore: %d  tier: %d  appconsistent: %s sealstate: %s",
            index, flags, format == 4 ? "labelnum:" : "id:", (int)labelnum, s.label.c_str(),
            (unsigned long)s.created, (long)created, s.root.c_str(), (double)s.totalbytes,
            (double)bi.ispresentbytes, (int)bi.pidnum, (int)bi.percentnew, (unsigned long)s.expires, s.partial,
            s.retention.c_str(), (unsigned)bi.zqrindex, s.locked, s.directrestore, s.tier, s.consistency.c_str(),
            s.seal.c_str());
        if (format == 4)
            debug::print("%s", text.c_str());
        else
            fprintf(out, "%s\n", text.c_str());
        break;
    }
    case 5:
        fprintf(out, "%s %lu\n", s.root.c_str(), (unsigned long)s.created);
        break;
    case 6:
        fprintf(out,
                "--root=\"%s\" --time=\"%lu\" --size=\"%.0f\" --percentnew=\"%d\" --retentiontype=\"%s\" "
                "--zqrindex=\"%u\" --prectime=\"%s\"\n",
                s.root.c_str(), (unsigned long)s.created, (double)s.totalbytes, (int)bi.percentnew,
                s.retention.c_str(), (unsigned)bi.zqrindex, s.prectime.c_str());
        break;
    case 7:
        fprintf(out, "%3d   %16s   %lu  %s  %.0f  %.0f  %d  %d  %lu  %d  %s  %u  %d  %d  %d  %s %s\n", (int)labelnum,
                s.label.c_str(), (unsigned long)s.created, s.root.c_str(), (double)s.totalbytes,
                (double)bi.ispresentbytes, (int)bi.pidnum, (int)bi.percentnew, (unsigned long)s.expires, s.partial,
                s.retention.c_str(), (unsigned)bi.zqrindex, s.locked, s.directrestore, s.tier,
                s.consistency.c_str(), s.seal.c_str());
        break;
    default:
        fprintf(out, "Unsupported Format (%d)\n", format);
        break;
    }
}

void roothashlistrec::element(xml_message &parent, bool showall) const
{
    shown s(*this);
    if (s.ismetadata() && !showall) return;
    const backupinfo &bi = s.info;
    xml_messagep e(new xml_message(ustring("backuplistrec")));
    e->setattr("flags", ustring::sprintf("%u", flags));
    e->setattr("labelnum", ustring::sprintf("%u", labelnum));
    e->setattr("label", s.label);
    e->setattr("created", ustring::sprintf("%lu", (unsigned long)s.created));
    e->setattr("roothash", s.root);
    e->setattr("totalbytes", ustring::sprintf("%.2f", (double)s.totalbytes));
    e->setattr("ispresentbytes", ustring::sprintf("%.2f", (double)bi.ispresentbytes));
    e->setattr("pidnum", ustring::sprintf("%d", (int)bi.pidnum));
    e->setattr("percentnew", ustring::sprintf("%d", (int)bi.percentnew));
    e->setattr("expires", ustring::sprintf("%lu", (unsigned long)s.expires));
    e->setattr("created_prectime", s.prectime);
    e->setattr("partial", ustring::sprintf("%d", s.partial));
    e->setattr("retentiontype", s.retention);
    e->setattr("backuptype", s.type);
    e->setattr("zqrindex", ustring::sprintf("%u", (unsigned)bi.zqrindex));
    e->setattr("locked", ustring::sprintf("%d", s.locked));
    e->setattr("direct_restore", ustring::sprintf("%d", s.directrestore));
    e->setattr("tier", ustring::sprintf("%d", s.tier));
    e->setattr("appconsistent", s.consistency);
    e->setattr("sealstate", s.seal);
    parent.children.push_back(e);
}

ustring roothashlistrec::line() const
{
    shown s(*this);
    const backupinfo &bi = s.info;
    ustring full = roothash.hexdigest();
    ustring shortroot = ustring::sprintf("%.10s...", full.c_str());
    return ustring::sprintf(
        "flags: %#x  labelnum: %3d  label: %16s  created: %lu  root: %s  totalbytes: %.0f  ispresentbytes: %.0f  "
        "pidnum: %d  percentnew: %d  expires: %lu  partial: %d  retentiontype: %s  zqrindex: %u  locked: %d  "
        "direct_restore: %d  tier: %d  appconsistent: %s sealstate: %s",
        flags, (int)labelnum, s.label.c_str(), (unsigned long)s.created, shortroot.c_str(), (double)s.totalbytes,
        (double)bi.ispresentbytes, (int)bi.pidnum, (int)bi.percentnew, (unsigned long)s.expires, s.partial,
        s.retention.c_str(), (unsigned)bi.zqrindex, s.locked, s.directrestore, s.tier, s.consistency.c_str(),
        s.seal.c_str());
}

// ---- backupinfo ----

backupinfo::backupinfo()
    : newformat(false), ispresentbytes(0), pidnum(0), percentnew(0), isencrypted(false), sealinprogress(false),
      nodirectrestore(false), tier(0), zqrindex(0)
{
}

backupinfo::backupinfo(const roothashlistrec &rec) : backupinfo()
{
    uint32_t w = rec.backupword;
    newformat = (w & roothashlistrec::W_NEWFORMAT) != 0;
    if (!newformat) {
        memcpy(&ispresentbytes, &w, sizeof ispresentbytes);
        if (rec.totalbytes32 > 0) {
            float share = ispresentbytes * 100.0f / rec.totalbytes32;
            percentnew = (int8_t)doubletoint32(100.0 - (double)share);
        }
        return;
    }
    pidnum = w & roothashlistrec::W_PIDNUM;
    tier = (w >> roothashlistrec::W_TIERSHIFT) & 3;
    nodirectrestore = (w & roothashlistrec::W_NODIRECTRESTORE) != 0;
    isencrypted = (w & roothashlistrec::W_ENCRYPTED) != 0;
    appconsistent = appconsistenttype((w >> roothashlistrec::W_APPSHIFT) & 7);
    sealinprogress = (w & roothashlistrec::W_SEALINPROGRESS) != 0;
    sealstate = ::sealstate(sealinprogress ? ::sealstate::inprogress : ::sealstate::complete);
    percentnew = (int8_t)((w >> roothashlistrec::W_PERCENTSHIFT) & 0x7F);
    retentiontype = retentiontypes((uint8_t)((rec.flags >> 20) & 0xF));
    if (rec.flags & roothashlistrec::F_TYPEVALID) {
        backuptype = ::backuptype((uint32_t)rec.backuptype);
        zqrindex = rec.zqrindex;
    }
}

// ---- roothashlist ----

roothashlist::roothashlist() : listbase() {}

roothashlist::roothashlist(uint32_t capacity) : listbase(capacity, RECSIZE, VERSION)
{
    if (header() != nullptr) header()->type = TYPE;
}

roothashlist::roothashlist(const fileref &block) : listbase(block) {}

roothashlist::roothashlist(const listhdr *hdr) : listbase(hdr) {}

roothashlist::roothashlist(const void *image, uint32_t length) : listbase(image, length) {}

roothashlist::~roothashlist() = default;

void *roothashlist::operator new(size_t size)
{
    return memman::getspace(size, "roothashlist");
}

void roothashlist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "roothashlist");
}

const roothashlistrec &roothashlist::emptyrecord()
{
    static const roothashlistrec empty;
    return empty;
}

uint32_t roothashlist::capacity() const
{
    // Slots are read as records only when they are records: an image of some
    // other record size is treated as holding none.
    if (!defined() || header()->recSize != RECSIZE) return 0;
    return header()->recMax;
}

roothashlistrec *roothashlist::slot(uint32_t i) const
{
    return reinterpret_cast<roothashlistrec *>(recordptr(i));
}

bool roothashlist::add(const roothashlistrec &rec)
{
    if (capacity() == 0) {
        debug::error("roothashlist::add  empty list");
        return false;
    }
    if (rec.labelnum == 0) {
        debug::fatal("roothashlist::add undefined labelnum");
        return false;
    }
    bool added = listbase::add(&rec);
    if (added) sort(0);
    return added;
}

bool roothashlist::hide()
{
    uint32_t n = capacity();
    if (n == 0) {
        debug::error("roothashlist::hide  empty list");
        return false;
    }
    for (uint32_t i = 0; i < n; i++)
        slot(i)->roothash = hashcode::nullhash();
    return true;
}

uint64_t roothashlist::mostRecentTime() const
{
    uint32_t n = capacity();
    if (n == 0) {
        debug::error("roothashlist::mostRecentTime  empty list");
        return 0;
    }
    uint64_t now = filetimenow(), best = 0;
    for (uint32_t i = 0; i < n; i++) {
        const roothashlistrec *r = slot(i);
        if (isvalid(*r, now) && r->created > best) best = r->created;
    }
    return best;
}

uint64_t roothashlist::nextOldestAfterTime(uint64_t t) const
{
    uint32_t n = capacity();
    if (n == 0) {
        debug::error("roothashlist::nextOldestAfterTime  empty list");
        return 0;
    }
    uint64_t best = 0;
    for (uint32_t i = 0; i < n; i++) {
        const roothashlistrec *r = slot(i);
        if (r->isused() && r->created > t && (best == 0 || r->created < best)) best = r->created;
    }
    return best;
}

bool roothashlist::setAt(const roothashlistrec &rec, uint32_t index)
{
    if (index >= capacity()) return false;
    roothashlistrec copy = rec;
    if (copy.labelnum == 0) copy.labelnum = slot(index)->labelnum;
    return set(&copy, index);
}

void roothashlist::sortat(int direction, uint64_t reftime)
{
    uint32_t n = capacity();
    if (n == 0) return;
    // Rank: valid records, then used invalid ones, then free slots.
    auto rank = [reftime](const roothashlistrec &r) { return !r.isused() ? 2 : isvalid(r, reftime) ? 0 : 1; };
    bool newestfirst = direction == 1;
    std::vector<roothashlistrec> recs(slot(0), slot(0) + n);
    std::stable_sort(recs.begin(), recs.end(), [&](const roothashlistrec &a, const roothashlistrec &b) {
        int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        if (ra != 0) return false;
        return newestfirst ? a.created > b.created : a.created < b.created;
    });
    memcpy(slot(0), recs.data(), (size_t)n * sizeof(roothashlistrec));
}

void roothashlist::sort(int direction)
{
    sortat(direction, filetimenow());
}

void roothashlist::sortIgnoringExpiry(int direction)
{
    sortat(direction, 0);
}

int32_t roothashlist::lookup(uint64_t t, bool needunexpired, bool exactonly, const hashcode *hash) const
{
    uint32_t n = capacity();
    if (n == 0 || t == 0) return -1;
    uint64_t reftime = needunexpired ? filetimenow() : 0;
    auto candidate = [&](const roothashlistrec &r) {
        return isvalid(r, reftime) && (hash == nullptr || hashcode::compare(r.roothash, *hash) == 0);
    };
    for (uint32_t i = 0; i < n; i++)
        if (candidate(*slot(i)) && slot(i)->created == t) return (int32_t)i;
    // A whole-second time stands for its whole second: records kept with a
    // finer creation time still match it.
    if (exactonly || t % filetime_ticks_per_second != 0) return -1;
    uint64_t seconds = filetime_to_unix(t);
    for (uint32_t i = 0; i < n; i++)
        if (candidate(*slot(i)) && filetime_to_unix(slot(i)->created) == seconds) return (int32_t)i;
    return -1;
}

int32_t roothashlist::findByTime(uint64_t t) const
{
    return lookup(t, true, false, nullptr);
}

int32_t roothashlist::findByTimeIncludingExpired(uint64_t t) const
{
    return lookup(t, false, false, nullptr);
}

int32_t roothashlist::findByExactTime(uint64_t t) const
{
    return lookup(t, false, true, nullptr);
}

int32_t roothashlist::findByTimeAndHash(const hashcode &hash, uint64_t t) const
{
    return lookup(t, true, false, &hash);
}

bool roothashlist::containsTimeAndHash(const hashcode &hash, uint64_t t) const
{
    return findByTimeAndHash(hash, t) != -1;
}

const roothashlistrec &roothashlist::recordByTime(uint64_t t, int32_t &index, bool includeexpired) const
{
    index = includeexpired ? findByTimeIncludingExpired(t) : findByTime(t);
    return index < 0 ? emptyrecord() : *slot((uint32_t)index);
}

int roothashlist::nthValid(int n, uint64_t *time, char *hashtext) const
{
    if (time != nullptr) *time = 0;
    if (hashtext != nullptr) hashtext[0] = 0;
    uint32_t cap = capacity();
    if (time == nullptr || hashtext == nullptr || cap == 0 || n < 0 || (uint32_t)n >= header()->recCnt) return -1;
    uint64_t now = filetimenow();
    int seen = 0;
    for (uint32_t i = 0; i < cap; i++) {
        const roothashlistrec *r = slot(i);
        if (!isvalid(*r, now)) continue;
        if (seen++ < n) continue;
        ustring hex = r->roothash.hexdigest();
        memcpy(hashtext, hex.c_str(), 40);
        hashtext[40] = 0;
        *time = filetime_to_unix(r->created);
        return 0;
    }
    return -1;
}

void roothashlist::terminateLabels()
{
    uint32_t n = capacity();
    for (uint32_t i = 0; i < n; i++)
        if (slot(i)->isused()) slot(i)->label.text[rhlLabel::maxtext] = 0;
}

void roothashlist::unlockAll()
{
    uint32_t n = capacity();
    for (uint32_t i = 0; i < n; i++)
        if (slot(i)->isused()) slot(i)->flags &= ~(uint32_t)roothashlistrec::F_LOCKED;
}

bool roothashlist::applyRange(const MSGX_RANGE_T *range)
{
    if (range == nullptr) return false;
    // The range's wire image: start and stop names of 64 bytes each, the
    // request flags word at byte 132.
    const unsigned char *image = reinterpret_cast<const unsigned char *>(range);
    char start[65], stop[65];
    size_t ns = strnlen((const char *)image, 64), nt = strnlen((const char *)image + 64, 64);
    memcpy(start, image, ns);
    start[ns] = 0;
    memcpy(stop, image + 64, nt);
    stop[nt] = 0;
    uint32_t requestflags;
    memcpy(&requestflags, image + 132, sizeof requestflags);
    return applyRange(start, stop, requestflags);
}

bool roothashlist::applyRange(const char *start, const char *stop, uint32_t requestflags)
{
    uint32_t n = capacity();
    if (n == 0) return false;
    uint64_t first = filetime_to_unix(start != nullptr ? strtoull(start, nullptr, 16) : 0);
    uint64_t last = filetime_to_unix(stop != nullptr ? strtoull(stop, nullptr, 16) : 0);
    uint64_t now = filetimenow();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        roothashlistrec *r = slot(i);
        if (!r->isused()) continue;
        uint64_t created = filetime_to_unix(r->created);
        bool keep;
        if (r->flags & roothashlistrec::F_EXCLUDED)
            keep = false;
        else if (created < first || (last != 0 && created > last))
            keep = false;
        else if (!(requestflags & R_SEALINPROGRESS) && backupinfo(*r).sealstate.value == ::sealstate::inprogress)
            keep = false;
        else if ((requestflags & R_LOCKED) && (r->flags & roothashlistrec::F_LOCKED))
            keep = true;
        else
            keep = !isexpired(*r, now) || (requestflags & R_EXPIRED) != 0;
        if (keep)
            kept++;
        else
            r->flags &= roothashlistrec::F_KEEPONFREE;
    }
    header()->recCnt = kept;
    return true;
}

int32_t roothashlist::reserved0() const
{
    return defined() ? header()->rsrv[0] : 0;
}

bool roothashlist::matches(uint32_t index, const MSGX_RANGE_T *request) const
{
    uint32_t requestflags = 0;
    if (request != nullptr) memcpy(&requestflags, reinterpret_cast<const unsigned char *>(request) + 132, 4);
    return matches(index, requestflags, nullptr);
}

bool roothashlist::matches(uint32_t index, uint32_t requestflags, const pluginidlist *plugins) const
{
    roothashlistrec r;
    if (index >= capacity() || !getrecord(&r, index)) {
        debug::print("Unable to get index:%d", (int)index);
        r = roothashlistrec();
    }
    if (plugins != nullptr && !plugins->empty() && plugins->excludes((int32_t)backupinfo(r).pidnum)) return false;
    if ((r.flags & roothashlistrec::F_PARTIAL) && !(requestflags & R_PARTIAL)) return false;

    uint32_t wanted = (requestflags >> R_RETSHIFT) & 0x1F;
    uint32_t held = (r.flags >> 20) & 0xF;
    if (wanted != 0x1F) {
        bool none = (wanted & retentiontypes::none) != 0 && held == 0;
        if (!none && held != wanted && (held & wanted) == 0) return false;
    }

    uint32_t type = (requestflags >> R_TYPESHIFT) & 0xF;
    if (type == 0) return true;
    uint32_t held_type = (r.flags & roothashlistrec::F_TYPEVALID) ? r.backuptype : 0;
    return type == held_type;
}

void roothashlist::print() const
{
    if (!defined()) {
        debug::print("BackupList Empty");
        return;
    }
    debug::print("BackupList Header:");
    listbase::print();
    debug::print("BackupList Records: (%d)", (int)header()->recCnt);
    uint32_t n = capacity();
    for (uint32_t i = 0; i < n; i++)
        slot(i)->write(nullptr, 4, (int)i, true);
}

void roothashlist::printTo(FILE *out, int format, const char *prefix, bool showall) const
{
    if (out == nullptr || !defined()) return;
    const char *pre = prefix != nullptr ? prefix : "";
    uint32_t n = capacity();
    if (format == 2 || format == 3) {
        xml_messagep doc(new xml_message(ustring("backuplist")));
        doc->setattr("version", "3.0");
        for (uint32_t i = 0; i < n; i++)
            if (slot(i)->isused()) slot(i)->element(*doc, showall);
        ustring xml = doc->simage("\n", true);
        fprintf(out, "%s%s\n", pre, xml.c_str());
        return;
    }
    printheader(out, format, "backuplist", nullptr, 3.0);
    for (uint32_t i = 0; i < n; i++) {
        const roothashlistrec *r = slot(i);
        if (!r->isused()) continue;
        if (pre[0] != 0) fputs(pre, out);
        r->write(out, format, (int)i, showall);
    }
}
