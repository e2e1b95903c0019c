// Statistics list: counters with magnitudes, pending changes, monthly records
// and their print forms.
#include "quillet/protocol/statlist.h"

#include "quillet/base/debug.h"

#include <math.h>
#include <string.h>
#include <time.h>

namespace
{

// Keeps counters in partnered records: changes collect in c and n records, and update() folds them
// into their a and m partners through modify(), which also carries a 32-bit overflow into the
// record of the next digit. A child's counters reach a parent through update(child), which takes
// the child's pending records; swapforparent() and swapforremoval() first rename some of the
// child's totals so that they count as pending. The header's timeStart and timeEnd are shared
// state: update() sets both, update(child) counts timeEnd down and setMonth() reads timeStart.
// Codes are four bytes without a terminator, so they are copied and compared with memcpy and
// memcmp.
statrec mkrec(const char *code, uint32_t value, uint32_t flags)
{
    statrec r;
    r.flags = flags;
    memcpy(r.code, code, 4);
    r.value = value;
    return r;
}

const char *const monthnames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keys are in the reduced form that description() builds: class a, l or m, magnitude digit 1, and
// x in place of a month letter. An entry keyed with class c or n would never match.
struct desc {
    const char *code;
    const char *text;
} const descriptions[] = {
    {"atb1", "Bytes backed up"},
    {"acb1", "Bytes from files in local cache"},
    {"abp1", "Bytes already present on server"},
    {"aqh1", "Bytes hit in quickhash"},
    {"abe1", "Bytes excluded by exclusion list"},
    {"abs1", "Bytes skipped due to constraints"},
    {"aab1", "Atom bytes transmitted"},
    {"acp1", "Composite bytes transmitted"},
    {"asb1", "Slice bytes transmitted"},
    {"adr1", "Directory bytes transmitted"},
    {"afd1", "Total files backed up"},
    {"atd1", "Total duration of all backups"},
    {"atr1", "Bytes removed (subtract from \"Bytes backed up\""},
    {"aac1", "Number of accounts created"},
    {"ada1", "Number of accounts deleted"},
    {"ama1", "Number of machines created"},
    {"adm1", "Number of machines deleted"},
    {"asp1", "Number of blocks created by split operation"},
    {"ahs1", "Number of hashes created"},
    {"ahd1", "Number of hashes deleted"},
    {"ltr1", "Local- Default time between updates (sec)"},
    {"lcr1", "Local- Counter reset value = #of child updates before update parent"},
    {"lcu1", "Local- Number of statlist updates performed"},
    {"mtx1", "Monthly- Bytes backed up"},
    {"mpx1", "Monthly- Bytes already on server"},
};

bool sameclass(char c, char a, char b)
{
    return c == a || c == b;
}

} // namespace

// When the base could not set up the list, defined() is false and the object stays empty, because
// header() must not be written then.
statlist::statlist(uint32_t n, const statrec &first) : listbase(n, RECSIZE, VERSION)
{
    if (!defined()) return;
    header()->type = KIND;
    add(&first);
}

// Linear scan comparing all four code bytes, so the magnitude digit counts: atb1 and atb2 are
// different records. On a miss *out is left untouched, which is why callers preset their pointer
// to null.
int statlist::search(const char *code, statrec **out) const
{
    if (!defined()) {
        debug::error("statlist::search  empty statlist (hdr %p, table %p, record %p)", (void *)header(),
                     (void *)recordptr(0), (void *)out);
        return -1;
    }
    for (uint32_t i = 0; i < header()->recMax; i++) {
        statrec *r = rec(i);
        if ((r->flags & USED) && memcmp(r->code, code, 4) == 0) {
            if (out != nullptr) *out = r;
            return (int)i;
        }
    }
    return -1;
}

