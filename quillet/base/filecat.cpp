// Concatenated, null and cached file objects.
#include "quillet/base/filecat.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/filemem.h"

#include <algorithm>
#include <new>
#include <string.h>

// ---------------------------------------------------------------- filecat

filecat::filecat(uint32_t n)
{
    members.reserve(n);
}

filecat::~filecat() = default;

ustring filecat::desc() const
{
    ustring r =
        ustring::sprintf("filecat(offset=%s, size=%d data=[", int64_image(getoffset()).c_str(), (int)len);
    for (size_t i = 0; i < members.size(); i++) {
        if (i > 0) r += ",";
        r += members[i].handle ? members[i].handle->desc() : ustring("<null>");
    }
    r += "]";
    return r;
}

void filecat::label(ustring &out) const
{
    out = ustring::sprintf("cat %d %d", (int)len, (int)members.size());
}

void filecat::color(ustring &out) const
{
    out = "red";
}

void filecat::dotchildren(graphstate &state) const
{
    for (const member &m : members)
        if (m.handle) dotedge(state, m.handle.get(), "black", "");
}

void filecat::addtohash(lowhashimpl *ctx) const
{
    for (const member &m : members)
        if (m.handle) m.handle->addtohash(ctx);
}

void filecat::getdata(void *dst) const
{
    for (const member &m : members)
        if (m.handle) m.handle->getdata((unsigned char *)dst + m.start);
}

void filecat::setdata(const void *src)
{
    for (const member &m : members)
        if (m.handle) m.handle->setdata((const unsigned char *)src + m.start);
}

void filecat::zeroall()
{
    for (const member &m : members)
        if (m.handle) m.handle->zeroall();
}

uint32_t filecat::find(uint32_t off) const
{
    // Binary search over the starts; an offset held by no member gives 0.
    uint32_t lo = 0, hi = (uint32_t)members.size();
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const member &m = members[mid];
        uint64_t start = (uint32_t)m.start, end = start + m.handle.size();
        if (start <= off && off < end) return mid;
        if (off >= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

fileref filecat::overlap(const member &m, uint32_t off, uint32_t n) const
{
    uint64_t s = (uint32_t)m.start, size = m.handle.size(), e = s + size;
    uint64_t rend = (uint64_t)off + n;
    if (!m.handle || e <= off || s >= rend) return fileref();
    if (off <= s && rend >= e) return m.handle;
    fileref r;
    if (rend < e) {
        if (off > s)
            r.create_fileslice32(m.handle, (uint32_t)(off - s), n);
        else
            r.create_fileslice32(m.handle, 0, (uint32_t)(rend - s));
    } else {
        r.create_fileslice32(m.handle, (uint32_t)(off - s), (uint32_t)(size - (off - s)));
    }
    return r;
}

void filecat::getslice(uint32_t off, uint32_t n, void *dst) const
{
    uint32_t done = 0;
    for (size_t i = find(off); i < members.size() && done < n; i++) {
        fileref part = overlap(members[i], off, n);
        if (!part) continue;
        part->getdata((unsigned char *)dst + done);
        done += part.size();
    }
}

void filecat::setslice(uint32_t off, uint32_t n, const void *src)
{
    uint32_t done = 0;
    for (size_t i = find(off); i < members.size() && done < n; i++) {
        fileref part = overlap(members[i], off, n);
        if (!part) continue;
        part->setdata((const unsigned char *)src + done);
        done += part.size();
    }
}

void filecat::zeroslice(uint32_t off, uint32_t n)
{
    uint32_t done = 0;
    for (size_t i = find(off); i < members.size() && done < n; i++) {
        fileref part = overlap(members[i], off, n);
        if (!part) continue;
        part->zeroall();
        done += part.size();
    }
}

unsigned char *filecat::dataptr(uint32_t off)
{
    if (members.empty()) return emptybuffer();
    member &m = members[find(off)];
    if (!m.handle) return emptybuffer();
    return m.handle.dataptr(off - (uint32_t)m.start);
}

uint32_t filecat::inmemorylength(uint32_t off) const
{
    if (members.empty()) return 0;
    const member &m = members[find(off)];
    if (!m.handle || off < (uint32_t)m.start) return 0;
    return m.handle->inmemorylength(off - (uint32_t)m.start);
}

fileref filecat::slice(uint32_t off, uint32_t n)
{
    if (n == 0) return fileref();
    uint32_t first = find(off), last = find(off + n - 1);
    if (members.empty()) return fileref();
    const member &f = members[first];
    if (first == last) return f.handle.slice(off - (uint32_t)f.start, n);
    fileref r(new filecat(last - first + 1));
    uint32_t inner = off - (uint32_t)f.start;
    r->append(f.handle.slice(inner, f.handle.size() - inner));
    for (uint32_t i = first + 1; i < last; i++)
        r->append(members[i].handle);
    const member &l = members[last];
    r->append(l.handle.slice(0, off + n - (uint32_t)l.start));
    return r;
}

void filecat::append(const void *buf, uint32_t n)
{
    if (n == 0) return;
    fileref copy;
    copy.create_filemem_copy(buf, n);
    append(copy);
}

void filecat::append(const fileref &src)
{
    if (!src || src.size64() == 0) return;
    uint32_t children = src->numchildren();
    if (children > 0) {
        // Copy the member list first: src may be this very object.
        std::vector<fileref> parts;
        for (uint32_t i = 0; i < children; i++)
            parts.push_back(src->getchild(i));
        for (const fileref &p : parts)
            append(p);
        return;
    }
    members.push_back(member{src, len});
    len += (int32_t)src.size();
}

uint32_t filecat::numpieces() const
{
    uint32_t n = 0;
    for (const member &m : members)
        if (m.handle) n += m.handle->numpieces();
    return n;
}

fileref filecat::getchild(uint32_t index) const
{
    return members[index].handle;
}

bool filecat::piecesinmemory() const
{
    for (const member &m : members)
        if (m.handle && !m.handle->piecesinmemory()) return false;
    return true;
}

void *filecat::operator new(size_t size)
{
    return memman::getspace(size, "filecat");
}

void filecat::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filecat");
}

// ---------------------------------------------------------------- filenull

filenull::filenull(uint32_t size)
{
    len = (int32_t)size;
}

filenull::~filenull() = default;

ustring filenull::desc() const
{
    return "filenull";
}

void *filenull::operator new(size_t size)
{
    return memman::getspace(size, "filenull");
}

void filenull::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filenull");
}

