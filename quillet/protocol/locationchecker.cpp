// Location checks and the container walks of the summary.

#include "quillet/protocol/locationchecker.h"

#include "quillet/base/output.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/runstage.h"

#include <inttypes.h>

bool locationchecker::trace = false;

namespace
{
ustring dec(int64_t v)
{
    return ustring::sprintf("%" PRId64, v);
}

void printerror(const ustring &text)
{
    if (output *o = output::global()) o->print(1, "%s", text.c_str());
}

void printinfo(int level, const ustring &text)
{
    output *o = output::global();
    if (o == nullptr) return;
    if (level <= 1)
        o->print(3, "%s", text.c_str());
    else
        o->printlevel(3, level, "%s", text.c_str());
}

bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}
} // namespace

ustring checkextent::text() const
{
    return ustring::sprintf("[ekind=%d, %s length %s]", ekind, dec(start).c_str(),
                            dec(end - start + 1).c_str());
}

int locationchecker::classify(const checkextent &x, const checkextent &y)
{
    if (x.start == y.start && x.end == y.end) return 0;
    if (y.start > x.end) return 3;
    if (x.start > y.end) return NOOVERLAP;
    if (y.start > x.start) return y.end > x.end ? 2 : -1;
    if (y.end >= x.end) return 1;
    return x.start == y.start ? -1 : -2;
}

locationchecker::locationchecker() : peldcount(0) {}

locationchecker::~locationchecker() = default;

int locationchecker::checkelement(const DIRELEM &de, const ustring &prefix)
{
    ::location loc = de.location();
    if (de.isnullhashspecial()) return 1;
    if (de.extflag5() && de.gethash().isnull() && !loc.hasplacement()) return 1;
    return checklocation(de.isdir() ? checkextent::directory : checkextent::file, loc, prefix);
}

int locationchecker::checklocation(uint32_t kind, const ::location &loc, const ustring &prefix)
{
    uint32_t media = loc.media, format = loc.format, cid = loc.containerid;
    int64_t coverage = loc.coverage_size, header = loc.header_size, footer = loc.footer_size;
    int64_t offset = loc.abs_offset;
    if (media == ::location::media_peld) {
        if (trace)
            printinfo(1, ustring::sprintf(
                             "Location PELD entry [ekind=%d, format=%s, media=%s, containerid=%d]", (int)kind,
                             ::location::formatname(format), ::location::medianame(media), (int)cid));
        peldcount++;
        return 0;
    }
    ustring err = prefix;
    if (kind > 4) err += ustring::sprintf("[invalid ekind=%d] ", (int)kind);
    if (media < 1 || media > 7) err += ustring::sprintf("[invalid media=%d] ", (int)media);
    if (media != 2 && media != 3)
        err += ustring::sprintf("[unexpected media=%d not zqr(2) or disk(3)] ", (int)media);
    if (format < 1 || format > 5) err += ustring::sprintf("[invalid format=%d] ", (int)format);
    if (format != 2 && format != 3)
        err += ustring::sprintf("[unexpected format=%d not raw(2) or qmsf(3)] ", (int)format);
    if (cid > MAXCONTAINER) err += ustring::sprintf("[invalid containerid=%d] ", (int)cid);
    if (header > 50000) err += ustring::sprintf("[invalid header_size=%s] ", dec(header).c_str());
    if (footer > 50000) err += ustring::sprintf("[invalid footer_size=%s] ", dec(footer).c_str());
    if (format == ::location::format_raw || format == ::location::format_qmsf) {
        const int64_t limit = 100000000000000LL;
        if (cid == 0) err += ustring::sprintf("[invalid RAW or QMSF containerid=%d] ", 0);
        if ((uint64_t)offset > (uint64_t)limit)
            err += ustring::sprintf("[invalid abs_offset=%s] ", dec(offset).c_str());
        if (coverage < 0 || coverage > limit || (coverage == 0 && kind != 3))
            err += ustring::sprintf("[invalid coverage_size=%s] ", dec(coverage).c_str());
        if (format == ::location::format_raw) {
            if (header != 0) err += ustring::sprintf("[raw header_size (%s) not zero] ", dec(header).c_str());
            if (footer != 0) err += ustring::sprintf("[raw footer_size (%s) not zero] ", dec(footer).c_str());
            if (kind != 1) err += ustring::sprintf("[raw ekind(%u) not file(1)] ", kind);
            record(cid, false, {(int32_t)kind, offset, offset + coverage - 1});
        } else if (cid != 0) {
            if (footer < 0 || (footer == 0 && kind != 3))
                err += ustring::sprintf("[invalid footer_size=%s] ", dec(footer).c_str());
            if (header < 1) err += ustring::sprintf("[invalid header_size=%s] ", dec(header).c_str());
            checkextent hdr{checkextent::dirheader, offset, offset + header - 1};
            checkextent dir{checkextent::directory, offset, offset + coverage - 1};
            checkextent ftr{checkextent::dirfooter, offset + coverage - footer, offset + coverage - 1};
            switch (kind) {
            case 1:
                record(cid, false, {checkextent::file, offset, offset + coverage - 1});
                break;
            case 2:
                record(cid, false, hdr);
                record(cid, true, dir);
                record(cid, false, ftr);
                break;
            case 3:
                record(cid, false, hdr);
                break;
            case 4:
                record(cid, true, dir);
                record(cid, false, ftr);
                break;
            default:
                err += ustring::sprintf("[invalid ekind (%d)] ", (int)kind);
            }
        }
    } else if (trace) {
        printinfo(1, ustring::sprintf("Location other entry [ekind=%d, format=%d, media=%d, containerid=%d]",
                                      (int)kind, (int)format, (int)media, (int)cid));
    }
    if (!err.empty()) {
        ::location shown;
        shown.media = media;
        shown.format = format;
        shown.coverage_size = coverage;
        shown.header_size = header;
        shown.footer_size = footer;
        shown.chktype = loc.chktype;
        shown.chksum = loc.chksum;
        shown.hdrchksum = loc.hdrchksum;
        shown.bdychksum = loc.bdychksum;
        shown.ftrchksum = loc.ftrchksum;
        shown.backupid = loc.backupid;
        shown.containerid = cid;
        shown.abs_offset = offset;
        printerror(
            ustring::sprintf("Checklocation error: %s loc:%s", err.c_str(), shown.image(false).c_str()));
    }
    return 1;
}