// Creates a counter together with the partner records that modify() will look for. The class
// decides how many: one record for l, 24 for m or n, two for the rest.
bool statlist::addStat(const statrec &r)
{
    char cls = r.code[0];
    if (cls == 'l') {
        if (add(&r)) return true;
        debug::error("statlist::addStat  unable to create new local statistic");
        return false;
    }
    if (cls == 'm' || cls == 'n') {
        // Either monthly class makes both records of each month a to l, all starting at 0; the
        // month letter passed in r is overwritten.
        for (char month = 'a'; month <= 'l'; month++)
            for (char c : {'m', 'n'}) {
                statrec m = r;
                m.code[0] = c;
                m.code[2] = month;
                m.value = 0;
                if (!add(&m)) {
                    debug::error("statlist::addStat  unable to create new monthly statistic");
                    return false;
                }
            }
        return true;
    }
    // The given value goes to the pending c record and the total starts at 0, so the amount is
    // counted once, when update() folds the pair.
    statrec a = r, c = r;
    a.code[0] = 'a';
    a.value = 0;
    c.code[0] = 'c';
    if (add(&a) && add(&c)) return true;
    debug::error("statlist::addStat  unable to create new accumulative or change statistic");
    return false;
}

bool statlist::addStat(const char *code, uint32_t value, uint32_t flags)
{
    return addStat(mkrec(code, value, flags));
}

// Adds 83 records: 16 change codes with their totals make 32, three local codes make 3, and two
// monthly codes make 48. Block type 2 starts with one pending account and type 1 with one pending
// machine; the other counters start at 0.
bool statlist::addDefaults(int blocktype)
{
    static const char *const changes[] = {"ctb1", "ccb1", "cbp1", "cqh1", "cbe1", "cbs1", "cab1", "ccp1",
                                          "csb1", "cdr1", "cfd1", "ctd1", "csp1", "chs1", "cac1", "cma1"};
    for (const char *code : changes) {
        uint32_t v = 0;
        if (strcmp(code, "cac1") == 0) v = blocktype == 2;
        if (strcmp(code, "cma1") == 0) v = blocktype == 1;
        if (!addStat(code, v, 1)) {
            debug::error("statlist::addDefaults  error adding default stat");
            return false;
        }
    }
    for (const char *code : {"ltr1", "lcr1", "lcu1", "ntx1", "npx1"})
        if (!addStat(code, 0, 1)) {
            debug::error("statlist::addDefaults  error adding default local stat");
            return false;
        }
    return true;
}

// Adds a single record with no partner, unlike addStat().
bool statlist::addValue(const char *code, uint32_t value, uint32_t flags)
{
    statrec r = mkrec(code, value, flags | USED);
    return add(&r);
}

// Splits x into base 2^32 digits, highest first, one record per digit; the fourth character of
// code is replaced by the digit's magnitude. For x = 2^32 + 5, n becomes 1, the record ending in 2
// gets 1, and the remainder 5 goes to the record ending in 1 through the recursive call.
bool statlist::addDouble(const char *code, uint32_t flags, double x)
{
    const double base = 4294967296.0;
    char c[4];
    memcpy(c, code, 4);
    if (x < base) {
        c[3] = '1';
        return addValue(c, (uint32_t)x, flags);
    }
    int n = 0;
    double q = x;
    while (q >= base) {
        q /= base;
        n++;
    }
    c[3] = (char)('1' + n);
    if (!addValue(c, (uint32_t)q, flags)) return false;
    double r = x - trunc(q) * pow(base, n);
    if (r > 0) return addDouble(code, flags, r);
    // An exact multiple leaves no remainder to recurse on, so zero records are written for the
    // lower digits. For 3 * 2^32 the record ending in 2 holds 3 and the one ending in 1 holds 0;
    // without the latter getDouble() would stop at once and find nothing.
    for (int k = n - 1; k >= 0; k--) {
        c[3] = (char)('1' + k);
        if (!addValue(c, 0, flags)) return false;
    }
    return true;
}

// Sums the records from digit 1 upwards, each weighted 2^32 times more than the one before, and
// stops at the first missing digit. Values 5 and 1 in digits 1 and 2 give 4294967301. With no
// digit 1 record it returns false and out is 0.
bool statlist::getDouble(const char *code, double &out) const
{
    out = 0;
    char c[4];
    memcpy(c, code, 4);
    double scale = 1;
    bool found = false;
    for (char k = '1'; k <= '9'; k++) {
        c[3] = k;
        statrec *r = nullptr;
        if (!defined() || search(c, &r) < 0) break;
        out += r->value * scale;
        scale *= 4294967296.0;
        found = true;
    }
    return found;
}

