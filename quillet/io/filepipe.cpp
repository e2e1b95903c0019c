// Ordered pipe files: the ordering list and the direct outputs.
#include "quillet/io/filepipe.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/ustring.h"

#include <algorithm>
#include <errno.h>
#include <new>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns chunks that arrive in any order into one sequential output. setslice64 sorts each chunk
// into the pending list by offset, and process_list passes on the head for as long as it starts
// exactly where the stream has got to, through the subclass's dump. Backup-stream chunks may be
// converted or left out on the way, so input and output positions are counted separately.
// filepipe, filepipesock and filepipedump write to a FILE, a descriptor and a consumer; fileteeout
// hands its chunks to two other files, which do their own ordering.
bool filepipebase::trace = false;
// While true, requests to switch NTFS conversion on are ignored; switching it off still works.
bool filepipebase::noconvert = false;

namespace
{

// Shared by all pipes and consulted when a pipe first needs a converter, so it must be set before
// a pipe is built with ntfs.
filepipebase::convertersource *converters = nullptr;
unsigned char zerobyte = 0;
const fileoffset backlogstep = 134217728; // warn once per further 128 MiB of backlog

const char *errtext(int e)
{
    // One buffer per thread keeps threads from overwriting each other's text. The result may point
    // into it and is valid until the next call on the same thread.
    static thread_local char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

} // namespace

pipeconverter::~pipeconverter() = default;
filepipeconsumer::~filepipeconsumer() = default;

void filepipebase::setconvertersource(convertersource *s)
{
    converters = s;
}

filepipebase::filepipebase(bool ntfs, bool mac)
    : path(ustring(), upath::unixkind), appendoffset(0), endin(0), endoff(0), pending(nullptr), curbytes(0),
      maxbytes(0), warnedbytes(0), ntfsconvert(false), macfilter(mac), overlapped(false)
{
    // If both ntfs and mac are requested, this call clears macfilter, except when noconvert makes
    // it return first.
    if (ntfs) signalNtfsSourceToNonNtfsTarget(true);
}

filepipebase::~filepipebase()
{
    // The subclass part is already destroyed here, so leftover chunks can no longer be dumped;
    // they are reported and freed. Once the run stage is beyond running, as after a cancel,
    // leftovers are expected and go only to the debug log.
    bool running = RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
    int count = 0;
    while (pending != nullptr) {
        pipeelem *e = pending;
        pending = e->next;
        count++;
        // Details are limited to the first ten chunks; count goes on, so the summary below gives
        // the full number.
        if (count <= 10) {
            debug::print("Error: filepipe unflushed data %d: offset=%.0f size=%d backupstream=%d", count,
                         (double)e->offset, (int)e->data.size(), (int)e->isstream);
            if (output *o = output::global(); o != nullptr && running)
                o->print(
                    1,
                    "<5574>INTERNAL ERROR: filepipe unflushed data %d: offset=%.0f size=%d backupstream=%d",
                    count, (double)e->offset, (int)e->data.size(), (int)e->isstream);
        }
        freeelem(e);
    }
    if (count > 0) {
        ustring p = path.image('/');
        debug::print(
            "Error in (%s): Total of %d chunks unflushed, curbytes=%s, maxbytes=%s endin=%s endoff=%s",
            p.c_str(), count, int64_image(curbytes).c_str(), int64_image(maxbytes).c_str(),
            int64_image(endin).c_str(), int64_image(endoff).c_str());
        if (output *o = output::global(); o != nullptr && running)
            o->print(1,
                     "<5499>INTERNAL ERROR (%s): Total of %d chunks unflushed, curbytes=%s, maxbytes=%s "
                     "endin=%s endoff=%s",
                     p.c_str(), count, int64_image(curbytes).c_str(), int64_image(maxbytes).c_str(),
                     int64_image(endin).c_str(), int64_image(endoff).c_str());
    }
}

void filepipebase::freeelem(pipeelem *e)
{
    // The element was built by placement new in memman space, so its destructor must be run by
    // hand to release the data reference before the space is returned.
    e->~pipeelem();
    memman::freespace(e, sizeof(pipeelem), "pipeelem");
}

fileoffset filepipebase::getoffset() const
{
    mtexscope hold(lock);
    // This is the number of bytes queued and not yet passed on, not a position in the stream;
    // inputoffset and gettotal give the positions.
    return curbytes;
}

fileoffset filepipebase::pendingbytes() const
{
    return getoffset();
}

fileoffset filepipebase::maxpendingbytes() const
{
    mtexscope hold(lock);
    return maxbytes;
}

fileoffset filepipebase::inputoffset() const
{
    mtexscope hold(lock);
    return endin;
}

fileoffset filepipebase::gettotal() const
{
    mtexscope hold(lock);
    return endoff;
}

unsigned char *filepipebase::dataptr(uint32_t)
{
    // Pipe content cannot be addressed in memory, so every index yields the same single
    // placeholder byte.
    return &zerobyte;
}

void filepipebase::setslice64(fileoffset off, const fileref &src)
{
    setslice64(off, src, false);
}

void filepipebase::append(const fileref &src)
{
    fileoffset at;
    {
        mtexscope hold(lock);
        // appendoffset is the highest end seen so far, in chunks or in announced ranges, and not
        // the end of what has been written.
        at = appendoffset;
    }
    setslice64(at, src, false);
}

void filepipebase::prepareslice(fileoffset off, fileoffset n)
{
    mtexscope hold(lock);
    // Reserves a range that will be filled later: after off 100 and n 50, an append goes to 150 or
    // beyond. The offset never moves back.
    appendoffset = std::max(appendoffset, off + n);
}

void filepipebase::setslice64(fileoffset offset, const fileref &src, bool isstream)
{
    mtexscope hold(lock);
    fileoffset size = (fileoffset)src.size64();
    if (offset + size > appendoffset) appendoffset = offset + size;
    curbytes += size;
    if (curbytes > maxbytes) {
        maxbytes = curbytes;
        // Checked only at a new maximum. The first warning comes above 134217728 bytes; if it was
        // given at 140000000, the next needs more than 274217728.
        if (curbytes > warnedbytes + backlogstep) {
            if (output *o = output::global())
                o->print(2,
                         "<7542>Internal Warning: Very large amount of pending data in filepipe (%.0f bytes)",
                         (double)curbytes);
            warnedbytes = maxbytes;
        }
    }
    void *space = memman::getspace(sizeof(pipeelem), "pipeelem");
    if (space == nullptr) throw std::bad_alloc();
    pipeelem *e = new (space) pipeelem{offset, isstream, src, nullptr};
    if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        pipeelem **at = &pending;
        // Passing equal offsets as well keeps chunks with the same offset in order of arrival.
        while (*at != nullptr && (*at)->offset <= offset)
            at = &(*at)->next;
        e->next = *at;
        *at = e;
    } else {
        // After a cancel nothing more is written in order; keep it cheap.
        e->next = pending;
        pending = e;
    }
    // The head of the list decides which position counts. A stream chunk under conversion or
    // filtering carries offsets of the unconverted input and is compared with endin; other chunks
    // are placed by output position, endoff.
    fileoffset next = (pending->isstream && (ntfsconvert || macfilter)) ? endin : endoff;
    if (offset < next) {
        // The chunk starts before the position already reached. It is only reported here and stays
        // in the list; the next process_list run removes it and sets overlapped.
        debug::error("filepipebase::setslice64: Out of order chunk, %s < %s, data.size=%d, curbytes=%s, "
                     "maxbytes=%s endoff=%s",
                     int64_image(offset).c_str(), int64_image(next).c_str(), (int)src.size(),
                     int64_image(curbytes).c_str(), int64_image(maxbytes).c_str(), int64_image(next).c_str());
        return;
    }
    process_list(next);
}

