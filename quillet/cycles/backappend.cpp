#include "quillet/cycles/backappend.h"

#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/streamdesc.h"
#include "quillet/cycles/backchunk.h"
#include "quillet/cycles/chunker.h"
#include "quillet/cycles/collator.h"
#include "quillet/cycles/prefetchpool.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/dataregions.h"
#include "quillet/io/filedisk.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"

#include <cerrno>
#include <fcntl.h>
#include <inttypes.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

MEMMAN_POOLED(backappend)

namespace
{
std::atomic<int64_t> unanswered{0}, alive{0};

void fatal(const char *fmt, const char *a, const char *b)
{
    if (output *o = output::global()) o->fatal(fmt, a, b);
}

// Standard input, shared by every element that reads it.
std::mutex stdinlock;
bool stdinopened = false;
int stdindesc = -1;
bool stdinsocket = false;
bool stdinowned = false;

// The data region that holds the element's primary data.
const int32_t primarydata = 4;
} // namespace

int backappend::stdin_descriptor(utar_flags_info *flags)
{
    std::lock_guard<std::mutex> hold(stdinlock);
    if (stdinopened) return stdindesc;
    stdinopened = true;
    stdindesc = 0;
    if (flags != nullptr && !flags->xdrctl && !flags->media_in.empty()) {
        stdindesc = uwrapper::open_streamdesc(flags->media_in, false, flags->stream_timeoutsecs);
        if (stdindesc < 0) {
            cycleprint(0, "<8448>Unable to open '%s'", flags->media_in.c_str());
        } else {
            stdinowned = true;
            stdinsocket = flags->media_in.issocketdesc();
        }
    }
    return stdindesc;
}

void backappend::reset_stdin()
{
    std::lock_guard<std::mutex> hold(stdinlock);
    if (stdinowned && stdindesc >= 0) close(stdindesc);
    stdinopened = stdinowned = stdinsocket = false;
    stdindesc = -1;
}

