#include "quillet/cycles/backappend.h"

#include "bxr/fbb/context.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/cycles/cycleassets.h"
#include "quillet/cycles/prefetchpool.h"
#include "quillet/direlem/direlem.h"
#include "quillet/options/runstage.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"

#include <fcntl.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>

MEMMAN_POOLED(backappend)

namespace
{
std::atomic<int64_t> unanswered{0}, alive{0};

void fatal(const char *fmt, const char *a, const char *b)
{
    if (output *o = output::global()) o->fatal(fmt, a, b);
}
} // namespace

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
    if (de != nullptr && S_ISFIFO(de->get_mode()) && info->prefetchdata == nullptr) {
        descriptor = open(info->path.unix_image().c_str(), O_RDONLY | O_CLOEXEC);
        ownsdescriptor = descriptor >= 0;
    }
    unanswered++;
    alive++;
    add(context::K_CHUNK, this);
}

backappend::~backappend()
{
    alive--;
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
    bool hasdata = de == nullptr || (!S_ISFIFO(de->get_mode()) && !de->nodata());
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
    if (!filehandle.isnull() && filehandle->iserror(0)) {
        cycleprint(2, "Unable to initialize due to error:%s . aborting cycle", info->path.unix_image().c_str());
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
        r = descriptor < 0 ? -1 : read(descriptor, buf->data() + got, (size_t)(want - got));
        if (r <= 0) break;
        got += r;
    }
    if ((r < 0 && got == 0) || got == 0) {
        add(context::K_RESPONSE, this);
        return;
    }
    bytesread += got;
    fileref piece;
    piece.create_fileslice32(buf, 0, (uint32_t)got);
    doappend(piece, readoffset);
    readoffset += got;
    add(context::K_CHUNK, this);
}

bool backappend::readended()
{
    if (filehandle->iserror(0)) {
        debug::print("filestream::readfilenext error:%s . aborting cycle", info->path.unix_image().c_str());
        seterror(this, 1, "");
    }
    add(context::K_RESPONSE, this);
    return false;
}

bool backappend::readfilenext_sequential()
{
    fileref buf;
    buf.create_filemem((uint32_t)requestsize);
    int32_t n = filehandle->readfilenext((uint32_t)requestsize, buf->data());
    if (n <= 0) return readended();
    bytesread += n;
    fileref piece;
    piece.create_fileslice32(buf, 0, (uint32_t)n);
    doappend(piece, readoffset);
    readoffset += n;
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

void backappend::doappend(const fileref &data, int64_t dataoffset)
{
    ustring p = info != nullptr ? info->path.unix_image() : ustring();
    if (!containermode || container.isnull()) {
        // No chunking path in this library: nothing may be reported as stored.
        if (error == 0) debug::print("backappend::doappend no container for '%s'", p.c_str());
        seterror(this, 1, "");
        return;
    }
    int rc = container->appenddata(data, byregions ? dataoffset : -1);
    if (rc != 0) {
        ustring code = ustring::sprintf("%d", rc);
        fatal("backappend::doappend: Problem calling appenddata for '%s' (%s)", p.c_str(), code.c_str());
        seterror(this, 1, "");
        return;
    }
    if (dirstream || readmode) return;
    cycleassets *r = cycleassets::of(ctx);
    cycleasset *a = r != nullptr && info != nullptr ? r->find(info->assetname) : nullptr;
    if (a == nullptr) return;
    a->progressbytes += (int64_t)data.size64();
    int64_t now = (int64_t)container->get_curroffset();
    if (now < 0) {
        fatal("backappend::doappend: Error occurred while performing operation on container\n.%s%s", "", "");
        return;
    }
    a->transferbytes += now - lasttransfer;
    lasttransfer = now;
    a->publications++;
}

void backappend::response(const message &)
{
    unanswered--;
    if (info != nullptr) {
        info->size = bytesread;
        DIRELEM *de = info->direlemp.get();
        if (de != nullptr && (flags == nullptr || flags->streamformat_in != 8) && streamformat != format_dependent) {
            de->set_recordsize((uint64_t)bytesread);
            if (de->nodata()) de->set_nominalsize((uint64_t)bytesread);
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
    int64_t known = filehandle.isnull() ? -1 : (int64_t)filehandle.size64();
    if (known > bytesread && !filehandle->isinmemory() && info != nullptr) {
        if (RunStage::exitcode() == 0)
            cycleprint(1, "Path \"%s\": Total processed bytes %" PRId64 " is inconsistent with original data size %" PRId64,
                       info->path.unix_image().c_str(), bytesread, known);
        if (DIRELEM *de = info->direlemp.get()) {
            de->set_internal();
            de->set_nominalsize((uint64_t)bytesread);
        }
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