// An amount of 0 does not mean "add nothing": it folds the pending partner into an a or m record
// and clears the partner. Any other amount is added to the record as it stands, whatever its
// class.
bool statlist::modify(int index, uint32_t amount)
{
    if (!defined() || index < 0 || (uint32_t)index >= header()->recMax) {
        debug::error("statlist::modify  empty statlist or invalid parameter");
        return false;
    }
    statrec *r = rec((uint32_t)index);
    uint32_t old = r->value;
    if (amount != 0) {
        r->value += amount;
    } else {
        char cls = r->code[0];
        if (cls != 'a' && cls != 'm') {
            debug::error("statlist::modify  was not designed for this operation");
            return false;
        }
        char pc[4];
        memcpy(pc, r->code, 4);
        pc[0] = cls == 'a' ? 'c' : 'n';
        statrec *partner = nullptr;
        if (search(pc, &partner) < 0) {
            debug::error("statlist::modify   unable to find -chg- stat");
            return false;
        }
        r->value += partner->value;
        // Clearing the partner right after the addition keeps a later fold from counting the same
        // change twice.
        partner->value = 0;
    }
    // Less than 2^32 is added, so the sum wraps at most once, and it wrapped exactly when the
    // result is below the old value: 0xFFFFFFF0 + 0x20 gives 0x10.
    if (r->value >= old) return true;
    // The 32-bit value wrapped: carry one into the next magnitude.
    statrec up = *r;
    up.code[3]++;
    int at = search(up.code);
    // The carry is a non-zero amount, so this call adds instead of folding. It may wrap in turn
    // and carry on to the digit after that.
    if (at >= 0) return modify(at, 1);
    up.value = 1;
    if (addStat(up)) return true;
    debug::error("statlist::modify   failed to expand statistic");
    return false;
}

// Zero must return early, because modify() would take it as a request to fold. It therefore
// succeeds even when the code does not exist; a non-zero amount for a missing code gives false.
bool statlist::addToStat(const char *code, uint32_t amount)
{
    if (amount == 0) return true;
    int i = search(code);
    return i >= 0 && modify(i, amount);
}

// A missing code is created with add(), not addStat(), so just this one record appears, without a
// partner.
bool statlist::addToStatOrCreate(const char *code, uint32_t amount)
{
    if (amount == 0) return true;
    int i = search(code);
    if (i >= 0) return modify(i, amount);
    statrec r = mkrec(code, amount, 1);
    return add(&r);
}

char statlist::monthletter(int offset, uint64_t ticks)
{
    // Ticks are 100-nanosecond units counted from 1601; dividing gives seconds, and the
    // subtraction moves the origin to 1970. The month is taken in UTC.
    time_t t = ticks == 0 ? time(nullptr) : (time_t)(ticks / 10000000ULL - 11644473600ULL);
    struct tm tm;
    gmtime_r(&t, &tm);
    // The second + 12 and % 12 keep negative offsets in range: January (0) with offset -1 gives
    // -1, then 11, which is 'l'.
    return (char)('a' + ((tm.tm_mon + offset) % 12 + 12) % 12);
}

// Opens the current month: its m and n records are zeroed the first time they are met and marked
// MONTHSTARTED, so further calls in the same month keep their values.
void statlist::setMonth()
{
    if (!defined()) {
        debug::error("statlist::setMonth  empty statlist");
        return;
    }
    char now = monthletter(0);
    // MONTHSTARTED alone cannot tell this March from last March in a list left idle, so a
    // timeStart at least 365 days old also forces a reset.
    bool stale = (int64_t)header()->timeStart + 31536000 <= (int64_t)time(nullptr);
    for (uint32_t i = 0; i < header()->recMax; i++) {
        statrec *r = rec(i);
        if (!(r->flags & USED) || !sameclass(r->code[0], 'm', 'n')) continue;
        if (r->code[2] == now) {
            if (!(r->flags & MONTHSTARTED) || stale) r->value = 0;
            r->flags |= MONTHSTARTED;
        } else {
            // Other months keep their values but lose the mark, so they restart from 0 when their
            // turn comes round again.
            r->flags &= ~(uint32_t)MONTHSTARTED;
        }
    }
}

