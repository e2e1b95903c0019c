// The stream buffer and the base transform: pieces held by reference, the
// fence, emitting, taking ready output and the breakpoint marks.
#include "quillet/container/streamtransform.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"

#include <string.h>

bool streamtransform_tracing()
{
    return (xslots[19] & 0x1) != 0;
}

// ---- Streambuffer ----

Streambuffer::Streambuffer(const fileref &src)
    : bufferOffset(0), nextOutputOffset(0), fenceOffset(0), leadingfiller(false), total(0), fixed(false),
      peak(0), copied(0)
{
    if (src && src->size64() > 0) {
        fixed = true;
        source = src;
        fileref held = src;
        // The transforms read the bytes in place: a source that is not in
        // memory is read once into memory.
        if (!held->isinmemory()) {
            // Cloning into held leaves src untouched; the clone becomes the only piece, and its
            // size counts as copied bytes.
            held.create_filemem_clone(src);
            copied += held.size();
        }
        pieces.push_back(held);
        setlength(held.size());
    }
}

Streambuffer::~Streambuffer() = default;

void *Streambuffer::operator new(size_t size)
{
    return memman::getspace(size, "Streambuffer");
}

void Streambuffer::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "Streambuffer");
}

void Streambuffer::setlength(uint64_t n)
{
    total = (uint32_t)n;
    if (total > peak) peak = total;
}

int64_t Streambuffer::append(const fileref &data)
{
    // Compaction comes first and shifts the offsets, so a buffer offset remembered from before
    // this call can be stale after it, even when the data is then refused.
    compact();
    if (fixed || !data) return 0;
    uint64_t n = data.size64();
    if (n == 0) return 0;
    // Offsets inside the buffer are 32-bit: a driver must take its output.
    if ((uint64_t)total + n > 0x7fffffffULL) {
        debug::error("Streambuffer::append refused %llu bytes with %u held", (unsigned long long)n, total);
        return 0;
    }
    pieces.push_back(data);
    setlength((uint64_t)total + n);
    return (int64_t)n;
}

// Walks the pieces with at as the running start offset. With pieces of 100 and 50 bytes, off 120
// cuts the second into slices of 20 and 30 and gives index 2; off 100 needs no cut and gives 1.
// After a cut, an index found earlier for a later piece is one too low.
bool Streambuffer::splitat(uint32_t off, size_t &index)
{
    if (off > total) return false;
    uint32_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        uint32_t n = pieces[i].size();
        if (off == at) {
            index = i;
            return true;
        }
        if (off < at + n) {
            fileref head = pieces[i].slice(0, off - at);
            fileref tail = pieces[i].slice(off - at, n - (off - at));
            pieces[i] = head;
            pieces.insert(pieces.begin() + (long)i + 1, tail);
            index = i + 1;
            return true;
        }
        at += n;
    }
    index = pieces.size();
    return true;
}

// Points straight into a piece when it covers the range; otherwise writable replaces the pieces
// concerned, and pointers got earlier into them may no longer refer to the buffer's bytes. A fixed
// buffer has one in-memory piece and is served without a copy.
unsigned char *Streambuffer::contiguous(uint32_t off, uint32_t n)
{
    if ((uint64_t)off + n > total || n == 0) return nullptr;
    uint32_t at = 0;
    size_t i = 0;
    while (i < pieces.size() && at + pieces[i].size() <= off)
        at += pieces[i++].size();
    if (i == pieces.size()) return nullptr;
    if (off + n <= at + pieces[i].size() && pieces[i]->isinmemory()) return pieces[i].dataptr(off - at);
    // Several pieces (or one not in memory) are joined into one copy.
    return writable(off, n);
}

// Cuts the pieces at both ends of the range, joins what lies between into a new memory file and
// puts it in their place; total and the offsets stay as they are.
unsigned char *Streambuffer::writable(uint32_t off, uint32_t n)
{
    if ((uint64_t)off + n > total || n == 0 || fixed) return nullptr;
    size_t first, last;
    // The lower end is cut first: the upper cut then only adds a piece behind it, so first stays
    // right. In the other order last would be one too low whenever the lower cut split a piece.
    if (!splitat(off, first) || !splitat(off + n, last)) return nullptr;
    fileref copy;
    copy.create_filemem(n);
    uint32_t pos = 0;
    for (size_t k = first; k < last; k++) {
        uint32_t m = pieces[k].size();
        pieces[k]->getslice(0, m, copy.data() + pos);
        pos += m;
    }
    copied += n;
    pieces.erase(pieces.begin() + (long)first, pieces.begin() + (long)last);
    pieces.insert(pieces.begin() + (long)first, copy);
    if (first == 0) leadingfiller = false;
    return copy.data();
}