void filepipebase::process_list(fileoffset next)
{
    // Stops at the first gap. If a chunk of 50 bytes at 100 arrives first, it waits; when 100
    // bytes at 0 arrive, that chunk is dumped, next becomes 100, the waiting one follows and
    // endoff ends at 150.
    while (pending != nullptr && pending->offset <= next) {
        pipeelem *head = pending;
        fileoffset size = (fileoffset)head->data.size64();
        if (head->offset != next) {
            // Bytes of it were written already: writing it again would
            // corrupt the stream.
            debug::error("filepipe::process_list pel->offset:%s != nextoffset:%s, foEndOutputStream:%s",
                         int64_image(head->offset).c_str(), int64_image(next).c_str(),
                         int64_image(endoff).c_str());
            // overlapped is never reset here, so the pipe reports an error from now on although
            // later chunks are still written.
            overlapped = true;
            curbytes -= size;
            pending = head->next;
            freeelem(head);
            continue;
        }
        // The converter may hold bytes back until it has seen more input, so output is taken only
        // when some is ready. endoff grows by what came out and endin by what went in: 1000 bytes
        // fed and 900 taken move them by 1000 and 900.
        if (head->isstream && ntfsconvert && transform) {
            transform->feed(head->data);
            int ready = transform->available();
            if (ready > 0) {
                fileref out = transform->take(ready);
                out.ensure_inmemory();
                dump(out);
                endoff += ready;
            }
            endin += size;
        } else if (head->isstream && macfilter) {
            // Filtered stream data is counted as consumed but not written, so endoff stays behind
            // endin.
            endin += size;
        } else {
            dump(head->data);
            endoff += size;
            // Ordinary data is placed by output offset, so the input position is brought back in
            // line with the output, ending any difference that conversion or filtering built up.
            endin = endoff;
        }
        // Must run before head is freed, and after endin and endoff have been moved past it.
        next = calculate_nextoffset(head, head->next);
        curbytes -= size;
        pending = head->next;
        freeelem(head);
    }
}

