// Copy-forward: stored objects of previous backups found from their
// locations, kept open in a small cache and copied, synthesized or cloned
// into the container being written.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/qmsf_filedigest.h"
#include "quillet/container/regionahead.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/readahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string.h>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

std::atomic<const ucontainer::zqrservices *> registered{nullptr};

ustring hexid(uint64_t id)
{
    return ustring::fromulong((unsigned long)id, 16).toupper();
}

const uint64_t BACKUPID_FROM_PATH = (uint64_t)-2;

// The header walk of a previous container reads field by field; it reads
// through windows of the appliance reader's fill size and alignment, so that
// each window is one fill of the reader's cache.
const uint32_t walkwindow = 262144;
const uint32_t walkgrain = 32768;

// A region this large is read back on several threads, in pieces of
// splitpiece bytes; at most two pieces more than the threads are held
// ahead of the in-order walk.
const uint64_t splitfrom = 8u << 20;
const uint64_t splitpiece = 2u << 20;
const unsigned splitthreads = 4;

// Threads of the read-back ahead of the walk: each reads one region at a
// time (a large one in pieces, as above).
const unsigned aheadthreads = 2;
// Regions queued for it at a time while the previous index is scanned.
const size_t aheadbatch = 256;

// Appends the bytes a checksum read hands on to a piece's buffer.
void keepbytes(void *arg, const unsigned char *bytes, uint32_t n)
{
    std::vector<unsigned char> *into = (std::vector<unsigned char> *)arg;
    into->insert(into->end(), bytes, bytes + n);
}

// The lane checksum of [start, start + length) of the container at path,
// read in pieces by a few threads with readers of their own, each piece
// summed where it was read and the sums combined in order. seen is handed
// every byte in order on the calling thread. False (code in *rc) when any
// piece cannot be read or no thread could be started (*started false then:
// the caller reads the region itself).
bool splitsum(const ucontainer::zqrservices *z, int handle, const ustring &path, uint64_t start,
              uint64_t length, uint32_t type, uint32_t *sum, uint32_t *rc,
              void (*seen)(void *, const unsigned char *, uint32_t), void *arg, bool *started)
{
    struct piece {
        std::vector<unsigned char> bytes;
        uint32_t sum = 0, code = 0;
        bool done = false, ok = false;
    };
    const size_t count = (size_t)((length + splitpiece - 1) / splitpiece);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = (unsigned)std::min<size_t>(std::min(splitthreads, cpus), count);
    const size_t window = (size_t)threads + 2;
    std::vector<piece> pieces(count);
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0, walked = 0;
    bool stop = false;
    // Buffers of pieces walked, taken again by the next pieces: a fresh one
    // each time costs more in page faults than the read itself.
    std::vector<std::vector<unsigned char>> spare;
    auto work = [&] {
        fileref in;
        try {
            z->open_read(in, handle, path);
        } catch (...) { // whatever the open raises, the reader has no file (taken below)
            in = fileref();
        }
        if (!in.isnull() && in.get()->iserror(0)) in = fileref();
        for (;;) {
            size_t i;
            piece p;
            {
                std::unique_lock<std::mutex> g(lock);
                changed.wait(g, [&] { return stop || next >= count || next < walked + window; });
                if (stop || next >= count) return;
                i = next++;
                if (!spare.empty()) {
                    p.bytes.swap(spare.back());
                    spare.pop_back();
                }
            }
            p.bytes.clear();
            uint64_t at = start + i * splitpiece, n = std::min(splitpiece, start + length - at);
            // A piece that cannot be read whole is no proof of anything.
            if (!in.isnull()) {
                try {
                    p.bytes.reserve((size_t)n);
                    p.ok = z->checksum(in, at, n, type, &p.sum, &p.code, keepbytes, &p.bytes) &&
                           p.bytes.size() == n;
                } catch (...) { // the failure is carried: the piece is not ok
                    p.ok = false;
                }
            }
            std::lock_guard<std::mutex> g(lock);
            p.done = true;
            pieces[i] = std::move(p);
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back(work);
    } catch (const std::system_error &) {
        // Fewer threads only slow the read; none leaves it to the caller.
    }
    *started = !pool.empty();
    if (!*started) return false;
    std::vector<uint32_t> sums(count);
    std::vector<uint64_t> lengths(count);
    bool ok = true;
    uint32_t code = 0;
    for (size_t i = 0; ok && i < count; i++) {
        std::vector<unsigned char> bytes;
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return pieces[i].done; });
            ok = pieces[i].ok;
            code = pieces[i].code;
            sums[i] = pieces[i].sum;
            bytes.swap(pieces[i].bytes);
            if (!ok) stop = true;
            walked = i + 1;
            changed.notify_all();
        }
        if (!ok) break;
        lengths[i] = bytes.size();
        try {
            if (seen != nullptr) seen(arg, bytes.data(), (uint32_t)bytes.size());
        } catch (...) { // the pool must stop before anything leaves; the region is unproved
            // The pool must be stopped before anything leaves; the region is then unproved.
            ok = false;
        }
        std::lock_guard<std::mutex> g(lock);
        spare.push_back(std::move(bytes));
    }
    {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
        changed.notify_all();
    }
    for (std::thread &t : pool)
        t.join();
    if (!ok) {
        if (rc) *rc = code;
        return false;
    }
    return z->combine(type, sums.data(), lengths.data(), count, sum, rc);
}

// Adds [start, end) to disjoint intact regions, merging what it overlaps.
void addregion(std::map<int64_t, int64_t> &regions, int64_t start, int64_t end)
{
    auto it = regions.upper_bound(start);
    if (it != regions.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
    }
    while (it != regions.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = regions.erase(it);
    }
    regions[start] = end;
}

