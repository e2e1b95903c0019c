// listbase: the fixed-size record list image shared by the name, domain,
// statistics and backup lists: header checks, record slots, packing,
// merging of multi-part replies and the common print forms.

#include "quillet/direlem/listbase.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

namespace {

uint32_t load32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void store32(void *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

// Byte offset of the maximum record count inside the range record's image.
const uint32_t RANGE_MAXREC_OFFSET = 128;

// The request's record bound; 0 means none. Requests that carry a negative
// count (the account manager sends -1 for "as many as you have") are
// unbounded too.
uint32_t requestbound(const MSGX_RANGE_T *request)
{
    if (request == nullptr) return 0;
    int32_t maxrec;
    memcpy(&maxrec, reinterpret_cast<const unsigned char *>(request) + RANGE_MAXREC_OFFSET, sizeof maxrec);
    return maxrec > 0 ? static_cast<uint32_t>(maxrec) : 0;
}

// Size of the image a header describes, without 32-bit wrap-around.
uint64_t fullsize(const listhdr &h)
{
    return uint64_t(h.hdrSize) + uint64_t(h.recMax) * h.recSize;
}

} // namespace

// ---------------------------------------------------------------- construction

listbase::listbase() : hdr(nullptr), recs(nullptr) {}

listbase::listbase(uint32_t recMax, uint32_t recSize, int32_t version) : hdr(nullptr), recs(nullptr)
{
    if (recMax == 0) return;
    if (recSize < sizeof(uint32_t)) {
        debug::error("listbase::listbase  record size %u cannot hold a flags word", recSize);
        return;
    }
    uint64_t total = HDRSIZE + uint64_t(recMax) * recSize;
    if (total > 0x7FFFFFFF) {
        debug::error("listbase::listbase  list too large  (recMax %u  recSize %u)", recMax, recSize);
        return;
    }
    fileref buf;
    buf.create_filemem(static_cast<uint32_t>(total));
    memset(buf.data(), 0, static_cast<size_t>(total));
    listhdr *h = reinterpret_cast<listhdr *>(buf.data());
    h->sol = SOL;
    h->version = version;
    h->hdrSize = HDRSIZE;
    h->recSize = recSize;
    h->recMax = recMax;
    h->recCnt = 0;
    adopt(buf);
}

listbase::listbase(const listbase &other) : hdr(nullptr), recs(nullptr)
{
    if (other.defined()) importimage(other.hdr, other.imagesize(), true);
}

listbase::listbase(const listhdr *image) : hdr(nullptr), recs(nullptr)
{
    if (image != nullptr) importimage(image, 0, true);
}

listbase::listbase(const void *image, uint32_t length) : hdr(nullptr), recs(nullptr)
{
    if (image != nullptr) importimage(image, length, false);
}

listbase::listbase(const fileref &block) : hdr(nullptr), recs(nullptr)
{
    if (block.data() != nullptr) importimage(block.data(), block.size(), false);
}

listbase &listbase::operator=(const listbase &other)
{
    if (this == &other) return *this;
    if (!other.defined()) {
        reset();
        return *this;
    }
    // Copy first: other may view an image this list owns.
    fileref buf;
    buf.create_filemem_copy(other.hdr, other.imagesize());
    adopt(buf);
    return *this;
}

listbase::~listbase()
{
    hdr = nullptr;
    recs = nullptr;
}

void listbase::adopt(const fileref &buf)
{
    buffer = buf;
    hdr = reinterpret_cast<listhdr *>(buffer.data());
    recs = buffer.data() + hdr->hdrSize;
}

bool listbase::importimage(const void *image, uint32_t length, bool trusted)
{
    bool ok = trusted ? valid(image, LIMIT) : valid(image, LIMIT, length);
    if (!ok) {
        reset();
        return false;
    }
    listhdr h;
    memcpy(&h, image, sizeof h);
    fileref buf;
    buf.create_filemem_copy(image, static_cast<uint32_t>(fullsize(h)));
    adopt(buf);

    // recCnt of an image from elsewhere is only a claim: every operation here
    // relies on it matching the used slots, so it is made to.
    uint32_t used = 0;
    for (uint32_t i = 0; i < hdr->recMax; i++)
        if (flags(i) & USED) used++;
    if (used != hdr->recCnt) {
        debug::print("listbase::cpyfrom  recCnt %u corrected to %u used slots", hdr->recCnt, used);
        hdr->recCnt = used;
    }
    return true;
}

void listbase::reset()
{
    hdr = nullptr;
    recs = nullptr;
    buffer.reset(nullptr);
}

// ---------------------------------------------------------------- queries

bool listbase::defined() const
{
    return hdr != nullptr && recs != nullptr && buffer.get() != nullptr;
}

uint32_t listbase::count() const
{
    return defined() ? hdr->recCnt : 0;
}

uint32_t listbase::imagesize(const listhdr **image) const
{
    if (image != nullptr) *image = defined() ? hdr : nullptr;
    if (!defined()) return 0;
    return static_cast<uint32_t>(fullsize(*hdr));
}

uint32_t listbase::compactsize(uint32_t n) const
{
    if (!defined()) return 0;
    uint32_t k = hdr->recCnt;
    if (n != 0 && n < k) k = n;
    return hdr->hdrSize + k * hdr->recSize;
}

bool listbase::getrecord(void *buffer_, uint32_t i) const
{
    unsigned char *p = recordptr(i);
    if (p == nullptr || buffer_ == nullptr) return false;
    memcpy(buffer_, p, hdr->recSize);
    return true;
}

bool listbase::copyimage(void *out) const
{
    if (!defined() || out == nullptr) return false;
    memcpy(out, hdr, imagesize());
    return true;
}

bool listbase::tofileref(fileref &out) const
{
    if (!defined()) return false;
    out.create_filemem_copy(hdr, imagesize());
    return true;
}

bool listbase::tofileref(listbase &other) const
{
    if (!defined()) return false;
    if (&other == this) return true;
    // The other list's pointers move with its buffer, so it never views a
    // buffer it no longer holds.
    fileref buf;
    buf.create_filemem_copy(hdr, imagesize());
    other.adopt(buf);
    return true;
}

bool listbase::valid(const void *image, uint32_t limit)
{
    if (image == nullptr) return false;
    listhdr h;
    memcpy(&h, image, sizeof h);
    return h.sol == SOL && h.hdrSize >= HDRSIZE && h.hdrSize < limit && h.recSize >= sizeof(uint32_t) &&
           h.recMax != 0 && static_cast<uint32_t>(h.type) <= 9 && h.recCnt <= h.recMax &&
           uint64_t(h.recSize) * h.recMax <= limit;
}

bool listbase::valid(const void *image, uint32_t limit, uint32_t length)
{
    if (image == nullptr || length < sizeof(listhdr)) return false;
    if (!valid(image, limit)) return false;
    listhdr h;
    memcpy(&h, image, sizeof h);
    return fullsize(h) <= length;
}

bool listbase::valid(uint32_t limit) const
{
    return defined() && valid(hdr, limit);
}

listhdr *listbase::header() const
{
    return defined() ? hdr : nullptr;
}

unsigned char *listbase::recordptr(uint32_t i) const
{
    if (!defined() || i >= hdr->recMax) return nullptr;
    return recs + size_t(i) * hdr->recSize;
}

uint32_t listbase::flags(uint32_t i) const
{
    unsigned char *p = recordptr(i);
    return p ? load32(p) : 0;
}

// ---------------------------------------------------------------- changing records

bool listbase::add(const void *record)
{
    if (!defined()) {
        debug::error("listbase::add  List is not defined (no space allocated)");
        return false;
    }
    if (record == nullptr) {
        debug::error("listbase::add  invalid parameter");
        return false;
    }
    for (uint32_t i = 0; i < hdr->recMax; i++) {
        unsigned char *slot = recordptr(i);
        if (load32(slot) & USED) continue;
        if (load32(record) & USED) {
            memcpy(slot, record, hdr->recSize);
            hdr->recCnt++;
        }
        return true;
    }
    debug::print("listbase::add  list full");
    return false;
}

bool listbase::append(const void *record)
{
    if (!defined()) {
        debug::error("listbase::append  List is not defined (no space allocated)");
        return false;
    }
    if (record == nullptr) {
        debug::error("listbase::append  invalid parameter");
        return false;
    }
    uint32_t idx = hdr->recCnt;
    if (idx >= hdr->recMax) {
        debug::print("listbase::append  list full");
        return false;
    }
    unsigned char *slot = recordptr(idx);
    if (load32(slot) & USED) {
        debug::error("listbase::append  record used idx=%d", static_cast<int>(idx));
        return false;
    }
    if (!(load32(record) & USED)) return true;
    memcpy(slot, record, hdr->recSize);
    hdr->recCnt++;
    return true;
}

bool listbase::set(const void *record, uint32_t i)
{
    unsigned char *slot = recordptr(i);
    if (slot == nullptr || record == nullptr) {
        debug::error("listbase:set  empty table or invalid parameter  %d", static_cast<int>(i));
        return false;
    }
    uint32_t was = load32(slot);
    uint32_t now = load32(record);
    memmove(slot, record, hdr->recSize);
    if (!(was & USED) && (now & USED))
        hdr->recCnt++;
    else if ((was & USED) && !(now & USED) && hdr->recCnt > 0)
        hdr->recCnt--;
    return true;
}

bool listbase::setflags(uint32_t slot, uint32_t newflags)
{
    unsigned char *p = recordptr(slot);
    if (p == nullptr) return false;
    uint32_t was = load32(p);
    store32(p, newflags);
    if (!(was & USED) && (newflags & USED))
        hdr->recCnt++;
    else if ((was & USED) && !(newflags & USED) && hdr->recCnt > 0)
        hdr->recCnt--;
    return true;
}

bool listbase::flagOp(uint32_t value, uint32_t i, int op)
{
    if (!defined() || i >= hdr->recMax) {
        debug::error("listbase::flagOp  invalid parameters (idx = %d) or invalid list (%p, %p)",
                     static_cast<int>(i), static_cast<void *>(hdr), static_cast<void *>(recs));
        return false;
    }
    uint32_t cur = flags(i);
    switch (op) {
    case 0: cur &= value; break;
    case 1: cur |= value; break;
    case 2: cur = value; break;
    default:
        debug::error("listbase::flagOp  invalid parameter");
        return false;
    }
    return setflags(i, cur);
}

bool listbase::flagOp(uint32_t value, uint32_t i)
{
    return flagOp(value, i, 0);
}

bool listbase::remove(uint32_t slot)
{
    if (!setflags(slot, 0)) return false;
    memset(recordptr(slot), 0, hdr->recSize);
    return true;
}

void listbase::clear()
{
    if (!defined()) return;
    memset(recs, 0, size_t(hdr->recMax) * hdr->recSize);
    hdr->recCnt = 0;
}

bool listbase::cpyfrom(const listhdr *image)
{
    if (image == nullptr) {
        debug::error("listbase::cpyfrom  failed");
        return false;
    }
    listhdr h;
    memcpy(&h, image, sizeof h);
    if (fullsize(h) > MAXIMAGE) {
        debug::error("listbase::cpyfrom  Exceeded maximum list size  (recMax %u  recSize %u)", h.recMax, h.recSize);
        reset();
        return false;
    }
    return importimage(image, 0, true);
}

bool listbase::cpyfrom(const void *image, uint32_t length)
{
    if (image == nullptr) {
        debug::error("listbase::cpyfrom  failed");
        return false;
    }
    if (length < sizeof(listhdr)) {
        debug::error("listbase::cpyfrom  failed");
        reset();
        return false;
    }
    listhdr h;
    memcpy(&h, image, sizeof h);
    if (fullsize(h) > MAXIMAGE) {
        debug::error("listbase::cpyfrom  Exceeded maximum list size  (recMax %u  recSize %u)", h.recMax, h.recSize);
        reset();
        return false;
    }
    return importimage(image, length, false);
}

bool listbase::cpyfrom(const fileref &block)
{
    return cpyfrom(static_cast<const void *>(block.data()), block.size());
}

bool listbase::cpyfrom(const listbase &other)
{
    if (!other.defined()) {
        debug::error("listbase::cpyfrom  failed");
        return false;
    }
    if (&other == this) return true;
    return cpyfrom(static_cast<const void *>(other.hdr), other.imagesize());
}

bool listbase::map(void *image)
{
    debug::print("%s  begin  %s  %s", "listbase::map", "", "");
    bool ok = valid(image, LIMIT);
    if (ok) {
        hdr = static_cast<listhdr *>(image);
        recs = static_cast<unsigned char *>(image) + hdr->hdrSize;
    } else {
        reset();
    }
    debug::print("%s  end    %s  %s", "listbase::map", "", "");
    return ok;
}

bool listbase::map(void *image, uint32_t length)
{
    if (!valid(image, LIMIT, length)) {
        debug::print("%s  begin  %s  %s", "listbase::map", "", "");
        reset();
        debug::print("%s  end    %s  %s", "listbase::map", "", "");
        return false;
    }
    return map(image);
}

bool listbase::merge(const listbase &other, const MSGX_RANGE_T *request)
{
    if (!other.defined()) return false;
    if (&other == this) {
        listbase copy(other);
        return merge(copy, request);
    }
    if (defined() && hdr->recSize != other.hdr->recSize) {
        debug::error("listbase::merge  record sizes differ (%u, %u)", hdr->recSize, other.hdr->recSize);
        return false;
    }
    uint64_t capacity = uint64_t(other.hdr->recMax) + (defined() ? hdr->recMax : 0);
    if (capacity > 0xFFFFFFFF || HDRSIZE + capacity * other.hdr->recSize > 0x7FFFFFFF) {
        debug::error("listbase::merge  list too large");
        return false;
    }
    uint32_t bound = requestbound(request);
    auto below = [&](const listbase &l) { return bound == 0 || l.hdr->recCnt < bound; };

    listbase merged(static_cast<uint32_t>(capacity), other.hdr->recSize, other.hdr->version);
    // The new image keeps the description of the list it continues, so the
    // list kind and its schedule survive a merge.
    const listhdr *from = defined() ? hdr : other.hdr;
    merged.hdr->type = from->type;
    merged.hdr->depth = from->depth;
    merged.hdr->timeStart = from->timeStart;
    merged.hdr->timeEnd = from->timeEnd;
    merged.hdr->primaryLabelnum = from->primaryLabelnum;
    memcpy(merged.hdr->rsrv, from->rsrv, sizeof merged.hdr->rsrv);

    if (defined())
        for (uint32_t i = 0; i < hdr->recMax && below(merged); i++) merged.append(recordptr(i));
    adopt(merged.buffer);
    merged.reset();

    std::vector<unsigned char> copy(hdr->recSize);
    for (uint32_t j = 0; j < other.hdr->recMax && below(*this); j++) {
        uint32_t idx = hdr->recCnt;
        const unsigned char *rec = other.recordptr(j);
        if (!(load32(rec) & USED)) continue;
        if (!append(rec)) continue;
        if (accept(idx, request)) continue;
        memcpy(copy.data(), rec, copy.size());
        store32(copy.data(), load32(rec) & KEEPMASK);
        set(copy.data(), idx);
    }
    return true;
}

bool listbase::resize(uint32_t)
{
    debug::error("listbase::resize  Not implemented yet");
    return false;
}

// ---------------------------------------------------------------- virtual behaviour

void listbase::print() const
{
    if (!defined()) {
        debug::print("List Empty");
        return;
    }
    debug::print("List Header:");
    debug::print("    sol       %#x", hdr->sol);
    debug::print("    version   %d", hdr->version);
    debug::print("    hdrSize   %d", static_cast<int>(hdr->hdrSize));
    debug::print("    recSize   %d", static_cast<int>(hdr->recSize));
    debug::print("    recMax    %d", static_cast<int>(hdr->recMax));
    debug::print("    recCnt    %d", static_cast<int>(hdr->recCnt));
    debug::print("    type      %d", hdr->type);
    debug::print("    depth     %d", hdr->depth);
    debug::print("    timeStart %" PRIu64, static_cast<uint64_t>(hdr->timeStart));
    debug::print("    timeEnd   %" PRIu64, static_cast<uint64_t>(hdr->timeEnd));
    debug::print("    primaryLabelnum   %u", hdr->primaryLabelnum);
    for (int i = 0; i < 3; i++)
        if (hdr->rsrv[i] != 0) debug::print("    rsrv[%d]   %d", i, hdr->rsrv[i]);
}

bool listbase::compact(void *destination, uint32_t limit, bool stopAtLimit) const
{
    if (!defined() || destination == nullptr) return false;
    unsigned char *dest = static_cast<unsigned char *>(destination);
    const uint32_t hsize = hdr->hdrSize;
    const uint32_t rsize = hdr->recSize;
    memcpy(dest, hdr, hsize);
    uint32_t n = hdr->recCnt;
    if (limit != 0 && limit < n) n = limit;
    listhdr *dh = reinterpret_cast<listhdr *>(dest);
    dh->recMax = n;
    dh->recCnt = 0;
    if (n == 0) return true;

    uint32_t k = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < hdr->recMax; i++) {
        const unsigned char *rec = recordptr(i);
        if (!(load32(rec) & USED)) continue;
        memcpy(dest + hsize + size_t(k) * rsize, rec, rsize);
        written = std::max(written, k + 1);
        k = (k + 1) % n;
        if (k == 0 && stopAtLimit) break;
    }
    dh->recCnt = written;
    return true;
}

