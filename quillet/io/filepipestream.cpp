// The sparse restore pipe.
#include "quillet/io/filepipestream.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"

bool filepipestream::sparsetrace = false;

filepipestream::filepipestream(const DIRELEM &element, bool keep, bool ntfs, bool mac, int threshold)
    : filepipebase(ntfs, mac), target(new filestream), threshold(threshold)
{
    target->createforrestore(element, keep);
    if (threshold > 0) sparse.reset(new sparsestate{268435456, (uint64_t)threshold / 4, 0});
    path = element.getpath();
}

filepipestream::~filepipestream()
{
    if (sparse && sparse->zeros > 0) {
        uint64_t z = sparse->zeros;
        if (sparsetrace)
            debug::print("Sparse: Creating end of file %zd bytes (threshold=%d) '%s'", (size_t)z, threshold,
                         path.image('/').c_str());
        if (z > 1) {
            fileref run;
            if (z >= (uint64_t)threshold)
                run.create_filenull((uint32_t)(z - 1));
            else {
                run.create_filemem((uint32_t)(z - 1));
                run->zeroall();
            }
            target->writefilenext(run);
        }
        unsigned char zero = 0;
        fileref last;
        last.create_filemem_copy(&zero, 1);
        target->writefilenext(last);
    }
    sparse.reset();
    target.reset();
}

ustring filepipestream::desc() const
{
    return "filepipestream";
}

uint32_t filepipestream::size() const
{
    return target->size();
}

uint64_t filepipestream::size64() const
{
    return target->size64();
}

void filepipestream::getslice(uint32_t off, uint32_t n, void *dst) const
{
    target->getslice(off, n, dst);
}

bool filepipestream::iserror(uint32_t level) const
{
    return target->iserror(level) || overlaperror();
}

void filepipestream::emitzeros(uint64_t n, uint64_t chunksize, uint64_t datasize)
{
    bool hole = n >= (uint64_t)threshold;
    if (sparsetrace)
        debug::print(hole ? "Sparse: SPARSE WRITE zeros=%zd >= %d, data.size=%.0f, newdata.size=%.0f '%s'"
                          : "Sparse: Zeros Write zeros=%zd < %d, data.size=%.0f, newdata.size=%.0f '%s'",
                     (size_t)n, threshold, (double)chunksize, (double)datasize, path.image('/').c_str());
    fileref run;
    if (hole)
        run.create_filenull((uint32_t)n);
    else {
        run.create_filemem((uint32_t)n);
        run->zeroall();
    }
    target->writefilenext(run);
}

void filepipestream::dump(const fileref &chunkin)
{
    if (!sparse) {
        target->writefilenext(chunkin);
        return;
    }
    fileref chunk(chunkin);
    chunk.ensure_inmemory();
    uint32_t size = chunk.size();
    const unsigned char *p = chunk.data();
    uint64_t before = sparse->zeros;
    uint32_t lead = size ? zerorun(p, size, true) : 0;
    sparse->zeros += lead;
    uint64_t emit = 0;
    fileref part;
    if (lead == size) {
        if (sparse->zeros >= sparse->flushlimit) {
            emit = sparse->zeros;
            sparse->zeros = 0;
        }
    } else {
        uint32_t trail = zerorun(p, size, false);
        emit = sparse->zeros;
        sparse->zeros = trail;
        if (lead == 0 && trail == 0) {
            part = chunk;
        } else if (before > 0 || trail >= sparse->mintrailing) {
            part.create_fileslice32(chunk, lead, size - lead - trail);
        } else {
            emit = 0;
            sparse->zeros = 0;
            part = chunk;
        }
    }
    if (emit > 0) emitzeros(emit, size, part.size());
    if (part) target->writefilenext(part);
}

void *filepipestream::operator new(size_t size)
{
    return memman::getspace(size, "filepipestream");
}

void filepipestream::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filepipestream");
}

void create_filepipestream(fileref &f, const DIRELEM &element, bool keep, bool ntfsconvert, bool macfilter, int threshold)
{
    f.reset(new filepipestream(element, keep, ntfsconvert, macfilter, threshold));
}