// Whether [start, end) lies inside one of the disjoint regions.
bool inregion(const std::map<int64_t, int64_t> &regions, int64_t start, int64_t end)
{
    auto it = regions.upper_bound(start);
    if (it == regions.begin()) return false;
    --it;
    return it->first <= start && end <= it->second;
}

} // namespace

namespace ucontainer
{

void set_zqrservices(const zqrservices *services)
{
    registered = services;
}

const zqrservices *get_zqrservices()
{
    return registered;
}

ustring base::synthprefix(const location &where) const
{
    auto it = containerpaths.find(where.containerid);
    if (it != containerpaths.end())
        return ustring::sprintf("%s/%s", synthrootprefix.c_str(), it->second.c_str());
    return synthbaseprefix;
}

ustring base::previous_path(const location &where, const ustring &pathin) const
{
    if (!pathin.empty()) return pathin;
    uint64_t backupid = where.backupid ? where.backupid : defaultbackupid;
    if (where.backupid == BACKUPID_FROM_PATH)
        return ustring::sprintf("%s/%s", backuppath.c_str(), where.relpath.image('/').c_str());
    // A file-based backup keeps its previous containers in the asset's data
    // folders, not under the client's backup id: open them by their paths.
    if (!previousbackupid.empty() && backupid == previousbackupid.toulong(10)) {
        auto it = previouspaths.find(where.containerid);
        if (it != previouspaths.end()) return it->second;
    }
    return ustring();
}

void base::partspan(const location &where, int part, fileoffset &offset, fileoffset &length)
{
    offset = length = -1;
    switch (part) {
    case 1:
        offset = where.abs_offset;
        length = where.coverage_size;
        break;
    case 2:
        if (where.format == location::format_qmsf) {
            offset = where.abs_offset + where.header_size;
            length = where.coverage_size - where.header_size - where.footer_size;
        } else if (where.format == location::format_raw) {
            offset = 0;
            length = where.coverage_size;
        }
        break;
    case 3:
        offset = where.abs_offset;
        length = where.header_size;
        break;
    case 4:
        offset = where.abs_offset + where.coverage_size - where.footer_size;
        length = where.footer_size;
        break;
    default:
        break;
    }
}

void base::notecopy(const ustring &path, fileoffset from, fileoffset at, fileoffset length)
{
    // Fresh bytes written since the last copy leave a gap in this container's offsets.
    if (!path.empty() && from >= 0 && at >= 0 && length >= 0 && path == lastcopy.path &&
        from == lastcopy.from + lastcopy.length && at == lastcopy.at + lastcopy.length) {
        lastcopy.length += length;
        return;
    }
    lastcopy = copyrun{path, from, at, length};
    if (path.empty() || from < 0 || at < 0 || length < 0) lastcopy = copyrun();
}

bool base::copiedwhole(const location &source, fileoffset at, fileoffset end)
{
    ustring path = previous_path(source, synthprefix(source));
    if (path.empty() || path != lastcopy.path || source.abs_offset < 0 || source.coverage_size <= 0)
        return false;
    if (end - at != source.coverage_size || at < lastcopy.at || end != lastcopy.at + lastcopy.length)
        return false;
    return source.abs_offset - lastcopy.from == at - lastcopy.at;
}

int base::get_fileref_from_location(location &where, bool usecache, int part, fileref &out,
                                    const ustring &pathin)
{
    fileref file;
    ustring path = pathin;
    if (where.media >= location::media_disk && where.media <= location::media_socket) {
        uint32_t n = where.containerid;
        if (n < 1 || n > diskmedia.size()) {
            debug::error("ucontainer::base::get_fileref_from_location: unknbown container id %d", (int)n);
            return err_unknowncontainer;
        }
        const ustring &name = diskmedia[n - 1];
        if (!(usecache && filecache.lookup(name, file))) {
            if (where.media == location::media_disk) create_filedisk(file, name, true, false);
            if (usecache && !file.isnull()) filecache.insert(name, file);
        }
    } else if (where.media == location::media_zqr) {
        const zqrservices *z = get_zqrservices();
        if (zqrhandle < 0 || !z) {
            debug::error("ucontainer::base::get_fileref_from_location() no zqrhandle");
            return err_nozqrhandle;
        }
        uint64_t backupid = where.backupid ? where.backupid : defaultbackupid;
        ustring client = where.clientid.empty() ? clientid : where.clientid;
        path = previous_path(where, path);
        if (tracing())
            debug::print("%s(..., path='%s'): loc '%s'", KP_FUNC, path.c_str(), where.image(false).c_str());
        ustring key = !path.empty() ? path
                                    : ustring::sprintf("{%s,%s,%s}", client.c_str(), hexid(backupid).c_str(),
                                                       ustring::fromuint(where.containerid).c_str());
        if (!(usecache && filecache.lookup(key, file))) {
            if (path.empty())
                z->open_container_at(file, zqrhandle, transport, client, backupid, where.containerid, zqrarg1,
                                     zqrarg2);
            else
                z->open_path(file, zqrhandle, transport, zqrarg1, zqrarg2, path);
            if (tracing())
                debug::print("%s() opened container %d in previous backup", KP_FUNC, (int)where.containerid);
            if (usecache && !file.isnull() && !file.get()->iserror(0)) filecache.insert(key, file);
        }
    } else {
        debug::error("ucontainer::base::get_fileref_from_location: unimplemented media %d", (int)where.media);
        return err_unimplementedmedia;
    }
    if (file.isnull() || file.get()->iserror(0)) return err_nofileref;

    fileoffset offset = -1, length = -1;
    partspan(where, part, offset, length);
    if (offset < 0 || length < 0) {
        if (tracing())
            debug::print("%s(): Not making return fileref slice because "
                         "offset and/or size is unknown",
                         KP_FUNC);
        out = fileref();
        return 0;
    }
    out = file.get()->slice64(offset, length);
    return 0;
}

fileref base::previous_reader(const ustring &path)
{
    auto known = previousreaders.find(path);
    if (known != previousreaders.end()) return known->second;
    const zqrservices *z = get_zqrservices();
    fileref in;
    if (z != nullptr && z->open_read != nullptr && zqrhandle >= 0) z->open_read(in, zqrhandle, path);
    if (!in.isnull() && in.get()->iserror(0)) in = fileref();
    previousreaders[path] = in;
    return in;
}

void base::setdamaged(const ustring &path, const ustring &why)
{
    wholeverdicts[path] = why.empty() ? ustring("is damaged") : why;
}

bool base::knowndamaged(const ustring &path) const
{
    auto known = wholeverdicts.find(path);
    return known != wholeverdicts.end() && !known->second.empty();
}

bool base::founddamage() const
{
    for (const auto &v : wholeverdicts)
        if (!v.second.empty()) return true;
    for (const auto &d : damagedregions)
        if (!d.second.empty()) return true;
    return false;
}

ustring whole_damage(const fileref &in, bool loose)
{
    if (in.isnull() || in.get()->iserror(0)) return "cannot be opened for reading";
    ustring why;
    // A walk of the headers only: the data is passed by seeks.
    qmsf_container *parser = new qmsf_container(fileref(new class readahead(in, walkwindow, walkgrain)),
                                                flag_parse, media_zqr, 1, nullptr, false);
    // Damage found here is told by the caller.
    parser->setquietparse(true);
    basep reader(parser);
    int depth = 0;
    bool top = false, closed = false;
    fileoffset footerend = 0; // where the top directory's footer ends
    for (;;) {
        udirelemp e;
        fileoffset size = 0;
        int rc = reader->getobj(e, size);
        if (rc == err_endofstream && (top || loose)) break;
        if (rc != 0 || e.isnull()) {
            why = ustring::sprintf("cannot be parsed near offset %lld (%s)", (long long)reader->get_curroffset(),
                                   ucontainer_errortext(rc == 0 ? err_parse : rc).c_str());
            break;
        }
        if (!loose && (closed || (!top && !e->isdir()))) {
            why = "holds objects outside its top directory";
            break;
        }
        top = true;
        uint64_t h = e->getheadflags();
        if (e->isdir() && (h & udirelem::headflag_descend)) depth++;
        if (e->isdir() && (h & udirelem::headflag_ascend) && --depth == 0) {
            closed = true;
            footerend = reader->get_curroffset();
        }
        if (!e->isdir() && reader->get_bytes_remaining() > 0) {
            // A sparse object's data is passed range by range.
            fileref extents;
            int s = 0;
            if (e->getrestoredextents(extents)) {
                fileref piece;
                fileoffset at = 0;
                while ((s = reader->getdata(1 << 20, piece, at)) == 0 && piece.size64() > 0)
                    piece.release();
            } else {
                s = reader->skipdata();
            }
            if (s != 0 && s != err_endoffile) {
                why = ustring::sprintf("cannot pass the data of '%s' (%s)", e->getname().c_str(),
                                       ucontainer_errortext(s).c_str());
                break;
            }
        }
    }
    // Loose objects end where the parse met the terminator.
    if (loose) return why;
    // The top directory's footer is the last object; only the terminator may follow.
    if (why.empty() && !closed) why = "ends before its top directory's footer";
    // A whole container ends in the stream terminator, a zero word; a cut
    // tail can leave the footer readable but what follows it gone.
    if (why.empty()) {
        unsigned char tail[4] = {1, 1, 1, 1};
        if (footerend <= 0 || in.get()->readfile(4, footerend, tail) != 4 ||
            (tail[0] | tail[1] | tail[2] | tail[3]) != 0)
            why = "does not end in the stream terminator";
    }
    return why;
}

ustring base::previous_damage(const ustring &path)
{
    auto known = wholeverdicts.find(path);
    if (known != wholeverdicts.end()) return known->second;
    const zqrservices *z = get_zqrservices();
    // Without a way to read the appliance nothing can be checked (nothing is then refused).
    if (z == nullptr || z->open_read == nullptr || zqrhandle < 0) return ustring();
    // Only a backup's first container holds its top directory; the others hold loose objects.
    bool loose = false;
    for (const auto &known : previouspaths)
        if (known.second == path) {
            loose = known.first != 1;
            break;
        }
    ustring why = whole_damage(previous_reader(path), loose);
    wholeverdicts[path] = why;
    if (!why.empty())
        if (output *o = output::global())
            o->print(
                2,
                "The previous backup '%s' is damaged: its container '%s' %s. Nothing of it is reused; its "
                "files are read again.",
                previousbackupid.c_str(), path.c_str(), why.c_str());
    return why;
}

bool sumregion(const zqrservices *z, int handle, const ustring &path, const fileref &in, uint64_t start,
               uint64_t length, uint32_t type, uint32_t *sum, uint32_t *code, qmsf_filedigest *walk)
{
    void (*seen)(void *, const unsigned char *, uint32_t) =
        walk != nullptr ? qmsf_filedigest::observe : nullptr;
    if (z->combine != nullptr && z->open_read != nullptr && length >= splitfrom) {
        bool started = false;
        bool ok = splitsum(z, handle, path, start, length, type, sum, code, seen, walk, &started);
        if (started) return ok;
    }
    return z->checksum(in, start, length, type, sum, code, seen, walk);
}

bool base::regionsum(const zqrservices *z, const ustring &path, fileref &in, uint64_t start, uint64_t length,
                     uint32_t type, uint32_t *sum, uint32_t *code, qmsf_filedigest *walk)
{
    return sumregion(z, zqrhandle, path, in, start, length, type, sum, code, walk);
}

// verifydue of the n bytes at p.
static bool duebytes(const char *p, size_t n, uint32_t runs, uint32_t round)
{
    if (runs == 0) return false;
    if (runs == 1) return true;
    // FNV-1a of the path: the same object falls to the same turn in every run.
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)p[i]) * 1099511628211ull;
    return h % runs == round % runs;
}

