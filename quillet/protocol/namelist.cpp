// Name and domain lists of the account tree.
#include "quillet/protocol/namelist.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

int namerec_kind(const namerec &r)
{
    if (!(r.flags & listbase::USED)) return 0;
    if (r.flags & namelist::MACHINE) return 1;
    if (r.flags & namelist::DIRECTORY) return 2;
    return -1;
}

void namerec_print(FILE *stream, const namerec &r, int index, int format)
{
    if (!(r.flags & (listbase::USED | namelist::PRINTALWAYS))) return;
    char name[65];
    memcpy(name, r.name.bytes, 64);
    name[64] = 0;
    hashcode loc(r.location), pswd(r.pswd);
    ustring locs = loc.isnull() ? ustring("NO LOCATION - RECORD MAY BE CORRUPT") : loc.hexdigest();
    switch (format) {
    case 4:
        debug::print("    [%d] (flags: %#x) name: %s   location: %s   pswd: %s", index, r.flags, name,
                     loc.hexdigest().c_str(), pswd.hexdigest().c_str());
        break;
    case 8:
        fprintf(stream, "    [%d] (flags: %#x) name: %s   location: %s   pswd: %s\n", index, r.flags, name,
                loc.hexdigest().c_str(), pswd.hexdigest().c_str());
        break;
    case 0:
    case 5:
    case 7:
        fprintf(stream, "%d  %s", namerec_kind(r), name);
        if (!pswd.isnull())
            fprintf(stream, "\tlocation: %s\tpswd: %s", locs.c_str(), pswd.hexdigest().c_str());
        fprintf(stream, "\n");
        break;
    case 1:
        fprintf(stream, "%d  %s", namerec_kind(r), name);
        fprintf(stream, "   location: %s", locs.c_str());
        if (!pswd.isnull())
            fprintf(stream, "   pswd: <A href=\"javascript: getBlock('/%s')\">%s</A>",
                    pswd.hexdigest().c_str(), pswd.hexdigest().c_str());
        fprintf(stream, "<BR>\n");
        break;
    case 2:
    case 3: {
        const char *el = "invalidrecord";
        if (r.flags & listbase::USED) {
            if (r.flags & namelist::MACHINE)
                el = "machine";
            else if (r.flags & namelist::DIRECTORY)
                el = "directory";
        }
        fprintf(stream, "<%s  ", el);
        fprintf(stream, "flags=\"%#x\" ", r.flags);
        fprintf(stream, "name=\"%s\" ", name);
        fprintf(stream, "location=\"%s\" ", locs.c_str());
        if (!pswd.isnull()) fprintf(stream, "password=\"%s\" ", pswd.hexdigest().c_str());
        fprintf(stream, "/>\n");
        break;
    }
    default:
        fprintf(stream, "Unsupported Format (%d)\n", format);
        break;
    }
}

// ---------------------------------------------------------------- namelist

namelist::namelist(uint32_t capacity) : listbase(capacity, RECSIZE, VERSION)
{
    if (defined()) header()->type = KIND;
}

void namelist::sort()
{
    if (!defined()) return;
    qsort(recordptr(0), header()->recMax, header()->recSize, [](const void *a, const void *b) {
        const namerec *x = (const namerec *)a, *y = (const namerec *)b;
        bool ux = x->flags & USED, uy = y->flags & USED;
        if (ux && uy) {
            char nx[65], ny[65];
            memcpy(nx, x->name.bytes, 64);
            memcpy(ny, y->name.bytes, 64);
            nx[64] = ny[64] = 0;
            return strcasecmp(nx, ny);
        }
        return (int)uy - (int)ux;
    });
}

void namelist::print() const
{
    if (!defined()) return;
    debug::print("Namelist Header:");
    listbase::print();
    debug::print("Namelist Records: (%d)", (int)header()->recCnt);
    for (uint32_t i = 0; i < header()->recMax; i++)
        namerec_print(nullptr, *rec(i), (int)i, 4);
}