// Stops at the first pair that cannot be folded. Pairs already folded stay so with a pending value
// of 0, so a repeated call does not count them twice.
bool statlist::update()
{
    if (!defined()) {
        debug::error("statlist::update  empty statlist");
        return false;
    }
    for (uint32_t i = 0; i < header()->recMax; i++) {
        statrec *r = rec(i);
        if (!(r->flags & USED) || !sameclass(r->code[0], 'm', 'a')) continue;
        if (!modify((int)i, 0)) {
            debug::error("statlist::update  unable to modify stat");
            return false;
        }
    }
    int lcu = search("lcu1");
    if (lcu >= 0) modify(lcu, 1);
    statrec *ltr = nullptr, *lcr = nullptr;
    search("ltr1", &ltr);
    search("lcr1", &lcr);
    // timeStart becomes the time from which the next update is due, for example now + 300 when
    // ltr1 holds 300; timeEnd becomes the number of child updates to count down. A missing record
    // counts as 0.
    header()->timeStart = (uint64_t)time(nullptr) + (ltr ? ltr->value : 0);
    header()->timeEnd = lcr ? lcr->value : 0;
    return true;
}

// Takes only the child's pending c and n records, working on copies, so the child is not changed
// and its totals are ignored.
bool statlist::update(const statlist &child)
{
    if (!defined() || !child.defined()) {
        debug::error("statlist::update  empty statlist");
        return false;
    }
    for (uint32_t i = 0; i < child.header()->recMax; i++) {
        statrec r = *child.rec(i);
        if (!(r.flags & USED)) continue;
        // An x in the month place stands for "the current month", so that month is opened before
        // the code is pointed at it.
        if (r.code[0] == 'n' && r.code[2] == 'x') {
            setMonth();
            r.code[2] = monthletter(0);
        }
        if (!sameclass(r.code[0], 'n', 'c')) continue;
        int at = search(r.code);
        if (at < 0) {
            if (!addStat(r)) {
                debug::error("statlist::update  unable to create new statistic");
                return false;
            }
        } else if (r.value != 0 && !modify(at, r.value)) {
            return false;
        }
    }
    header()->timeEnd--;
    return true;
}

// Compares and replaces three characters, so the magnitude digit survives: aac2 becomes cac2. It
// works in both directions, and a second pass restores the names. Callers must have checked that
// the list is defined.
void statlist::swapcodes(const char *const (*pairs)[2], int n)
{
    for (uint32_t i = 0; i < header()->recMax; i++) {
        statrec *r = rec(i);
        for (int k = 0; k < n; k++) {
            if (memcmp(r->code, pairs[k][0], 3) == 0) {
                memcpy(r->code, pairs[k][1], 3);
                // Leaving the loop matters: the renamed code now equals the other half of the same
                // pair and would be swapped straight back.
                break;
            }
            if (memcmp(r->code, pairs[k][1], 3) == 0) {
                memcpy(r->code, pairs[k][0], 3);
                break;
            }
        }
    }
}

// Folding first leaves the pending records at 0, then the names of total and change are exchanged.
// With aac1 = 7 and cac1 = 2 the list ends with cac1 = 9 and aac1 = 0, so a parent's update(child)
// adds the full 9.
bool statlist::swapforparent()
{
    if (!update()) return false;
    static const char *const pairs[][2] = {{"aac", "cac"}, {"ama", "cma"}, {"asp", "csp"}, {"ahs", "chs"}};
    swapcodes(pairs, 4);
    return true;
}

// Renames the totals to the pending codes of deletions: 9 accounts in aac1 become cda1 = 9, which
// a parent then adds to its count of deleted accounts, leaving its count of created ones alone.
bool statlist::swapforremoval()
{
    if (!update()) return false;
    static const char *const pairs[][2] = {{"aac", "cda"}, {"ama", "cdm"}, {"asp", "csd"}, {"ahs", "chd"}};
    swapcodes(pairs, 4);
    return true;
}

bool statlist::haspending() const
{
    if (!defined()) return false;
    for (uint32_t i = 0; i < header()->recMax; i++) {
        statrec *r = rec(i);
        if ((r->flags & USED) && sameclass(r->code[0], 'c', 'n') && r->value != 0) return true;
    }
    return false;
}