bool base::verifydue(const ustring &what, uint32_t runs, uint32_t round)
{
    const char *p = what.c_str();
    return duebytes(p, strlen(p), runs, round);
}

ustring base::turnkey(const ustring &what, int64_t coverage)
{
    if (coverage >= turnclusterbelow) return what;
    int at = what.rfindchar('/');
    // substr takes a length of 0 for "to the end".
    if (at <= 0) return at < 0 ? ustring() : ustring("/");
    return what.substr(0, (unsigned)at);
}

bool base::turncome(const ustring &what, int64_t coverage) const
{
    if (verifyruns == 0) return false;
    // turnkey's bytes where they lie in what: asked of every entry, so no copy is made.
    const char *p = what.c_str();
    size_t n = strlen(p);
    if (coverage < turnclusterbelow) {
        int at = what.rfindchar('/');
        if (at == 0) {
            p = "/";
            n = 1;
        } else {
            n = at < 0 ? 0 : strnlen(p, (size_t)at);
        }
    }
    return duebytes(p, n, verifyruns, verifyround);
}

void base::checkahead(const storedfiles &files, bool hostpaths)
{
    if (verifyruns == 0 || !files) return;
    if (hostpaths)
        queueahead(files, nullptr);
    else
        aheadfiles = files;
}