fileoffset filepipebase::calculate_nextoffset(const pipeelem *head, const pipeelem *following) const
{
    // Finds the change from converted stream data to ordinary data. If the stream took endin to
    // 1000 but endoff only to 900, an ordinary chunk at 900 is the next in line, and going on from
    // endin would treat it as an overlap.
    if (head->isstream && (ntfsconvert || macfilter) && following != nullptr && !following->isstream &&
        following->offset == endoff) {
        debug::print("%s() Found archive object boundary", KP_FUNC);
        return endoff;
    }
    return endin;
}

void filepipebase::signalNtfsSourceToNonNtfsTarget(bool on)
{
    if (on && noconvert) return;
    if (on) {
        // The two modes exclude each other. Each switches the other off only when it is itself
        // switched on, so the mutual calls end after one step.
        signalMacOSXSourceToNonMacOSXTarget(false);
        if (!transform) {
            if (converters == nullptr) {
                debug::error("filepipebase: no backup-stream converter, NTFS conversion stays off");
                return;
            }
            // Made once and kept when conversion is switched off, so switching on again reuses it,
            // told of the change by setntfs.
            transform.reset(converters->makeconverter(true));
        }
    }
    ntfsconvert = on;
    if (transform) transform->setntfs(on);
}

void filepipebase::signalMacOSXSourceToNonMacOSXTarget(bool on)
{
    if (on) signalNtfsSourceToNonNtfsTarget(false);
    macfilter = on;
}

void filepipebase::debug_dump_list(const char *title)
{
    // Holds the lock for the whole walk, since process_list frees elements.
    mtexscope hold(lock);
    debug::print("%s(%s)", KP_FUNC, title);
    for (pipeelem *e = pending; e != nullptr; e = e->next)
        debug::print("    %s, %d, %d", int64_image(e->offset).c_str(), (int)e->data.size(), (int)e->isstream);
}

void pipe_put(const fileref &dst, fileoffset off, const fileref &src, bool isstream)
{
    if (!dst) return;
    // Only ordered pipes understand the stream mark. Any other file gets a plain positioned write,
    // and a null target drops the data silently.
    if (filepipebase *p = dynamic_cast<filepipebase *>(dst.get()))
        p->setslice64(off, src, isstream);
    else
        dst->setslice64(off, src);
}

// ---------------------------------------------------------------- filepipe

filepipe::filepipe(FILE *out, bool closeonend, bool ntfs, bool mac)
    : filepipebase(ntfs, mac), outfile(out), closeonend(closeonend), has_error(out == nullptr)
{
    if (trace) debug::print("%s outfile=%p has_error:%d", KP_FUNC, (void *)out, (int)has_error);
}