void namelist::printto(FILE *stream, int format) const
{
    printheader(stream, format, "namelist", "", 2.0);
    for (uint32_t i = 0; defined() && i < header()->recMax; i++)
        namerec_print(stream, *rec(i), (int)i, format);
    printfooter(stream, format, "namelist");
}

bool namelist::addsorted(const namerec &r)
{
    uint32_t before = count();
    if (!add(&r)) return false;
    if (count() != before) sort();
    return true;
}

void namelist::filter(int kind)
{
    if (!defined()) {
        debug::print("%s  Namelist Empty", KP_FUNC);
        return;
    }
    uint32_t want = kind == 1 ? (uint32_t)MACHINE : kind == 2 ? (uint32_t)DIRECTORY : 0u;
    for (uint32_t i = 0; i < header()->recMax; i++) {
        namerec *r = rec(i);
        if ((r->flags & USED) && (want == 0 || !(r->flags & want))) r->flags &= KEEPMASK;
    }
}

bool namelist::hide()
{
    if (!defined()) {
        debug::print("%s  Namelist Empty", KP_FUNC);
        return false;
    }
    for (uint32_t i = 0; i < header()->recMax; i++)
        memset(rec(i)->pswd, 0, 20);
    return true;
}

int namelist::search(const char *name) const
{
    if (name == nullptr || strnlen(name, 64) >= 64 || !defined()) {
        debug::error("namelist::search  invalid parameter or undefined list");
        return -1;
    }
    for (uint32_t i = 0; i < header()->recMax; i++) {
        const namerec *r = rec(i);
        if ((r->flags & USED) && strncmp(r->name.text(), name, 64) == 0 && r->name.bytes[63] == 0)
            return (int)i;
    }
    return -1;
}

int namelist::search(const char *name, const hashcode &digest) const
{
    int i = search(name);
    if (i < 0 || hashcode(rec((uint32_t)i)->pswd) != digest) return -1;
    return i;
}

bool namelist::select(const MSGX_RANGE_T &range)
{
    if (!defined()) {
        debug::error("namelist::select  namelist is not defined!");
        return false;
    }
    bool nocase = range.flags & 1;
    auto cmp = [nocase](const blkname &a, const blkname &b) {
        char x[65], y[65];
        memcpy(x, a.bytes, 64);
        memcpy(y, b.bytes, 64);
        x[64] = y[64] = 0;
        return nocase ? strcasecmp(x, y) : strcmp(x, y);
    };
    header()->recCnt = 0;
    for (uint32_t i = 0; i < header()->recMax; i++) {
        namerec *r = rec(i);
        if (!(r->flags & USED)) continue;
        bool keep;
        if (range.stop.isempty() && (range.flags & 2))
            keep = cmp(r->name, range.start) <= 0;
        else
            keep = cmp(r->name, range.start) >= 0 && (range.stop.isempty() || cmp(r->name, range.stop) <= 0);
        if (keep)
            header()->recCnt++;
        else
            r->flags &= KEEPMASK;
    }
    return true;
}

int namelist::entry(int k, ustring *name, ustring *pswd, int *kind, hashcode *location) const
{
    if (kind) *kind = 0;
    if (name) *name = ustring();
    if (pswd) *pswd = ustring();
    if (!defined() || k < 0 || (uint32_t)k >= header()->recCnt || !name || !pswd || !kind || !location)
        return -1;
    int seen = 0;
    for (uint32_t i = 0; i < header()->recMax; i++) {
        const namerec *r = rec(i);
        if (!(r->flags & USED)) continue;
        if (seen++ != k) continue;
        *name = ustring(r->name.text(), (int)r->name.length());
        *pswd = hashcode(r->pswd).hexdigest();
        *kind = (r->flags & DIRECTORY) ? 2 : (r->flags & MACHINE) ? 1 : 0;
        *location = hashcode(r->location);
        return 0;
    }
    return -1;
}

namerec namelist::first() const
{
    namerec out{};
    for (uint32_t i = 0; defined() && i < header()->recMax; i++)
        if (rec(i)->flags & USED) return *rec(i);
    return out;
}

// ---------------------------------------------------------------- domainlist