void base::aheadtop(const DIRELEM &top)
{
    storedfiles files;
    files.swap(aheadfiles);
    queueahead(files, &top);
}

void base::queueahead(const storedfiles &files, const DIRELEM *top)
{
    const zqrservices *z = get_zqrservices();
    if (closed || z == nullptr || zqrhandle < 0 || z->checksum == nullptr || z->open_read == nullptr) return;
    // Below the top directory an entry's object path is the top's name
    // here and the rest of its host path.
    ustring host, below, here;
    if (top != nullptr) {
        host = top->getpath().image('/');
        here = dirpath(ustring());
        if (host.empty() || here.empty()) return;
        below = host == "/" ? host : ustring::sprintf("%s/", host.c_str());
        if (here.c_str()[here.length() - 1] != '/') here = ustring::sprintf("%s/", here.c_str());
    }
    // The pool reads while the rest is queued.
    ahead = std::make_shared<regionahead>(z, zqrhandle, aheadthreads, splitfrom);
    if (!ahead->start()) {
        ahead.reset();
        return;
    }
    // Of the folder last met: what its files' object paths begin with and
    // whether its small files' turn has come.
    ustring folder, prefix;
    bool met = false, placed = false, smalldue = false;
    // Of each container: its path, and whether it is known damaged (read once:
    // nothing here changes what is known).
    std::map<std::pair<uint32_t, uint64_t>, std::pair<std::string, bool>> paths;
    // Queued by batches: one lock and one wake-up of the pool each.
    std::vector<regionahead::region> batch;
    auto flush = [&] {
        ahead->add(batch);
        batch.clear();
    };
    auto place = [&](const ustring &f) {
        if (top == nullptr) {
            prefix = f == "/" ? f : ustring::sprintf("%s/", f.c_str());
            return true;
        }
        if (f == host) {
            prefix = here;
            return true;
        }
        if (f.length() <= below.length() || strncmp(f.c_str(), below.c_str(), below.length()) != 0)
            return false;
        prefix = ustring::sprintf("%s%s/", here.c_str(), f.c_str() + below.length());
        return true;
    };
    try {
        files([&](const ustring &f, const ustring &name, const location &where) {
            if (!met || !(f == folder)) {
                met = true;
                folder = f;
                placed = place(f);
                if (placed) smalldue = turncome(ustring::sprintf("%s%s", prefix.c_str(), name.c_str()), 0);
            }
            if (!placed || where.media != location::media_zqr || where.abs_offset < 0 ||
                where.coverage_size <= 0)
                return;
            bool lane = where.chksum != 0 && where.chksum != ucontainer::badchecksum;
            bool walking = where.format == location::format_qmsf;
            if (!lane && !walking) return;
            auto known = paths.find({where.containerid, where.backupid});
            if (known == paths.end()) {
                ustring path = previous_path(where, synthprefix(where));
                std::string p(path.c_str(), path.length());
                bool damaged = p.empty() || knowndamaged(ustring(p.c_str()));
                known = paths
                            .emplace(std::make_pair(where.containerid, where.backupid),
                                     std::make_pair(std::move(p), damaged))
                            .first;
            }
            if (known->second.second) return;
            const std::string &p = known->second.first;
            // As source_intact: a region the previous record vouches for is
            // read only when its turn has come.
            int64_t start = where.abs_offset, end = where.abs_offset + where.coverage_size;
            bool due =
                where.coverage_size < turnclusterbelow
                    ? smalldue
                    : turncome(ustring::sprintf("%s%s", prefix.c_str(), name.c_str()), where.coverage_size);
            if (previouschecked && !due && previouschecked->covers(p, start, end)) return;
            batch.push_back(regionahead::region{p, (uint64_t)start, (uint64_t)where.coverage_size,
                                                where.chktype == 2 ? 2u : 1u, walking});
            if (batch.size() >= aheadbatch) flush();
        });
    } catch (const std::exception &x) {
        // Only the look ahead of what was not queued is lost: the walk reads it itself.
        debug::print("%s: %s", KP_FUNC, x.what());
    }
    flush();
}