filepipe::~filepipe()
{
    if (outfile == nullptr) return;
    const char *what = closeonend ? "fclose" : "fflush";
    // fclose flushes as well. Without closeonend the FILE belongs to the caller and is left open,
    // but buffered bytes are still pushed out.
    int rc = closeonend ? fclose(outfile) : fflush(outfile);
    if (rc != 0)
        debug::print("%s %s on pipe returned %d: %s", KP_FUNC, what, rc, errtext(errno));
    else if (trace)
        debug::print("%s %s on pipe succeeded", KP_FUNC, what);
}

ustring filepipe::desc() const
{
    return "filepipe";
}

int32_t filepipe::readfile(uint32_t n, fileoffset offset, void *dst)
{
    if (outfile == nullptr) return 0;
    // Besides positioning, the seek is what C stdio requires when a stream switches between
    // writing and reading.
    if (fseeko(outfile, offset, SEEK_SET) != 0) {
        has_error = true;
        debug::print("%s seek failed: %s", KP_FUNC, errtext(errno));
        return 0;
    }
    size_t got = fread(dst, 1, n, outfile);
    // A short count at end of file is a normal result; only a short count without it marks the
    // pipe as failed.
    if (got < n && !feof(outfile)) {
        has_error = true;
        if (trace) debug::print("%s read failed (ferror=%d): %s", KP_FUNC, ferror(outfile), errtext(errno));
    }
    return (int32_t)got;
}

int32_t filepipe::readfilenext(uint32_t n, void *dst)
{
    if (outfile == nullptr) return 0;
    size_t got = fread(dst, 1, n, outfile);
    if (got < n && !feof(outfile)) {
        has_error = true;
        if (trace) debug::print("%s read failed (ferror=%d): %s", KP_FUNC, ferror(outfile), errtext(errno));
    }
    return (int32_t)got;
}

int32_t filepipe::writefile(uint32_t n, fileoffset offset, const void *src)
{
    if (outfile == nullptr) return 0;
    if (fseeko(outfile, offset, SEEK_SET) != 0) {
        has_error = true;
        debug::print("%s seek failed: %s", KP_FUNC, errtext(errno));
        return 0;
    }
    size_t put = fwrite(src, 1, n, outfile);
    if (put != n) {
        has_error = true;
        if (trace) debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
    }
    return (int32_t)put;
}

bool filepipe::iserror(uint32_t) const
{
    return has_error || overlaperror();
}

bool filepipe::commit()
{
    debug::print("%s()", KP_FUNC);
    // dump only fills the stdio buffer, so a write error may first show up here. Chunks still
    // waiting for a gap to close are not written by a commit.
    if (outfile != nullptr && fflush(outfile) != 0) {
        has_error = true;
        debug::print("%s flush failed: %s", KP_FUNC, errtext(errno));
    }
    return !iserror(2);
}

void filepipe::dump(const fileref &chunk)
{
    int32_t n = (int32_t)chunk.size();
    if (n <= 0) return;
    if (outfile == nullptr) {
        has_error = true;
        return;
    }
    uint32_t block = blocksize();
    // A small chunk already in memory is written straight from its own bytes. Larger ones, and
    // those not in memory, go through a buffer of one block, so they need not be loaded whole.
    if ((uint32_t)n <= block && chunk->isinmemory() && chunk.data() != nullptr) {
        if (fwrite(chunk.data(), (size_t)n, 1, outfile) != 1) {
            has_error = true;
            debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
        }
        return;
    }
    unsigned char *buf = (unsigned char *)memman::getspace(block, "filepipe");
    if (buf == nullptr) {
        has_error = true;
        debug::print("%s failed to allocate buffer", KP_FUNC);
        return;
    }
    // Frees the buffer on every way out, including an exception from getslice. The size given back
    // must match the block obtained above.
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> hold(
        buf, [](unsigned char *p) { memman::freespace(p, filebase::blocksize(), "filepipe"); });
    for (uint32_t at = 0; at < (uint32_t)n;) {
        // The last piece is the remainder: with a block of 4096, 10000 bytes go out as 4096, 4096
        // and 1808.
        uint32_t piece = std::min(block, (uint32_t)n - at);
        chunk->getslice(at, piece, buf);
        if (fwrite(buf, piece, 1, outfile) != 1) {
            has_error = true;
            debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
            return;
        }
        at += piece;
    }
}