void listbase::sort()
{
    if (!defined()) return;
    const uint32_t n = hdr->recMax;
    const uint32_t rsize = hdr->recSize;
    // Bytes of the four-character code that a record actually has.
    const size_t codelen = rsize >= 8 ? 4 : rsize - 4;
    auto before = [&](uint32_t a, uint32_t b) {
        const unsigned char *ra = recordptr(a);
        const unsigned char *rb = recordptr(b);
        uint32_t fa = load32(ra), fb = load32(rb);
        if ((fa & USED) && (fb & USED)) return memcmp(ra + 4, rb + 4, codelen) < 0;
        return fa > fb;
    };

    // A bottom-up merge over slot numbers: stable, and safe whatever the
    // records hold.
    std::vector<uint32_t> order(n), scratch(n);
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    for (uint32_t width = 1; width < n; width *= 2) {
        for (uint32_t lo = 0; lo < n; lo += 2 * width) {
            uint32_t mid = std::min(lo + width, n);
            uint32_t hi = std::min(lo + 2 * width, n);
            std::merge(order.begin() + lo, order.begin() + mid, order.begin() + mid, order.begin() + hi,
                       scratch.begin() + lo, before);
        }
        order.swap(scratch);
    }

    std::vector<unsigned char> sorted(size_t(n) * rsize);
    for (uint32_t i = 0; i < n; i++) memcpy(sorted.data() + size_t(i) * rsize, recordptr(order[i]), rsize);
    memcpy(recs, sorted.data(), sorted.size());
}