bool base::source_intact(location &source, const ustring &what, hashcode *recorded, piece kind)
{
    if (recorded != nullptr) *recorded = hashcode::nullhash();
    const zqrservices *z = get_zqrservices();
    if (source.media != location::media_zqr || z == nullptr || zqrhandle < 0) return true;
    // Only a container named by its path can be opened for reading.
    ustring path = previous_path(source, synthprefix(source));
    if (path.empty()) return true;
    // Nothing of a container found damaged is reused: it was named once.
    if (knowndamaged(path)) return false;
    // A region an earlier run read back, or wrote as a copy of one, is not
    // read again, unless an object's turn in the rotation has come; it is
    // entered again, as it is still in use. A directory is never read for
    // its turn: its checksum spans everything below it, and its objects
    // take their own turns.
    if (kind != piece_hash && previouschecked && source.abs_offset >= 0 && source.coverage_size > 0 &&
        (kind == piece_directory || !turncome(what, source.coverage_size))) {
        const std::string p(path.c_str(), path.length());
        int64_t start = source.abs_offset, end = source.abs_offset + source.coverage_size;
        if (previouschecked->covers(p, start, end)) {
            runchecked.add(p, start, end);
            return true;
        }
        int64_t header = source.header_size, footer = source.footer_size;
        if (kind == piece_directory && header > 0 && footer > 0 && header + footer <= source.coverage_size &&
            previouschecked->covers(p, start, start + header) &&
            previouschecked->covers(p, end - footer, end)) {
            runchecked.add(p, start, start + header);
            runchecked.add(p, end - footer, end);
            return true;
        }
    }
    // A container that does not parse whole is not reused at all, checksums or not.
    // One the previous record holds ranges of was whole when that backup
    // completed (walked then, or written by it): its regions are checked by
    // their own checksums, not by another walk of the whole container.
    bool wholebefore = previouschecked && previouschecked->holds(std::string(path.c_str(), path.length()));
    if (!wholebefore && !previous_damage(path).empty()) return false;
    // A file's data is checked against its content hash object by object; a
    // walk of a larger region (its directory) may have done so already.
    bool content = recorded != nullptr && source.format == location::format_qmsf;
    // Without a recorded checksum (the appliance writes badchecksum for a
    // region it could not sum; an entry stored without its data carries
    // none of the data it names) only the parse above and, for a file's
    // data, its content hash vouch for the object.
    bool lane = source.chksum != 0 && source.chksum != ucontainer::badchecksum;
    if ((!lane && !content) || source.coverage_size <= 0 || source.abs_offset < 0 || z->checksum == nullptr)
        return true;
    int64_t start = source.abs_offset, end = source.abs_offset + source.coverage_size;
    std::map<int64_t, int64_t> &intact = intactregions[source.containerid];
    std::map<int64_t, hashcode> &checked = checkedfiles[source.containerid];
    std::map<int64_t, int64_t> &damaged = damagedregions[source.containerid];
    ustring why;
    bool quiet = false;
    if (content) {
        // One found damaged in its directory's walk is read once more below,
        // so that the warning says what its own checksum says.
        auto seen = checked.find(start);
        if (seen != checked.end()) {
            *recorded = seen->second;
            return true;
        }
    } else if (inregion(intact, start, end)) {
        return true;
    }
    auto known = damaged.find(start);
    if (known != damaged.end() && known->second == source.coverage_size) return false;

    {
        uint32_t sum = 0, code = 0;
        // The file objects of the region are walked in the same read: their
        // data against the content hash their closing records hold.
        qmsf_filedigest walk;
        bool walking = source.format == location::format_qmsf;
        uint32_t type = source.chktype == 2 ? 2 : 1;
        // A region read ahead of the walk is taken as it was read there, only
        // for exactly these bytes; any other is read here.
        regionahead::result early;
        bool fromahead =
            ahead &&
            ahead->take(regionahead::region{std::string(path.c_str(), path.length()), (uint64_t)start,
                                            (uint64_t)source.coverage_size, type, walking},
                        early);
        fileref in;
        if (!fromahead) in = previous_reader(path);
        const std::vector<qmsf_filedigest::fileobject> &files = fromahead ? early.files : walk.files();
        if (fromahead)
            sum = early.sum;
        else if (in.isnull())
            why = "its container cannot be opened for reading";
        else if (!regionsum(z, path, in, (uint64_t)start, (uint64_t)source.coverage_size, type, &sum, &code,
                            walking ? &walk : nullptr))
            why = ustring::sprintf("it cannot be read (%s)", z->errortext ? z->errortext(code) : "");
        if (why.empty() && lane && sum != source.chksum)
            why = ustring::sprintf("its checksum is 0x%08X, not the recorded 0x%08X", sum, source.chksum);
        // Only a region whose lane checksum holds vouches for the objects in
        // it; a file whose data differs from its hash is damaged either way,
        // and is told (once) when it is asked for.
        bool foundmismatch = false;
        if (walking && (fromahead || !in.isnull()))
            for (const qmsf_filedigest::fileobject &f : files) {
                if (f.found == qmsf_filedigest::mismatch) {
                    mismatchedfiles[source.containerid].insert(start + f.start);
                    foundmismatch = true;
                } else if (why.empty()) {
                    checked[start + f.start] = f.recorded;
                }
            }
        // A directory whose region fails only by the damaged file inside it
        // is written afresh without a warning of its own.
        quiet = !why.empty() && !content && foundmismatch;
        // The lane checksum misses damage that cancels within a lane; the
        // content hash does not.
        if (why.empty() && content) {
            auto seen = checked.find(start);
            bool whole =
                !files.empty() && files.front().start == 0 && files.front().length == source.coverage_size;
            if (mismatchedfiles[source.containerid].count(start) != 0)
                why = "its data does not match its recorded hash";
            else if (seen == checked.end() || !whole)
                why = "its object is not laid out as its location says";
            else
                *recorded = seen->second;
        }
    }
    if (why.empty()) {
        addregion(intact, start, end);
        runchecked.add(std::string(path.c_str(), path.length()), start, end);
        return true;
    }
    damaged[start] = source.coverage_size;
    if (lostregion && !quiet)
        lostregion(path, start, source.coverage_size, source.chktype == 2 ? 2u : 1u, lane ? source.chksum : 0,
                   what);
    if (output *o = output::global(); o != nullptr && !quiet)
        o->print(2,
                 "The stored copy of '%s' in the previous backup '%s' is damaged: %s. It is not reused; it "
                 "is read "
                 "again.",
                 what.c_str(), previousbackupid.c_str(), why.c_str());
    debug::print("%s: %s at %s in container %u: %s", KP_FUNC, what.c_str(),
                 ustring::sprintf("%lld", (long long)start).c_str(), source.containerid, why.c_str());
    return false;
}