void locationchecker::record(uint32_t cid, bool directory, const checkextent &e)
{
    if (cid < 1 || cid > MAXCONTAINER) return;
    if (containers.size() <= cid) containers.resize((size_t)cid + 1);
    std::unique_ptr<containercheck> &slot = containers[cid];
    if (!slot) {
        slot.reset(new containercheck);
        slot->containerid = cid;
    }
    int64_t &last = directory ? slot->lastdiroff : slot->lastatomoff;
    if (e.end > last) last = e.end;
    std::map<int64_t, checkextent> &map = directory ? slot->directories : slot->atoms;
    auto found = map.find(e.start);
    if (found != map.end()) {
        printerror(ustring::sprintf("Container #%d: %s entry at offset %s already exists %s %s", (int)cid,
                                    directory ? "Directory" : "Atom", dec(e.start).c_str(), e.text().c_str(),
                                    found->second.text().c_str()));
        return;
    }
    map.emplace(e.start, e);
}

void locationchecker::summary()
{
    if (peldcount > 0) printinfo(2, ustring::sprintf("Checked %d PELD entries", (int)peldcount));
    printinfo(1, "Checking location information");
    for (size_t id = 1; id < containers.size(); id++)
        if (containers[id]) checkcontainer(*containers[id]);
}

void locationchecker::checkcontainer(containercheck &c)
{
    int id = (int)c.containerid;
    printinfo(2, ustring::sprintf("Container #%d: %d atoms, %d directories (lastatomoff=%s, lastdiroff=%s)",
                                  id, (int)c.atoms.size(), (int)c.directories.size(),
                                  dec(c.lastatomoff).c_str(), dec(c.lastdiroff).c_str()));
    if (c.atoms.size() < 2) return;
    int count = 0;
    const checkextent *prev = nullptr;
    int64_t expected = 0;
    for (const auto &entry : c.atoms) {
        if (!running()) break;
        const checkextent &atom = entry.second;
        if (++count % 1000000 == 0) printinfo(3, ustring::sprintf("Scanned %d", count));
        if (prev != nullptr) {
            int cmp = classify(atom, *prev);
            if (cmp != NOOVERLAP)
                printerror(ustring::sprintf("Container #%d: Atom overlap error: cmp=%d, %s and %s", id, cmp,
                                            prev->text().c_str(), atom.text().c_str()));
            if (atom.start != expected)
                printerror(ustring::sprintf("Container #%d: Unadjacent offset error: %s != %s, delta=%s", id,
                                            dec(atom.start).c_str(), dec(expected).c_str(),
                                            dec(atom.start - expected).c_str()));
        }
        expected = atom.end + 1;
        prev = &atom;
    }
    if (!c.directories.empty() && c.lastdiroff + 1 < expected)
        printerror(ustring::sprintf("Container #%d: Maximum atom offset %s exceeds last directory offset %s",
                                    id, dec(expected).c_str(), dec(c.lastdiroff).c_str()));
    printinfo(2, ustring::sprintf("Container #%d: %d atoms checked", id, count));
    if (c.directories.empty()) return;
    int maxdepth = 0;
    walk(c, c.directories.begin(), c.lastdiroff, 0, maxdepth);
    printinfo(2, ustring::sprintf("Container #%d: %d directories checked (maxdepth=%d)", id,
                                  (int)c.directories.size(), maxdepth));
}

std::map<int64_t, checkextent>::const_iterator
locationchecker::walk(const containercheck &c, std::map<int64_t, checkextent>::const_iterator it,
                      int64_t rangeend, int depth, int &maxdepth)
{
    if (depth > maxdepth) maxdepth = depth;
    const checkextent *prev = nullptr;
    while (it != c.directories.end() && it->second.end <= rangeend && running()) {
        const checkextent &x = it->second;
        if (prev == nullptr) {
            prev = &x;
            ++it;
            continue;
        }
        int cmp = classify(x, *prev);
        if (cmp == NOOVERLAP) {
            prev = &x;
            ++it;
        } else if (prev->start <= x.start && prev->end >= x.end) {
            // Everything inside prev is its subtree: walk it one level down.
            it = walk(c, it, prev->end, depth + 1, maxdepth);
        } else {
            printerror(ustring::sprintf("Directory overlap error: depth=%d, cmp=%d, %s and %s", depth, cmp,
                                        prev->text().c_str(), x.text().c_str()));
            prev = &x;
            ++it;
        }
    }
    return it;
}

void locationchecker::clear()
{
    containers.clear();
}