void listbase::printto(FILE *, int) const {}

bool listbase::accept(uint32_t, const MSGX_RANGE_T *) const
{
    return true;
}

// ---------------------------------------------------------------- shared file forms

void listbase::printheader(FILE *stream, int format, const char *name, const char *prolog, double version) const
{
    if (stream == nullptr || name == nullptr) return;
    switch (format) {
    case 3:
        fputs("<?xml version=\"1.0\" ?>\n\n", stream);
        if (prolog != nullptr && *prolog != '\0') fprintf(stream, "%s\n", prolog);
        [[fallthrough]];
    case 2:
        fprintf(stream, "<%s  version=\"%.1f\">\n", name, version);
        return;
    case 1:
    case 8:
        break;
    default:
        return;
    }

    if (format == 1) fputs("<PRE>\n", stream);
    if (!defined()) {
        fprintf(stream, "%s Empty\n", name);
    } else {
        fprintf(stream, "%s Header:\n", name);
        fprintf(stream, "    sol       %#x\n", hdr->sol);
        fprintf(stream, "    version   %d\n", hdr->version);
        fprintf(stream, "    hdrSize   %d\n", static_cast<int>(hdr->hdrSize));
        fprintf(stream, "    recSize   %d\n", static_cast<int>(hdr->recSize));
        fprintf(stream, "    recMax    %d\n", static_cast<int>(hdr->recMax));
        fprintf(stream, "    recCnt    %d\n", static_cast<int>(hdr->recCnt));
        fprintf(stream, "    type      %d\n", hdr->type);
        fprintf(stream, "    depth     %d\n", hdr->depth);
        fprintf(stream, "    timeStart %" PRIu64 "\n", static_cast<uint64_t>(hdr->timeStart));
        fprintf(stream, "    timeEnd   %" PRIu64 "\n", static_cast<uint64_t>(hdr->timeEnd));
        fprintf(stream, "    mainLabelnum   %u\n", hdr->primaryLabelnum);
        for (int i = 0; i < 3; i++)
            if (hdr->rsrv[i] != 0) fprintf(stream, "    rsrv[%d]   %d\n", i, hdr->rsrv[i]);
        fprintf(stream, "%s Records:\n", name);
    }
    if (format == 1) fputs("</PRE>\n", stream);
}

void listbase::printfooter(FILE *stream, int format, const char *name) const
{
    if (stream == nullptr || name == nullptr) return;
    if (format == 2 || format == 3) fprintf(stream, "</%s>\n", name);
}

// ---------------------------------------------------------------- allocation

void *listbase::operator new(size_t size)
{
    return memman::getspace(size, "listbase");
}

void listbase::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "listbase");
}

void *listbase::operator new[](size_t size)
{
    return memman::getspace(size, "listbase[]", true);
}

void listbase::operator delete[](void *p, size_t size)
{
    memman::freespace(p, size, "listbase[]", true);
}