int base::synthdata(location &source, int part)
{
    const char *name = "synthdata";
    if (int f = synthflush(); f != 0) return f;
    // Damage of a previous backup is never copied forward; the error is the
    // caller's to handle (it is not kept as the container's own).
    if (!source_intact(source, dirpath(curfilename.empty() ? ustring() : curfilename), nullptr,
                       part == 3 || part == 4 ? piece_directory : piece_object))
        return err_synthdata;
    try {
        ustring prefix = synthprefix(source);
        fileref data;
        int rc = get_fileref_from_location(source, part != 2, part, data, prefix);
        if (rc != 0) return rc;
        if (formatkind() == (int)source.format || formatkind() == 2) {
            // Bytes of a region just vouched for, copied as they are: vouched
            // for where they now lie too.
            fileoffset at = get_curroffset();
            rc = appenddataf(data);
            if (rc == 0) {
                fileoffset end = get_curroffset(), from = -1, length = -1;
                runchecked.add(std::string(ownpath.c_str(), ownpath.length()), at, end);
                partspan(source, part, from, length);
                if (length == end - at)
                    notecopy(previous_path(source, prefix), from, at, length);
                else
                    lastcopy = copyrun();
            }
            return rc;
        }
        lastcopy = copyrun();
        return appenddata(data, -1);
    } catch (...) { // the container's boundary: any failure is its I/O error
        output *o = output::global();
        if (o) o->print(1, "Unknown exception was caught attempt to synthesize data to a container");
        (void)name;
        return err_synthdata;
    }
}

location base::copiedlocation(const location &source, fileoffset at)
{
    location made;
    made.media = (uint32_t)media;
    made.format = (uint32_t)formatkind();
    made.containerid = source.containerid;
    made.coverage_size = source.coverage_size;
    made.header_size = source.header_size;
    made.footer_size = source.footer_size;
    made.chktype = source.chktype;
    made.chksum = source.chksum;
    made.hdrchksum = source.hdrchksum;
    made.bdychksum = source.bdychksum;
    made.ftrchksum = source.ftrchksum;
    made.abs_offset = at;
    return made;
}

int base::synthobj(DIRELEM &element, udirelemp &out, const ustring &prefix, bool flag)
{
    const char *name = "synthobj";
    int rc = check_call_direlem(name, false, &element, true, element.isdir(), false, 1);
    if (tracing()) debug::print("%s:%d handle:%d", KP_FUNC, rc, zqrhandle);
    if (rc != 0) return check_exit(name, rc);
    if (!out.isnull()) return check_exit(name, err_direlem);
    location source = elementlocation(element);
    if (calltracing()) debug::print("%s loc: %s", KP_FUNC, source.image(false).c_str());
    // Not a sticky error: the caller reads the file again. A file's data is
    // checked against its recorded hash too; the copy keeps that record.
    hashcode recorded;
    if (!source_intact(source, dirpath(element.getname()), element.isdir() ? nullptr : &recorded))
        return err_synthdata;
    udirelemp copy(new udirelem(element));
    fileref data;
    rc = get_fileref_from_location(source, true, 1, data, prefix);
    if (rc != 0) {
        debug::print("%s unable to call appendobj", KP_FUNC);
        return check_exit(name, rc);
    }
    fileoffset offset = -1;
    rc = appendobj(copy, data, offset);
    if (rc == 0 && offset >= 0 && !data.isnull()) {
        runchecked.add(std::string(ownpath.c_str(), ownpath.length()), offset, offset + data.size64());
        if ((fileoffset)data.size64() == source.coverage_size &&
            get_curroffset() == offset + source.coverage_size)
            notecopy(previous_path(source, prefix), source.abs_offset, offset, source.coverage_size);
        else
            lastcopy = copyrun();
    }
    copy->set_location(copiedlocation(source, offset), flag);
    out = copy;
    return check_exit(name, rc);
}

int base::synthobj(DIRELEM &element, udirelemp &out)
{
    return synthobj(element, out, synthprefix(elementlocation(element)), true);
}

int base::synthobj(DIRELEM &element)
{
    location source = elementlocation(element);
    if (tracing())
        debug::print("%s for '%s', %s", KP_FUNC, element.getpath().unix_image().c_str(),
                     element.datalocation_image().c_str());
    if (source.media == location::media_zqr) {
        if (source.containerid == 0 && source.format != location::format_unknown) {
            debug::print("%s can't synth a zqr obj w/ no containerid, setting to 1, need to "
                         "fix caller instead!",
                         KP_FUNC);
            source.containerid = 1;
            element.set_location(source, false);
        }
        // The location text is made only for a line that is written.
        if (source.backupid == 0 && (debug::global() == nullptr || debug::global()->enabled()))
            debug::print("%s backupid==0 loc:%s", KP_FUNC, source.image(false).c_str());
    }
    udirelemp made;
    int rc = synthobj(element, made, synthprefix(source), true);
    if (rc == 0 && !made.isnull()) element.set_location(elementlocation(*made), false);
    return rc;
}