backappend::backappend(cycle *p, context *c, workelem *w, const fileref &file, bool ds, int64_t exp, int sf,
                       bool owns, const ucontainer::basep &cont, extentsource *ext)
    : BackCycle(p, c, w), expected(exp), filehandle(file), dirstream(ds), container(cont), extents(ext),
      streamformat(sf), ownswork(owns)
{
    if (container.isnull() && info != nullptr) container = info->container;
    containermode = info != nullptr && info->use_container;
    byregions = extents != nullptr && extents->hasrow();
    if (flags != nullptr && flags->blocksize > 0) requestsize = flags->blocksize;
    if (expected == 0 && !filehandle.isnull()) expected = (int64_t)filehandle.size64();
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    stdinput = info != nullptr && info->path.unix_image() == "-";
    if (stdinput) {
        descriptor = stdin_descriptor(flags);
        std::lock_guard<std::mutex> hold(stdinlock);
        socketdesc = stdinsocket;
    } else if (de != nullptr && S_ISFIFO(de->get_mode()) && info->prefetchdata == nullptr) {
        // Without a writer an open of a FIFO would wait for ever; the read waits instead, as a cancel ends it.
        descriptor = open(info->path.unix_image().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ownsdescriptor = descriptor >= 0;
    }
    if (!containermode && flags != nullptr) {
        if (dirstream) {
            chunk = new directory_chunker(*flags, info, this);
            chunk->name = "directory chunker from backappend";
        } else {
            chunk = chunker::pick_atomic(*flags, info, this, expected);
            chunk->name = "atomic chunker from backappend";
        }
    }
    coll = new collator(chunk);
    unanswered++;
    alive++;
    add(context::K_CHUNK, this);
}

backappend::~backappend()
{
    alive--;
    lowhash_free(digest);
    delete coll;
    delete chunk;
    if (ownsdescriptor) close(descriptor);
    if (ownswork) {
        delete info;
        info = nullptr;
    }
}

void backappend::init()
{
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    if (RunStage::iswrapupexit() && info != nullptr && !info->path.isempty() && de != nullptr &&
        !de->isinternal() && !de->isdir()) {
        add(context::K_RESPONSE, this);
        return;
    }
    if (de != nullptr && de->dont_stat()) {
        add(context::K_RESPONSE, this);
        return;
    }
    if (info != nullptr && info->prefetchdata != nullptr) {
        takeprefetch();
        return;
    }
    bool hasdata = !stdinput && (de == nullptr || (!S_ISFIFO(de->get_mode()) && !de->nodata()));
    bool memory = !filehandle.isnull() && filehandle->isinmemory();
    if (!hasdata && !memory) {
        readdescriptor();
        return;
    }
    if (de != nullptr && de->isinternal() && !filehandle.isnull() && !memory) {
        if (readoffset >= expected) {
            add(context::K_RESPONSE, this);
            return;
        }
        uint32_t n = (uint32_t)std::min<int64_t>(requestsize, expected - readoffset);
        fileref piece;
        piece.create_filemem(n);
        filehandle->getslice64(readoffset, n, piece->data());
        doappend(piece, readoffset);
        readoffset += n;
        bytesread += n;
        add(context::K_CHUNK, this);
        return;
    }
    if (dirstream || filehandle.isnull() || memory) {
        if (!filehandle.isnull()) {
            doappend(filehandle, readoffset);
            bytesread += (int64_t)filehandle.size64();
        }
        readoffset += expected;
        add(context::K_RESPONSE, this);
        return;
    }
    if ((byregions ? readfilenext_regions() : readfilenext_sequential())) add(context::K_CHUNK, this);
}

void backappend::takeprefetch()
{
    prefetchqueue *q = static_cast<prefetchqueue *>(info->prefetchdata);
    bool closed = false;
    component *c = q->waitpop(closed);
    if (c != nullptr) {
        prefetchbuf *b = static_cast<prefetchbuf *>(c);
        int64_t n = (int64_t)b->data.size64();
        bytesread += n;
        doappend(b->data, readoffset);
        readoffset += n;
        q->consumed(b);
        add(context::K_CHUNK, this);
        return;
    }
    checkgrown();
    if (!filehandle.isnull() && filehandle->iserror(0)) {
        cycleprint(2, "Unable to initialize due to error:%s . aborting cycle",
                   info->path.unix_image().c_str());
        seterror(this, 1, "");
    }
    add(context::K_RESPONSE, this);
}

void backappend::readdescriptor()
{
    int64_t want = requestsize;
    if (expected > 0) want = std::min<int64_t>(want, expected - bytesread);
    fileref buf;
    buf.create_filemem((uint32_t)std::max<int64_t>(want, 0));
    int64_t got = 0;
    ssize_t r = 0;
    while (got < want) {
        if (descriptor < 0)
            r = -1;
        else if (socketdesc)
            r = recv(descriptor, buf->data() + got, (size_t)(want - got), 0);
        else
            r = read(descriptor, buf->data() + got, (size_t)(want - got));
        if (r < 0 && errno == EAGAIN && !socketdesc && waitreadable()) continue;
        if (r <= 0) break;
        got += r;
    }
    if (got == 0) {
        if (transforming()) {
            info->transform->finish(*info->buffer);
            fileref rest = takeready();
            if (!rest.isnull() && rest.size64() > 0) doappend(rest, readoffset);
        }
        add(context::K_RESPONSE, this);
        return;
    }
    bytesread += got;
    fileref piece;
    piece.create_fileslice32(buf, 0, (uint32_t)got);
    if (transforming()) {
        // The item's stream transform rewrites what was read before it is stored.
        info->transform->feed(*info->buffer, piece);
        piece = takeready();
    }
    if (!piece.isnull() && piece.size64() > 0) doappend(piece, readoffset);
    readoffset += got;
    add(context::K_CHUNK, this);
}

// A FIFO opened without waiting: its writer has yet to write. The wait ends
// with data, with the writer gone, or with the run's cancel.
bool backappend::waitreadable()
{
    for (;;) {
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return false;
        struct pollfd p = {descriptor, POLLIN, 0};
        int n = poll(&p, 1, 500);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool backappend::transforming() const
{
    return info != nullptr && !info->transform.isnull() && !info->buffer.isnull();
}

fileref backappend::takeready()
{
    int64_t n = info->transform->ready(*info->buffer);
    return n > 0 ? info->transform->takeready(*info->buffer, (uint32_t)n) : fileref();
}

bool backappend::readended()
{
    checkgrown();
    if (filehandle->iserror(0)) {
        debug::print("filestream::readfilenext error:%s . aborting cycle", info->path.unix_image().c_str());
        seterror(this, 1, "");
    }
    add(context::K_RESPONSE, this);
    return false;
}

// A file written to while it is read could be read until the disk is full:
// the read ends at the listed size, and one byte more says it went on. One
// that kept its length but was written meanwhile is named all the same.
void backappend::checkgrown()
{
    if (listed < 0 || bytesread < listed || filehandle.isnull() || filehandle->iserror(0)) return;
    listed = -1;
    unsigned char more = 0;
    if (grewpast || (!endseen && filehandle->readfilenext(1, &more) > 0)) {
        ustring path = info->path.unix_image();
        cycleprint(2,
                   "'%s' changed while it was read: it grew past the %" PRId64
                   " bytes it was listed with; those are backed up.",
                   path.c_str(), bytesread);
        return;
    }
    const filedisk *disk = dynamic_cast<const filedisk *>(filehandle.get());
    if (disk == nullptr) return;
    // One fstat serves both comparisons.
    struct stat now;
    if (!disk->statnow(now)) return;
    ustring moved = disk->movedsinceopen(now);
    DIRELEM *de = info->direlemp.get();
    // What the host's own lstat listed, to the second it keeps: a change
    // between the listing and the open shows there.
    if (moved.empty() && de != nullptr && de->hoststat != 0) {
        if ((int64_t)now.st_size != bytesread)
            moved = "its size";
        else if (now.st_mtime >= 0 && (uint64_t)now.st_mtime <= UINT32_MAX &&
                 (uint32_t)now.st_mtime != de->base_mtime())
            moved = "its modification time";
    }
    if (moved.empty()) return;
    ustring path = info->path.unix_image();
    cycleprint(2,
               "'%s' changed while it was read: %s changed; the %" PRId64 " bytes read are backed up.",
               path.c_str(), moved.c_str(), bytesread);
}

bool backappend::readfilenext_sequential()
{
    int64_t want = requestsize;
    if (listed >= 0) want = std::min<int64_t>(want, listed - bytesread);
    if (want <= 0) return readended();
    // The read that reaches the listed size asks one byte more: a short answer
    // is a regular file's end, and a byte past it the growth checkgrown names.
    bool last = listed >= 0 && listed - bytesread == want;
    uint32_t ask = (uint32_t)want + (last ? 1 : 0);
    fileref buf;
    buf.create_filemem(ask);
    int32_t n = filehandle->readfilenext(ask, buf->data());
    if (n <= 0) return readended();
    if (last && n > want) {
        // Only the listed bytes are kept.
        grewpast = true;
        n = (int32_t)want;
    } else if (last && n == want) {
        endseen = true;
    }
    bytesread += n;
    fileref piece;
    piece.create_fileslice32(buf, 0, (uint32_t)n);
    doappend(piece, readoffset);
    readoffset += n;
    // A regular file that answered short with all the walk saw of it is at
    // its end: asking again costs a call and a step for the zero it answers.
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    if (listed >= 0 ? bytesread >= listed
                    : n < requestsize && expected > 0 && bytesread >= expected && de != nullptr &&
                          S_ISREG(de->get_mode()))
        return readended();
    return true;
}

bool backappend::readfilenext_regions()
{
    if (regionremaining <= 0) {
        int64_t off = 0, len = 0;
        if (!extents->next(off, len)) return readended();
        readoffset = off;
        regionremaining = len;
        if (len <= 0) return true;
    }
    uint32_t n = (uint32_t)std::min<int64_t>(regionremaining, requestsize);
    fileref buf;
    buf.create_filemem(n);
    int32_t got = filehandle->readfile(n, readoffset, buf->data());
    if (got <= 0) return readended();
    fileref piece;
    piece.create_fileslice32(buf, 0, (uint32_t)got);
    doappend(piece, readoffset);
    bytesread += got;
    regionremaining -= got;
    readoffset += got;
    return true;
}

void backappend::doappend(const fileref &slice, int64_t dataoffset)
{
    ustring p = info != nullptr ? info->path.unix_image() : ustring();
    fileref data = slice;
    if (morph != 0) {
        fileref copy;
        copy.create_filemem((uint32_t)slice.size64());
        slice->getslice64(0, (uint32_t)slice.size64(), copy->data());
        for (uint32_t i = 0; i < (uint32_t)slice.size64(); i++)
            copy->data()[i] ^= morph;
        data = copy;
    }
    if (!containermode) {
        chunk->append_init(data);
        getAndSpawnChunks();
        return;
    }
    if (container.isnull()) {
        // Nothing may be reported as stored.
        if (error == 0) debug::print("backappend::doappend no container for '%s'", p.c_str());
        seterror(this, 1, "");
        return;
    }
    // A slice that runs past the size the file was begun with (it grew since
    // it was listed) goes in two: the part within that size fills the opening
    // object, the rest continues it. Given whole as the first slice, it would
    // widen the opening object past the size its record announces, and no
    // reader could find the file's end.
    int64_t within = expected - dataoffset;
    if (!byregions && !dirstream && expected > 0 && within > 0 && within < (int64_t)slice.size64()) {
        fileref head, tail;
        head.create_fileslice6464(slice, 0, (fileoffset)within);
        tail.create_fileslice6464(slice, (fileoffset)within, (fileoffset)(slice.size64() - (uint64_t)within));
        doappend(head, dataoffset);
        if (error == 0) doappend(tail, dataoffset + within);
        return;
    }
    // The slice continues the file begun with its expected size as a hint:
    // while that size lasts the container keeps its count, and a file that
    // grew past it gets each further slice announced here.
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    int rc = de != nullptr ? container->continuefile(*de, (fileoffset)data.size64(), dataoffset) : 0;
    if (rc != 0) {
        ustring code = ustring::sprintf("%d", rc);
        fatal("backappend::doappend: Problem calling continuefile for '%s' (%s)", p.c_str(), code.c_str());
        seterror(this, 1, "");
        return;
    }
    if (hashing && !dirstream && !readmode) {
        if (digest == nullptr) lowhash_new(&digest);
        // The bytes as stored: a morphed slice is hashed as morphed.
        if (!hashslice(data)) digestfailed = true;
    }
    // What this slice adds to the container is what it sends; the offset
    // itself also holds the files before it and what was copied forward.
    int64_t before = (int64_t)container->get_curroffset();
    rc = container->appenddata(data, byregions ? dataoffset : -1);
    if (rc != 0) {
        ustring code = ustring::sprintf("%d", rc);
        fatal("backappend::doappend: Problem calling appenddata for '%s' (%s)", p.c_str(), code.c_str());
        seterror(this, 1, "");
        return;
    }
    if (dirstream || readmode || info == nullptr) return;
    int64_t now = (int64_t)container->get_curroffset();
    if (now < 0 || before < 0) {
        fatal("backappend::doappend: Error occurred while performing operation on container\n.%s%s", "", "");
        return;
    }
    int64_t sent = now > before ? now - before : 0;
    cycleassets *r = cycleassets::of(ctx);
    cycleasset *a = r != nullptr ? r->find(info->assetname) : nullptr;
    int64_t total = 0;
    if (a != nullptr) {
        a->progressbytes += (int64_t)data.size64();
        total = a->transferbytes += sent;
        a->publications++;
        a->report_progress();
    }
    if (savesetinfo *s = ctx->asset(info->assetname)) {
        s->addprogbytes(0, (double)data.size64());
        // The running total of the asset's sent bytes, set rather than added.
        if (a == nullptr) total = (int64_t)s->stats->byteswritten.get() + sent;
        s->adddatatransferbytes(0, (double)total);
    }
    publish_moving(ctx, info->assetname);
}

bool backappend::hashslice(const fileref &data)
{
    uint64_t n = data.size64();
    if (n == 0) return true;
    if (data.data() != nullptr) return lowhash_update(digest, data.data(), (uint32_t)n) == 1;
    // A slice that is no one buffer is hashed through a copy, piece by piece.
    const uint32_t piece = 65536;
    std::vector<unsigned char> buf((size_t)std::min<uint64_t>(n, piece));
    for (uint64_t at = 0; at < n;) {
        uint32_t k = (uint32_t)std::min<uint64_t>(n - at, piece);
        data->getslice64((fileoffset)at, k, buf.data());
        if (lowhash_update(digest, buf.data(), k) != 1) return false;
        at += k;
    }
    return true;
}

void backappend::publish_moving(context *ctx, const ustring &assetname)
{
    savesetinfo *s = ctx != nullptr ? ctx->asset(assetname) : nullptr;
    if (s == nullptr) return;
    // Every queue thread publishes; the asset's last-publication time is a plain field.
    mtexscope hold(ctx->mutexes[0]);
    s->publish_file_progress(ctx->jobstatus);
}

void backappend::getAndSpawnChunks()
{
    for (fileref c = chunk->nextchunk(); !c.isnull() && c.size64() > 0; c = chunk->nextchunk())
        spawnChunk(c);
}

void backappend::spawnChunk(const fileref &c)
{
    nforked++;
    new backchunk(this, chunk, c, chunk->kind, coll);
}

bool backappend::size_from_regions(DIRELEM &de)
{
    fileref flat;
    if (!dirrec_pack::packbase(de.dirrecs(), dirrec::KIND_REGIONS).get(flat)) return false;
    // Held here: the text of a temporary would be gone before the lines below print it.
    const ustring pathtext = info->path.unix_image();
    const char *path = pathtext.c_str();
    endoffsets_t regions;
    if (!data_regions::inflate(flat, regions) || regions.empty()) {
        cycleprint(
            2, "Attempting to set direlem size from KIND_REGIONS dirrec, but endoffsets is empty for '%s'",
            path);
        return true;
    }
    int64_t start = 0, end = 0;
    if (!data_regions::find(regions, primarydata, false, start, end)) {
        cycleprint(
            2,
            "Attempting to set direlem size from KIND_REGIONS dirrec (%s), but no primarydata section exists "
            "for '%s'",
            data_regions::image(regions).c_str(), path);
        return true;
    }
    if (regions.back().end != bytesread)
        cycleprint(2,
                   "Attempting to set direlem size from KIND_REGIONS dirrec, but lastendoffset:%" PRId64
                   " doesn't match totalsize:%" PRId64 " for '%s'",
                   regions.back().end, bytesread, path);
    de.set_nominalsize((uint64_t)(end - start));
    info->size = end - start;
    return true;
}

void backappend::response(const message &)
{
    if (!containermode) coll->finish();
    unanswered--;
    if (info != nullptr) {
        DIRELEM *de = info->direlemp.get();
        if (de == nullptr || !de->hasdirrec(dirrec::KIND_REGIONS) || !size_from_regions(*de)) {
            info->size = bytesread;
            if (de != nullptr && (flags == nullptr || flags->streamformat_in != 8) &&
                streamformat != format_dependent) {
                de->set_recordsize((uint64_t)bytesread);
                if (de->nodata()) de->set_nominalsize((uint64_t)bytesread);
            }
        }
    }
    childdone(nullptr);
}

void backappend::childdone(cycle *child)
{
    if (child != nullptr) {
        ncollected++;
        if (!forksdone) return;
    } else {
        forksdone = 1;
    }
    if (!(forksdone && ncollected == nforked)) return;
    flagbit6 = 1;
    if (!containermode) coll->result(hash, isatomic);
    int64_t known = filehandle.isnull() ? -1 : (int64_t)filehandle.size64();
    // Read by ranges, the data is what the ranges hold, not the whole file.
    if (byregions && extents->total() >= 0) known = extents->total();
    if (known > bytesread && !filehandle->isinmemory() && info != nullptr) {
        if (RunStage::exitcode() == 0)
            cycleprint(1,
                       "Path \"%s\": Total processed bytes %" PRId64
                       " is inconsistent with original data size %" PRId64,
                       info->path.unix_image().c_str(), bytesread, known);
        if (DIRELEM *de = info->direlemp.get()) {
            de->set_internal();
            de->set_nominalsize((uint64_t)bytesread);
        }
    }
    if (containermode && hashing) {
        // Data that fell short is padded with zeros by the container: no
        // hash is recorded for it, rather than one of bytes never stored.
        DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
        bool whole = error == 0 && !digestfailed && (de == nullptr || !de->isinternal());
        if (digest == nullptr) lowhash_new(&digest);
        if (!whole || lowhash_final(digest, hash.bytes) != 1) hash = hashcode::nullhash();
    }
    notifyparent();
}

void backappend::notifyparent()
{
    if (parent != nullptr) {
        if (error != 0) seterror(parent, 1, "");
        parent->hash = hash;
        parent->childdone(this);
    }
    if (autodelete) deleteonce();
}