unsigned char *Streambuffer::inputview()
{
    if (fenceOffset >= total) return nullptr;
    return contiguous(fenceOffset, total - fenceOffset);
}

unsigned char *Streambuffer::inputpiece(uint32_t &n)
{
    n = 0;
    if (fenceOffset >= total) return nullptr;
    uint32_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        uint32_t m = pieces[i].size();
        // The piece holding the fence may begin before it: a 100-byte piece starting at 40 with
        // the fence at 60 gives n = 80 and an address 20 bytes into the piece.
        if (fenceOffset < at + m) {
            uint32_t left = at + m - fenceOffset;
            if (pieces[i]->isinmemory()) {
                n = left;
                return pieces[i].dataptr(fenceOffset - at);
            }
            n = left;
            return contiguous(fenceOffset, left);
        }
        at += m;
    }
    return nullptr;
}

// The fence does not move, so the inserted bytes count as unprocessed input until they are
// emitted.
bool Streambuffer::insert(int64_t offset, const void *bytes, uint32_t n)
{
    int64_t at = (int64_t)fenceOffset + offset;
    if (offset < 0 || at > (int64_t)total) return false;
    if (n == 0) return true;
    if (fixed || (uint64_t)total + n > 0x7fffffffULL) return false;
    size_t index;
    if (!splitat((uint32_t)at, index)) return false;
    fileref piece;
    piece.create_filemem_copy(bytes, n);
    pieces.insert(pieces.begin() + (long)index, piece);
    setlength((uint64_t)total + n);
    return true;
}

fileref Streambuffer::gather(size_t first, size_t last) const
{
    if (last - first == 1) return pieces[first];
    fileref out;
    out.create_filecat((uint32_t)(last - first));
    for (size_t k = first; k < last; k++)
        out.append_fileref(pieces[k]);
    return out;
}

// Unlike take, this leaves no filler: later input moves down and total shrinks by n, while the
// fence stays, as the cut starts at or behind it.
bool Streambuffer::cut(int64_t offset, int64_t n, fileref &out)
{
    int64_t at = (int64_t)fenceOffset + offset;
    if (n < 1 || offset < 0 || at + n > (int64_t)total || fixed) return false;
    size_t first, last;
    if (!splitat((uint32_t)at, first) || !splitat((uint32_t)(at + n), last)) return false;
    out = gather(first, last);
    pieces.erase(pieces.begin() + (long)first, pieces.begin() + (long)last);
    if (first == 0 && at == 0) leadingfiller = false;
    setlength((uint64_t)total - (uint64_t)n);
    return true;
}

bool Streambuffer::remove(int64_t offset, int64_t n)
{
    fileref dropped;
    return cut(offset, n, dropped);
}

fileref Streambuffer::take(uint32_t n)
{
    fileref out;
    if (n == 0 || (uint64_t)nextOutputOffset + n > fenceOffset) return out;
    uint32_t from = nextOutputOffset;
    if (fixed) {
        out = pieces[0].slice(from, n);
        nextOutputOffset += n;
        return out;
    }
    size_t first, last;
    if (!splitat(from, first) || !splitat(from + n, last)) return out;
    // Gathered before the erase, which also removes an earlier filler. If 30 bytes were already
    // handed out, taking 20 more leaves one 50-byte filler, and total and fenceOffset do not
    // change.
    out = gather(first, last);
    // Everything handed out so far becomes one filler, so offsets stay valid
    // and the blocks are released now.
    pieces.erase(pieces.begin(), pieces.begin() + (long)last);
    fileref filler;
    filler.create_filezero(from + n);
    pieces.push_front(filler);
    leadingfiller = true;
    nextOutputOffset += n;
    return out;
}

// Turns the filler into a shift of origin: for 50 filler bytes, bufferOffset grows by 50 while
// both other offsets and total fall by 50. Absolute offsets keep their value, so the marks need no
// change.
void Streambuffer::compact()
{
    if (fixed || !leadingfiller || pieces.empty()) return;
    uint32_t k = pieces.front().size();
    pieces.pop_front();
    leadingfiller = false;
    bufferOffset += k;
    nextOutputOffset -= k;
    fenceOffset -= k;
    total -= k;
}

void Streambuffer::pushmark(int64_t offset, int32_t kind)
{
    marks.push_back(mark{offset, kind});
}

Streambuffer::mark Streambuffer::frontmark() const
{
    if (marks.empty()) return mark{0, 0};
    return marks.front();
}

void Streambuffer::popmark()
{
    if (!marks.empty()) marks.pop_front();
}

ustring Streambuffer::image() const
{
    ustring held = pieces.empty() ? ustring("<null>")
                                  : ustring::sprintf("%u bytes in %u pieces", total, (unsigned)pieces.size());
    return ustring::sprintf("this:%p, bufferOffset=%lld, nextOutputOffset=%d, fenceOffset=%d buffer=%s",
                            (const void *)this, (long long)bufferOffset, (int)nextOutputOffset,
                            (int)fenceOffset, held.c_str());
}