// ---------------------------------------------------------------- filecache

namespace
{
uint32_t cacheuse = 0; // shared last-use stamp; each cache bumps it under its own mutex
}

filecache::filecache(const fileref &src) : source(src), hits(0), misses(0)
{
    len = (int32_t)source.size();
    const char *previous = memman::setclassname("filecachebuf");
    for (page &p : pages)
        p = page{nullptr, -1, 0, false};
    try {
        for (page &p : pages) {
            p.buffer = (unsigned char *)memman::getspace(pagesize, "filecachebuf");
            if (p.buffer == nullptr) throw std::bad_alloc();
            memset(p.buffer, 0, pagesize);
        }
    } catch (...) { // frees the pages for any failure, which goes on unchanged
        for (page &p : pages)
            if (p.buffer) memman::freespace(p.buffer, pagesize, "filecachebuf");
        memman::setclassname(previous);
        throw;
    }
    memman::setclassname(previous);
}

filecache::~filecache()
{
    for (page &p : pages) {
        if (p.dirty && p.offset >= 0 && source) {
            try {
                source->setslice((uint32_t)p.offset, pagesize, p.buffer);
            } catch (...) { // a destructor must not throw; the lost page is logged
                debug::error("filecache write-back of page %d failed", (int)p.offset);
            }
        }
        memman::freespace(p.buffer, pagesize, "filecachebuf");
    }
    debug::print("filecache hits=%d misses=%d", (int)hits, (int)misses);
}

ustring filecache::desc() const
{
    return "filecache";
}

unsigned char *filecache::lookup(uint32_t off, bool dirty) const
{
    int32_t pageoff = (int32_t)(off - off % pagesize);
    page *hit = nullptr, *victim = &pages[0];
    for (page &p : pages) {
        if (hit == nullptr && p.offset == pageoff) hit = &p;
        if (p.stamp < victim->stamp) victim = &p;
    }
    if (hit != nullptr) {
        hits++;
    } else {
        misses++;
        hit = victim;
        if (hit->dirty && hit->offset >= 0 && source)
            source->setslice((uint32_t)hit->offset, pagesize, hit->buffer);
        hit->offset = pageoff;
        if (source) source->getslice((uint32_t)pageoff, pagesize, hit->buffer);
        hit->dirty = false;
    }
    hit->dirty |= dirty;
    hit->stamp = ++cacheuse;
    return hit->buffer + off % pagesize;
}

void filecache::getslice(uint32_t off, uint32_t n, void *dst) const
{
    mtexscope hold(mutex);
    unsigned char *out = (unsigned char *)dst;
    while (n > 0) {
        uint32_t piece = std::min(n, pagesize - off % pagesize);
        memcpy(out, lookup(off, false), piece);
        out += piece;
        off += piece;
        n -= piece;
    }
}

void filecache::setslice(uint32_t off, uint32_t n, const void *src)
{
    mtexscope hold(mutex);
    const unsigned char *in = (const unsigned char *)src;
    while (n > 0) {
        uint32_t piece = std::min(n, pagesize - off % pagesize);
        memcpy(lookup(off, true), in, piece);
        in += piece;
        off += piece;
        n -= piece;
    }
}

void *filecache::operator new(size_t size)
{
    return memman::getspace(size, "filecache");
}

void filecache::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filecache");
}