// ---------------------------------------------------------------- filepipesock

filepipesock::filepipesock(int fd, bool closeoncommit, bool ntfs, bool mac)
    : filepipebase(ntfs, mac), has_error(fd < 0), fd(fd), issocket(false), closeoncommit(closeoncommit)
{
    struct stat st;
    // Decided once, because sockets need send and recv with their own flags, while other
    // descriptors use write and read.
    if (fd >= 0 && fstat(fd, &st) == 0) issocket = S_ISSOCK(st.st_mode);
    debug::print("%s created %d", KP_FUNC, (int)has_error);
}

// The descriptor is not closed here; only commit does that, and only with closeoncommit.
filepipesock::~filepipesock() = default;

ustring filepipesock::desc() const
{
    return "filepipesock";
}

int64_t filepipesock::writeall(const void *buf, uint64_t n)
{
    const unsigned char *p = (const unsigned char *)buf;
    uint64_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL makes a connection closed by the peer show up as an error return instead of
        // a SIGPIPE that would end the process.
        ssize_t r = issocket ? send(fd, p + done, n - done, MSG_NOSIGNAL) : write(fd, p + done, n - done);
        // An interrupted call is repeated and a partial one continued: if 600 of 1000 bytes are
        // taken, the next round offers the other 400. A result below n tells the caller that
        // writing failed.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (uint64_t)r;
    }
    return (int64_t)done;
}

int32_t filepipesock::readfile(uint32_t n, fileoffset offset, void *dst)
{
    if (fd < 0) return 0;
    // Sockets and pipes cannot seek, so a positioned read on them fails here; readfilenext reads
    // from the current position.
    if (lseek(fd, offset, SEEK_SET) != offset) {
        has_error = true;
        debug::print("%s seek failed: %s", KP_FUNC, errtext(errno));
        return 0;
    }
    ssize_t r = issocket ? recv(fd, dst, n, 0) : read(fd, dst, n);
    if (r != (ssize_t)n) {
        has_error = true;
        if (trace) debug::print("%s read failed: %s", KP_FUNC, errtext(errno));
    }
    return (int32_t)r;
}

int32_t filepipesock::readfilenext(uint32_t n, void *dst)
{
    if (fd < 0) return 0;
    ssize_t r = issocket ? recv(fd, dst, n, 0) : read(fd, dst, n);
    if (r != (ssize_t)n) {
        has_error = true;
        if (trace) debug::print("%s read failed: %s", KP_FUNC, errtext(errno));
    }
    return (int32_t)r;
}

int32_t filepipesock::writefile(uint32_t n, fileoffset offset, const void *src)
{
    if (fd < 0) return 0;
    // Refused before any byte is sent, since data put into a socket cannot be placed at an offset.
    if (issocket) {
        debug::print("%s cannot seek to requested offset %zu", KP_FUNC, (size_t)offset);
        has_error = true;
        return 0;
    }
    if (lseek(fd, offset, SEEK_SET) != offset) {
        has_error = true;
        debug::print("%s seek failed: %s", KP_FUNC, errtext(errno));
        return 0;
    }
    int64_t r = writeall(src, n);
    if (r != (int64_t)n) {
        has_error = true;
        if (trace) debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
    }
    return (int32_t)r;
}

int32_t filepipesock::writefilenext(const fileref &src)
{
    // These cases return 0 without setting has_error. Data that passes is sent at once, ahead of
    // chunks still waiting in the ordering list.
    if (fd < 0 || !src || src.size64() == 0 || !src->isinmemory() || src.data() == nullptr) return 0;
    uint32_t n = (uint32_t)check_fileoffset((fileoffset)src.size64());
    int64_t r = writeall(src.data(), n);
    if (r != (int64_t)n) {
        has_error = true;
        if (trace) debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
    }
    return (int32_t)r;
}

bool filepipesock::iserror(uint32_t) const
{
    return has_error || overlaperror();
}

bool filepipesock::commit()
{
    if (closeoncommit && fd >= 0) {
        debug::print("%s closing handle", KP_FUNC);
        if (::close(fd) != 0) has_error = true;
        // Marks the descriptor as gone, so a second commit does not close it again and a later
        // dump reports an error.
        fd = -1;
    }
    return !iserror(2);
}