// ---- Streamtransform ----

Streamtransform::Streamtransform(bool activeflag, int64_t lim)
{
    // Set here because init leaves both flags alone: they must survive the init that prepares a
    // transform for its next record or pass.
    secondpass = false;
    drop = false;
    Streamtransform::init(activeflag, lim);
}

Streamtransform::~Streamtransform() = default;

void *Streamtransform::operator new(size_t size)
{
    return memman::getspace(size, "Streamtransform");
}

void Streamtransform::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "Streamtransform");
}

void Streamtransform::init(bool activeflag, int64_t lim)
{
    started = done = ok = false;
    active = activeflag;
    bounded = lim != 0;
    limit = lim;
    nconsumed = noutput = startoffset = 0;
}

int64_t Streamtransform::ready(Streambuffer &buf)
{
    return (int64_t)buf.fenceOffset - (int64_t)buf.nextOutputOffset;
}

unsigned char *Streamtransform::peekready(Streambuffer &buf, uint32_t offset, uint32_t length)
{
    if ((int64_t)offset + length > ready(buf)) return nullptr;
    return buf.contiguous(buf.nextOutputOffset + offset, length);
}

fileref Streamtransform::readyslice(Streambuffer &buf, uint32_t offset, uint32_t length)
{
    fileref out;
    if (!started || length == 0 || (int64_t)offset + length > ready(buf)) return out;
    unsigned char *p = buf.contiguous(buf.nextOutputOffset + offset, length);
    if (p) out.create_filemem_copy(p, length);
    return out;
}

fileref Streamtransform::takeready(Streambuffer &buf, uint32_t n)
{
    if ((int64_t)n > ready(buf)) return fileref();
    return buf.take(n);
}

// Appending precedes start, which decides on the available bytes. While start cannot decide yet,
// process returns at once and the bytes wait for the next feed.
int64_t Streamtransform::feed(Streambuffer &buf, const fileref &data)
{
    int64_t n = buf.append(data);
    if (!started) start(buf);
    process(buf);
    return n;
}

// An unbounded transform ends ok wherever the input stops. A bounded one still open here got too
// little: a limit of 100 with 60 bytes arrived gives false.
bool Streamtransform::finish(Streambuffer &buf)
{
    if (done) return ok;
    if (!started) start(buf);
    process(buf);
    if (!done) end(!bounded);
    return ok;
}

void Streamtransform::complete(Streambuffer &buf)
{
    active = true;
    process(buf);
}

void Streamtransform::setdrop()
{
    drop = true;
}

uint32_t Streamtransform::minheader()
{
    return 0;
}

// Too little input is not a failure: the transform stays open and a later call tries again.
// startoffset is taken before the header bytes are emitted, as emit moves the fence.
bool Streamtransform::start(Streambuffer &buf)
{
    if (started || done || available(buf) < (int64_t)minheader()) return started;
    started = active = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    nconsumed += emit(buf, minheader());
    return started;
}

// A bounded transform emits at most what its limit still allows: with limit 100, 60 emitted and 70
// available, it passes 40, ends, and leaves 30 for the next transform. end comes before emit so
// that a failing emit can still set ok to false.
void Streamtransform::process(Streambuffer &buf)
{
    if (!started || !active || done) return;
    int64_t n = available(buf);
    if (bounded && n >= limit - noutput) {
        n = limit - noutput;
        end(true);
    }
    nconsumed += emit(buf, n);
}

void Streamtransform::rewind()
{
    secondpass = true;
    drop = false;
}

int64_t Streamtransform::available(Streambuffer &buf)
{
    int64_t n = (int64_t)buf.length() - (int64_t)buf.fenceOffset;
    return n < 0 ? 0 : n;
}

ustring Streamtransform::image()
{
    return ustring::sprintf("Streamtransform %p", (void *)this);
}

// noutput counts dropped bytes too, which lets a dropping pass measure the length of its output.
int64_t Streamtransform::emit(Streambuffer &buf, int64_t n)
{
    if (n <= 0 || !active) return 0;
    if (!drop) {
        noutput += n;
        buf.advance((uint32_t)n);
        return n;
    }
    // Ready bytes would be handed out first, so the dropped ones must be cut out behind them. With
    // nothing ready, fence and output position coincide, and the bytes can simply be taken and
    // discarded, on a fixed buffer as well.
    if (ready(buf) > 0) {
        if (!buf.remove(0, n)) {
            // A fixed buffer cannot lose bytes: the transform cannot do its work there.
            end(false);
            return 0;
        }
    } else {
        buf.advance((uint32_t)n);
        buf.take((uint32_t)n);
    }
    noutput += n;
    return n;
}