domainlist::domainlist(uint32_t capacity) : listbase(capacity, RECSIZE, VERSION)
{
    if (defined()) header()->type = KIND;
}

domainlist &domainlist::global()
{
    static domainlist *g = new domainlist();
    return *g;
}

int domainlist::searchname(const char (&name)[32]) const
{
    if (!defined()) {
        debug::error("domainlist::search   List not defined");
        return -1;
    }
    for (uint32_t i = 0; i < header()->recMax; i++)
        if ((rec(i)->flags & USED) && memcmp(rec(i)->domainname, name, 32) == 0) return (int)i;
    return -1;
}

int domainlist::search(const char *name) const
{
    char field[32];
    bnsec_setname(field, name);
    return searchname(field);
}

int domainlist::search(int32_t id) const
{
    if (!defined()) {
        debug::error("domainlist::search   List not defined");
        return -1;
    }
    for (uint32_t i = 0; i < header()->recMax; i++)
        if ((rec(i)->flags & USED) && rec(i)->domainid == id) return (int)i;
    return -1;
}

namespace
{
const domainrec &zerodomain()
{
    static const domainrec z{};
    return z;
}
} // namespace

const domainrec &domainlist::record(const char *name, bool *found) const
{
    int i = search(name);
    if (found) *found = i >= 0;
    return i >= 0 ? *rec((uint32_t)i) : zerodomain();
}

const domainrec &domainlist::record(int32_t id, bool *found) const
{
    int i = search(id);
    if (found) *found = i >= 0;
    return i >= 0 ? *rec((uint32_t)i) : zerodomain();
}

ustring domainlist::nameof(int32_t id) const
{
    bool found = false;
    const domainrec &r = record(id, &found);
    if (!found) return "unknown";
    return ustring(r.domainname, (int)strnlen(r.domainname, 32));
}

void domainlist::print() const
{
    if (!defined()) {
        debug::error("Domainlist Empty");
        return;
    }
    debug::print("Domainlist Header:");
    listbase::print();
    debug::print("Domainlist Records:");
    for (uint32_t i = 0; i < header()->recMax; i++) {
        const domainrec *r = rec(i);
        if (!(r->flags & USED)) continue;
        debug::print("    [%d] (%#x)  domainname: %.32s,  domainid: %d\n", (int)i, r->flags, r->domainname,
                     r->domainid);
    }
}

void domainlist::printlist(FILE *stream, int format) const
{
    printheader(stream, format, "domainlist", "", 2.0);
    for (uint32_t i = 0; defined() && i < header()->recMax; i++) {
        const domainrec *r = rec(i);
        if (!(r->flags & USED)) continue;
        char name[33];
        memcpy(name, r->domainname, 32);
        name[32] = 0;
        switch (format) {
        case 0:
        case 5:
            fprintf(stream, "domainname: %s,  domainid: %d\n", name, r->domainid);
            break;
        case 1:
            fprintf(stream, "[%d] (%#x) domainname: %s  ", (int)i, r->flags, name);
            fprintf(stream, "domainid: %d  <BR>\n", r->domainid);
            break;
        case 4:
            debug::print("    [%d] (%#x)  domainname: %s,  domainid: %d\n", (int)i, r->flags, name,
                         r->domainid);
            break;
        case 6:
            fprintf(stream, "--domainname=\"%s\" --domainid=\"%d\"\n", name, r->domainid);
            break;
        case 7:
            fprintf(stream, "%s %d\n", name, r->domainid);
            break;
        case 8:
            fprintf(stream, "    [%d] (%#x)  domainname: %s,  domainid: %d\n", (int)i, r->flags, name,
                    r->domainid);
            break;
        case 2:
        case 3:
            fprintf(stream, "<domainlistrec  ");
            fprintf(stream, "flags=\"%#x\" ", r->flags);
            fprintf(stream, "domainname=\"%s\" ", name);
            fprintf(stream, "domainid=\"%d\" ", r->domainid);
            fprintf(stream, "/>\n");
            break;
        default:
            fprintf(stream, "Unsupported Format (%d)\n", format);
            break;
        }
    }
    printfooter(stream, format, "domainlist");
}