int base::synthrunobj(DIRELEM &element)
{
    const char *name = "synthrunobj";
    location source = elementlocation(element);
    synthrunstate &r = pendingrun;
    const ustring &n = element.getname();
    bool follows = r.open && source.media == r.first->media && source.format == r.first->format &&
                   source.containerid == r.first->containerid && source.backupid == r.first->backupid &&
                   source.clientid == r.first->clientid && source.abs_offset == r.srcend &&
                   source.coverage_size > 0 && dirnames.size() == r.depth && !element.isdir() && !n.empty() &&
                   !n.contains("/") && get_curroffset() == r.dest;
    if (follows) {
        r.adding = true;
        int rc = check_call_direlem(name, false, &element, true, false, false, 1);
        r.adding = false;
        if (rc != 0) {
            int f = synthflush();
            return check_exit(name, f != 0 ? f : rc);
        }
        // As source_intact: a small object whose folder's turn has not come,
        // in a range the previous record vouches for, is not read; the
        // range is entered for this run when the run's bytes are appended.
        bool vouched =
            source.coverage_size < turnclusterbelow && !r.smalldue && previouschecked &&
            !knowndamaged(r.path) &&
            previouschecked->covers(r.checkpath, source.abs_offset, source.abs_offset + source.coverage_size);
        if (!vouched) {
            hashcode recorded;
            if (!source_intact(source, dirpath(n), &recorded)) {
                int f = synthflush();
                return f != 0 ? f : err_synthdata;
            }
        }
        element.set_location(copiedlocation(source, r.dest + (r.srcend - r.srcstart)), false);
        r.srcend += source.coverage_size;
        return 0;
    }
    int rc = synthflush();
    if (rc != 0) return rc;
    r = synthrunstate();
    const zqrservices *z = get_zqrservices();
    rc = synthobj(element);
    if (rc != 0) return rc;
    // A run starts behind an object copied whole as it lay, in this form.
    location placed = elementlocation(element);
    ustring prefix = synthprefix(source);
    ustring path = previous_path(source, prefix);
    if (source.media != location::media_zqr || source.containerid == 0 || z == nullptr || zqrhandle < 0 ||
        path.empty() || formatkind() != (int)source.format || source.abs_offset < 0 ||
        source.coverage_size <= 0 || placed.abs_offset < 0 ||
        get_curroffset() != placed.abs_offset + source.coverage_size || n.empty() || n.contains("/"))
        return 0;
    r.open = true;
    r.prefix = prefix;
    r.path = path;
    r.checkpath = std::string(path.c_str(), path.length());
    r.first = std::make_shared<const location>(source);
    r.srcstart = r.srcend = source.abs_offset + source.coverage_size;
    r.dest = get_curroffset();
    r.depth = dirnames.size();
    r.smalldue = turncome(dirpath(n), 0);
    return 0;
}

int base::synthflush()
{
    const char *name = "synthflush";
    synthrunstate &r = pendingrun;
    if (!r.open || r.srcend == r.srcstart) return 0;
    fileoffset length = r.srcend - r.srcstart;
    // The objects of the run were given their places already: anything
    // written since would leave them pointing at other bytes.
    if (get_curroffset() != r.dest) {
        r = synthrunstate();
        return check_exit(name, err_synthdata);
    }
    location region = *r.first;
    region.abs_offset = r.srcstart;
    region.coverage_size = length;
    region.header_size = region.footer_size = 0;
    fileref data;
    int rc = get_fileref_from_location(region, true, 1, data, r.prefix);
    if (rc == 0 && (data.isnull() || (fileoffset)data.size64() != length)) rc = err_synthdata;
    if (rc == 0) rc = appenddataf(data);
    if (rc == 0 && get_curroffset() != r.dest + length) rc = err_synthdata;
    if (rc != 0) {
        r = synthrunstate();
        return check_exit(name, rc);
    }
    runchecked.add(r.checkpath, r.srcstart, r.srcend);
    runchecked.add(std::string(ownpath.c_str(), ownpath.length()), r.dest, r.dest + length);
    notecopy(r.path, r.srcstart, r.dest, length);
    r.dest += length;
    r.srcstart = r.srcend;
    return 0;
}