void filepipesock::dump(const fileref &chunk)
{
    int32_t n = (int32_t)chunk.size();
    if (n <= 0) return;
    if (fd < 0) {
        has_error = true;
        return;
    }
    // A local reference is used so that bringing the data into memory does not alter the caller's
    // const one.
    fileref bytes(chunk);
    bytes.ensure_inmemory();
    if (writeall(bytes.data(), (uint64_t)n) != n) {
        has_error = true;
        if (trace) debug::print("%s write failed: %s", KP_FUNC, errtext(errno));
    }
}

// ---------------------------------------------------------------- fileteeout

fileteeout::fileteeout(const fileref &primary, const fileref &secondary)
    : filepipebase(false, false), primary(primary), secondary(secondary)
{
    debug::print("%s::%s", __func__, desc().c_str());
}

fileteeout::~fileteeout()
{
    debug::print("%s: %s", __func__, desc().c_str());
    // Both targets are committed even if no one called commit; the results are dropped, so a
    // caller who needs them must call commit first.
    if (primary) primary->commit();
    if (secondary) secondary->commit();
}

ustring fileteeout::desc() const
{
    return ustring::sprintf("fileteeout(%s,%s)", primary ? primary->desc().c_str() : "<null>",
                            secondary ? secondary->desc().c_str() : "<null>");
}

fileoffset fileteeout::getoffset() const
{
    return primary ? primary->getoffset() : 0;
}

void fileteeout::setslice64(fileoffset off, const fileref &src, bool isstream)
{
    // Goes past this object's own list and counters; each target orders the chunk itself and keeps
    // the stream mark if it is a pipe.
    pipe_put(primary, off, src, isstream);
    pipe_put(secondary, off, src, isstream);
}

fileoffset fileteeout::gettotal() const
{
    return primary ? primary->gettotal() : filebase::gettotal();
}

int32_t fileteeout::readfile(uint32_t n, fileoffset offset, void *dst)
{
    return primary ? primary->readfile(n, offset, dst) : -1;
}

int32_t fileteeout::readfilenext(uint32_t n, void *dst)
{
    return primary ? primary->readfilenext(n, dst) : -1;
}

int32_t fileteeout::writefile(uint32_t n, fileoffset offset, const void *src)
{
    // The caller sees only the primary's count. A failure of the secondary shows through iserror,
    // if that file records it.
    int32_t r = primary ? primary->writefile(n, offset, src) : -1;
    if (secondary) secondary->writefile(n, offset, src);
    return r;
}

bool fileteeout::iserror(uint32_t level) const
{
    return (primary && primary->iserror(level)) || (secondary && secondary->iserror(level));
}

bool fileteeout::commit()
{
    // Both results are fetched before they are combined, so a failed primary does not keep the
    // secondary from being committed. A missing target counts as success.
    bool a = primary ? primary->commit() : true;
    bool b = secondary ? secondary->commit() : true;
    return a && b;
}

// ---------------------------------------------------------------- filepipedump

filepipedump::filepipedump(filepipeconsumer *sink) : filepipebase(false, false), sink(sink), has_error(false)
{
}

filepipedump::~filepipedump() = default;

ustring filepipedump::desc() const
{
    return "filepipedump";
}

bool filepipedump::iserror(uint32_t) const
{
    return has_error || overlaperror();
}

void filepipedump::dump(const fileref &chunk)
{
    // A negative result or a missing sink marks the pipe as failed for good, yet later chunks are
    // still offered to the sink.
    if (!sink || sink->consume(chunk) < 0) has_error = true;
}

void create_filepipe(fileref &f, FILE *out, bool closeonend, bool ntfsconvert, bool macfilter)
{
    f.reset(new filepipe(out, closeonend, ntfsconvert, macfilter));
}

void create_filepipesock(fileref &f, int fd, bool closeoncommit, bool ntfsconvert, bool macfilter)
{
    f.reset(new filepipesock(fd, closeoncommit, ntfsconvert, macfilter));
}

void create_fileteeout(fileref &f, const fileref &primary, const fileref &secondary)
{
    f.reset(new fileteeout(primary, secondary));
}

void create_filepipedump(fileref &f, filepipeconsumer *sink)
{
    f.reset(new filepipedump(sink));
}