// Reduces the code to its table key and remembers what was removed. For ntc2 the key is mtx1, and
// the text gains the power 1, "Mar" and the pending note. A code with no entry gives an empty
// text.
ustring statlist::description(const statrec &r)
{
    char c[5];
    memcpy(c, r.code, 4);
    c[4] = 0;
    bool monthly = false, pending = false;
    int month = 0, power = 0;
    if (c[0] == 'n' || c[0] == 'm') {
        if (c[0] == 'n') pending = true;
        c[0] = 'm';
        monthly = true;
        month = (((unsigned char)c[2] - 'a') % 12 + 12) % 12;
        c[2] = 'x';
    } else if (c[0] == 'c') {
        c[0] = 'a';
        pending = true;
    }
    if (c[3] != '1') {
        power = c[3] - '1';
        c[3] = '1';
    }
    const char *text = nullptr;
    for (const desc &d : descriptions)
        if (memcmp(d.code, c, 4) == 0) text = d.text;
    if (text == nullptr) return ustring();
    ustring out(text);
    if (power != 0) out += ustring::sprintf(" x(2^32)^%d", power);
    if (monthly) out += ustring::sprintf("  - %s", monthnames[month]);
    if (pending) out += "  (pending changes)";
    return out;
}

void statlist::print() const
{
    if (!defined()) {
        debug::print("Statlist Empty");
        return;
    }
    debug::print("Statlist Header:");
    listbase::print();
    debug::print("Statlist Records:");
    for (uint32_t i = 0; i < header()->recMax; i++) {
        const statrec *r = rec(i);
        if (!(r->flags & USED)) continue;
        debug::print("    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", (int)i, r->flags, r->code[0],
                     r->code[1], r->code[2], r->code[3], r->value, description(*r).c_str());
    }
}

// An undefined list still gets its header and footer, because the loop tests defined() before
// touching the list header.
void statlist::printto(FILE *stream, int format) const
{
    printheader(stream, format, "statlist", "", 2.0);
    for (uint32_t i = 0; defined() && i < header()->recMax; i++) {
        const statrec *r = rec(i);
        if (!(r->flags & USED)) continue;
        const char *k = r->code;
        ustring d = description(*r);
        switch (format) {
        case 0: {
            // The summary shows one line per counter: records above digit 1 are skipped since
            // getDouble() adds them in, and pending and housekeeping records are left out.
            if (k[3] != '1' || k[0] == 'c' || k[0] == 'n') break;
            if (!memcmp(k, "ltr1", 4) || !memcmp(k, "lcr1", 4) || !memcmp(k, "lcu1", 4)) break;
            double v = 0;
            getDouble(k, v);
            fprintf(stream, "  %c%c%c   %.0f   %s\n", k[0], k[1], k[2], v, d.c_str());
            break;
        }
        case 1:
            fprintf(stream, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s  <BR>", (int)i, r->flags, k[0],
                    k[1], k[2], k[3], r->value, d.c_str());
            break;
        case 2:
        case 3:
            fprintf(stream, "<statlistrec  ");
            fprintf(stream, "flags=\"%#x\" ", r->flags);
            fprintf(stream, "id=\"%c%c%c%c\" ", k[0], k[1], k[2], k[3]);
            fprintf(stream, "value=\"%#x\" ", r->value);
            fprintf(stream, "description=\"%s\" ", d.c_str());
            fprintf(stream, "/>\n");
            break;
        case 4:
            // Format 4 writes its records to the debug log, not to the stream.
            debug::print("    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", (int)i, r->flags, k[0], k[1],
                         k[2], k[3], r->value, d.c_str());
            break;
        case 5:
            fprintf(stream, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s\n", (int)i, r->flags, k[0], k[1],
                    k[2], k[3], r->value, d.c_str());
            break;
        case 6:
            fprintf(stream, "--index=\"%d\" --flags=\"0x%x\" --id=\"%c%c%c%c\" --value=\"0x%x\"  --desc=\"%s\"\n",
                    (int)i, r->flags, k[0], k[1], k[2], k[3], r->value, d.c_str());
            break;
        case 7: fprintf(stream, "%c%c%c%c  %#x\n", k[0], k[1], k[2], k[3], r->value); break;
        case 8:
            fprintf(stream, "    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", (int)i, r->flags, k[0], k[1],
                    k[2], k[3], r->value, d.c_str());
            break;
        default: fprintf(stream, "Unsupported Format (%d)\n", format); break;
        }
    }
    printfooter(stream, format, "statlist");
}