int base::synthwholedir(location &source, DIRELEM &element,
                        const std::vector<std::pair<DIRELEM *, const location *>> &entries)
{
    const char *name = "synthwholedir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc != 0) return check_exit(name, rc);
    const zqrservices *z = get_zqrservices();
    const ustring prefix = synthprefix(source);
    const ustring path = previous_path(source, prefix);
    const fileoffset start = source.abs_offset, end = source.abs_offset + source.coverage_size;
    // What the copies of header, entries and footer one by one write is
    // known here only for a region of the stream's own form, with a footer
    // and a header, into a stream whose next object takes no record before
    // it, with the transport summing what lies between its markers.
    bool fits = transport.get() != nullptr && !skipchecksums() && source.media == location::media_zqr &&
                source.format == location::format_qmsf && formatkind() == (int)source.format &&
                z != nullptr && zqrhandle >= 0 && !path.empty() && start >= 0 && source.header_size > 0 &&
                source.footer_size > 0 && source.header_size + source.footer_size < source.coverage_size &&
                previouschecked && !entries.empty() && copiesbare();
    const std::string checkpath(path.c_str(), path.length());
    // The entries fill the body back to back, in their stored order, each
    // vouched for by the previous record and its folder's turn not come.
    fileoffset at = start + source.header_size;
    for (size_t i = 0; fits && i < entries.size(); i++) {
        const location &w = *entries[i].second;
        const ustring &n = entries[i].first->getname();
        fits = !entries[i].first->isdir() && !n.empty() && !n.contains("/") && w.media == source.media &&
               w.format == source.format && w.containerid == source.containerid &&
               w.backupid == source.backupid && w.clientid == source.clientid && w.abs_offset == at &&
               w.coverage_size > 0 && w.coverage_size < turnclusterbelow &&
               previouschecked->covers(checkpath, w.abs_offset, w.abs_offset + w.coverage_size);
        // The turn of the folder's small objects, as a run of them takes it.
        if (fits && i == 0) {
            ustring key = dirpath(element.getname());
            key += ustring("/");
            key += n;
            fits = !turncome(key, 0);
        }
        if (fits) fits = check_call_direlem(name, false, entries[i].first, true, false, false, 1) == 0;
        at += w.coverage_size;
    }
    if (!fits || at != end - source.footer_size) return err_synthdata;
    // As the copy of its header would check it, before anything is written.
    if (!source_intact(source, dirpath(element.getname()), nullptr, piece_directory)) return err_synthdata;

    fileref data;
    rc = get_fileref_from_location(source, true, 1, data, prefix);
    if (rc == 0 && (data.isnull() || (fileoffset)data.size64() != source.coverage_size)) rc = err_synthdata;
    // Nothing is written yet: the caller takes the road of the copies one by one.
    if (rc != 0) return err_synthdata;
    rc = beginmarker(name);
    fileoffset dest = get_curroffset();
    if (rc == 0) rc = appenddataf(data);
    if (rc == 0 && get_curroffset() != dest + source.coverage_size) rc = err_synthdata;
    uint32_t objectsum = 0;
    if (rc == 0) rc = endmarker(name, objectsum);
    if (rc != 0) return check_set(name, rc);
    location made = copiedlocation(source, dest);
    // The copy is its source's bytes as they were: the sum its source
    // recorded, else (as for the copies one by one) the markers' answer.
    if (source.chksum == 0 || source.chksum == badchecksum || source.chktype == 0) {
        made.chktype = 1;
        made.chksum = objectsum;
    }
    made.hdrchksum = made.bdychksum = made.ftrchksum = objectsum;
    element.setdataloc(made);
    for (const std::pair<DIRELEM *, const location *> &e : entries)
        e.first->set_location(copiedlocation(*e.second, dest + (e.second->abs_offset - start)), false);
    runchecked.add(checkpath, start, end);
    runchecked.add(std::string(ownpath.c_str(), ownpath.length()), dest, dest + source.coverage_size);
    notecopy(path, start, dest, source.coverage_size);
    instream = true;
    return check_exit(name, 0);
}

location base::copiedheader(const location &source, const DIRELEM &element)
{
    location made;
    made.media = (uint32_t)media;
    made.format = (uint32_t)formatkind();
    made.containerid = elementlocation(element).containerid;
    made.abs_offset = get_curroffset();
    made.header_size = source.header_size;
    made.chktype = 1;
    // The header's marker over copied bytes, which carry no checksum.
    made.hdrchksum = skipchecksums() ? source.chksum : transport.get() != nullptr ? badchecksum : 0;
    return made;
}

int base::copyfile(DIRELEM &element, const ustring &sourcename, const ustring &targetname)
{
    const char *name = "copyfile";
    int rc = check_call_direlem(name, false, &element, true, element.isdir(), false, 1);
    if (rc != 0) return check_exit(name, rc);
    location where = elementlocation(element);
    if (where.media == location::media_zqr) {
        const zqrservices *z = get_zqrservices();
        if (zqrhandle < 0 || !z) return check_exit(name, err_nozqrhandle);
        uint64_t backupid = where.backupid ? where.backupid : defaultbackupid;
        ustring client = where.clientid.empty() ? clientid : where.clientid;
        ustring src = ustring::sprintf("/cur/%s/%s/%s", client.c_str(), hexid(backupid).c_str(),
                                       (sourcename.empty() ? element.getname() : sourcename).c_str());
        ustring dst = ustring::sprintf("%s/%s", backuppath.c_str(),
                                       (targetname.empty() ? element.getname() : targetname).c_str());
        uint32_t code = 0;
        z->unlink(zqrhandle, dst, &code);
        bool linking = debugslot(27) & 0x8;
        code = 0;
        bool ok = linking ? z->link(zqrhandle, src, dst, &code) : z->clone(zqrhandle, src, dst, &code);
        if (!ok || code != 0) {
            if (tracing())
                debug::print(linking
                                 ? "ucontainer::base::copyfile() Linking file '%s' to '%s' failed. Error:%d "
                                   "Reason:%s"
                                 : "ucontainer::base::copyfile() Cloning file '%s' to '%s' failed. Error:%d "
                                   "Reason:%s",
                             src.c_str(), dst.c_str(), (int)code, z->errortext ? z->errortext(code) : "");
            return check_exit(name, err_copyfile);
        }
        return check_exit(name, 0);
    }
    if (formatkind() == 4) {
        udirelemp copy(new udirelem(element));
        fileoffset offset = -1;
        return check_exit(name, addobj(dirpath(element.getname()), copy, 0, 4, offset, dataextents::empty()));
    }
    return check_exit(name, err_unimplemented);
}

int base::copydir(DIRELEM &element)
{
    const char *name = "copydir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc != 0) return check_exit(name, rc);
    if (formatkind() != 4) return check_exit(name, err_unimplemented);
    udirelemp copy(new udirelem(element));
    fileoffset offset = -1;
    return check_exit(name, adddirobj(copy, 4, offset, dataextents::empty()));
}

hashcode base::element_hash_without_location(const DIRELEM &element)
{
    udirelem copy(element);
    copy.set_location(location(), true);
    fileref packed;
    packed.create_filelist(256);
    copy.dolayout(packed, false);
    hashcode h;
    packed.hash(h);
    return h;
}

} // namespace ucontainer
