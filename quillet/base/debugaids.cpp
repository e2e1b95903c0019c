// The diagnostic log's list of top files and its debugging aids: file-object
// counters, random test chunks, buffer-difference bounds, range errors, the
// marker-file trace, the timing statistic, the chunk-hash trace selection
// and the binary record file.
#include "liblocal/kp_funcname.h"
#include "quillet/base/accumstat.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/timer.h"

#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace
{

// One entry of the top-files list: by score, equal scores by insertion.
struct topfile {
    double score;
    ustring text;
    int32_t id;
    bool operator<(const topfile &o) const { return score != o.score ? score < o.score : id < o.id; }
};

// The state the log keeps for its aids; one log a process.
struct aidstate {
    std::mutex topmutex;
    std::set<topfile> *tree = nullptr; // made on first use
    double threshold = 0;
    int32_t candidates = 0;
    int32_t inserted = 0;

    std::mutex filemutex;
    int32_t curfiles = 0, maxfiles = 0, curbytes = 0, maxbytes = 0;

    std::mutex chunkmutex;
    int32_t chunks = 0;
    bool reuse = false;
    hashcode savedhash;
};

aidstate &aids()
{
    static aidstate s;
    return s;
}

// Process-wide seeds of the reused random chunk.
int32_t savedr1 = 0, savedr2 = 0;

// The marker-file trace.
bool markergivenup = false;
int markerexitcode = 999;
std::string &markerpath()
{
    static std::string p = "/data01/oruveldebug";
    return p;
}

// The hash trace selection.
tassoc<univint, bool> &traceset()
{
    static tassoc<univint, bool> s(32, true);
    return s;
}
bool tracesampling = false;
uint32_t tracebound = 0;
hashcode tracereference;

// The record file.
std::mutex dbfilemutex;
int dbfd = -1;
std::string &dbfilepath()
{
    static std::string p = "dbfile";
    return p;
}

uint32_t hashword(const unsigned char *hash)
{
    uint32_t w;
    memcpy(&w, hash + 16, sizeof w);
    return w;
}

} // namespace

void debug::resetaids()
{
    aidstate &s = aids();
    {
        std::lock_guard<std::mutex> hold(s.topmutex);
        delete s.tree;
        s.tree = nullptr;
        s.threshold = 0;
        s.candidates = 0;
        s.inserted = 0;
    }
    {
        std::lock_guard<std::mutex> hold(s.filemutex);
        s.curfiles = s.maxfiles = s.curbytes = s.maxbytes = 0;
    }
    std::lock_guard<std::mutex> hold(s.chunkmutex);
    s.chunks = 0;
    s.reuse = false;
    s.savedhash = hashcode();
}

// ---------------------------------------------------------------- top files

void debug::filelog(int maximum, const char *fmt, double score, ...)
{
    char line[4096];
    va_list args;
    va_start(args, score);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    print("%s", line);

    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.topmutex);
    s.candidates++;
    if (maximum <= 0 || !(score > s.threshold)) return;
    if (s.tree == nullptr) s.tree = new (std::nothrow) std::set<topfile>;
    if (s.tree == nullptr) {
        error("debug::filelog cannot allocate topfiletree");
        return;
    }
    s.inserted++;
    s.tree->insert(topfile{score, ustring(line), s.inserted});
    bool removed = false;
    while (s.tree->size() > (size_t)maximum) {
        s.tree->erase(s.tree->begin());
        removed = true;
    }
    if (removed) s.threshold = s.tree->begin()->score;
}

fileref debug::get_topfiles(int maximum, int threshold)
{
    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.topmutex);
    fileref out;
    out.create_filelist(16, true);
    if (s.tree == nullptr) s.tree = new (std::nothrow) std::set<topfile>;
    if (s.tree == nullptr) {
        error("debug::get_topfiles cannot allocate topfiletree");
        return out;
    }
    long files = (long)s.tree->size();
    print("Logging %ld files to filestats\n", files);
    out.append_ustring(
        ustring::sprintf("<filestats maxfiles=\"%d\" threshold=\"%d\" files=\"%ld\" candidates=\"%d\" "
                         "inserted=\"%d\">\n",
                         maximum, threshold, files, s.candidates, s.inserted));
    for (auto it = s.tree->rbegin(); it != s.tree->rend(); ++it)
        out.append_ustring(it->text);
    out.append_cstr("</filestats>\n");
    return out;
}

// ---------------------------------------------------------------- file-object counters

void debug::fileopened(int bytes)
{
    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.filemutex);
    s.curfiles++;
    s.curbytes += bytes;
    if (s.curfiles > s.maxfiles) s.maxfiles = s.curfiles;
    if (s.curbytes > s.maxbytes) s.maxbytes = s.curbytes;
}

void debug::fileclosed(int bytes)
{
    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.filemutex);
    s.curfiles--;
    s.curbytes -= bytes;
}

void debug::printfilecounts()
{
    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.filemutex);
    print("FILE maxfile = %d, maxbyte = %d\n", s.maxfiles, s.maxbytes);
    print("FILE curfile = %d, curbyte = %d\n", s.curfiles, s.curbytes);
}

// ---------------------------------------------------------------- random chunks

bool debug::randchunk(fileref &target, hashcode &hash, int maxchunks, int minsize, int maxsize, bool reuse)
{
    aidstate &s = aids();
    std::lock_guard<std::mutex> hold(s.chunkmutex);
    if (s.chunks >= maxchunks) return false;
    s.chunks++;
    int32_t r1 = rand(), r2 = rand();
    if (reuse) {
        if (s.reuse) {
            r1 = savedr1;
            r2 = savedr2;
        } else {
            savedr1 = r1;
            savedr2 = r2;
        }
    }
    int lo = minsize / 4, hi = maxsize / 4;
    // A maximum below one word would divide by zero: it counts as one word.
    if (hi < 1) hi = 1;
    int words = lo >= hi ? r1 % hi : lo + r1 % (hi - lo);
    if (words == 0) words = 1;
    target = fileref();
    target.create_filemem((uint32_t)words * 4);
    uint32_t *p = reinterpret_cast<uint32_t *>(target.dataptr(0));
    for (int i = 0; i < words; i++)
        p[i] = (uint32_t)r2;
    if (!reuse) {
        target.hash(hash);
    } else if (s.reuse) {
        hash = s.savedhash;
    } else {
        target.hash(s.savedhash);
        hash = s.savedhash;
        s.reuse = true;
        print("%s() reuse initialized.", KP_FUNC);
    }
    return true;
}

// ---------------------------------------------------------------- buffer differences and ranges

int debug::memdiffbounds(const void *av, const void *bv, int size, int &lower, int &upper)
{
    const unsigned char *a = static_cast<const unsigned char *>(av),
                        *b = static_cast<const unsigned char *>(bv);
    if (size < 0) {
        error("debug::memdiffbounds, buffer size of %d is incomprehensible", size);
        return -1;
    }
    if (size == 0) return 0;
    int half = size / 2;
    if (half <= 1) {
        lower = 0;
        upper = half;
        return 1;
    }
    int pos = 0, block = half;
    for (;;) {
        if (memcmp(a + pos, b + pos, (size_t)block) == 0) pos += block;
        block /= 2;
        if (pos + block >= size) {
            error("debug::memdiffbounds, lowerbound (%d) + jumpsize (%d) >= size (%d)", pos, block, size);
            return -1;
        }
        if (block <= 1) {
            lower = pos;
            break;
        }
    }
    pos = half;
    block = half;
    for (;;) {
        if (memcmp(a + pos, b + pos, (size_t)block) == 0)
            pos -= block / 2;
        else
            pos += block / 2;
        block /= 2;
        if (pos + block > size) {
            error("debug::memdiffbounds, upperbound (%d) + jumpsize (%d) > size (%d)", pos, block, size);
            return -1;
        }
        if (block <= 1) {
            upper = pos;
            break;
        }
    }
    return 1;
}

void debug::rangeerror(bool *valid, const char *name, long value, long low, long high, bool hex)
{
    if (hex)
        error("%s value = 0x%lx out of range 0x%lx .. 0x%lx", name, (unsigned long)value, (unsigned long)low,
              (unsigned long)high);
    else
        error("%s value = %ld out of range %ld .. %ld", name, value, low, high);
    if (valid != nullptr) *valid = false;
}

// ---------------------------------------------------------------- marker file

void debug::setmarkerfile(const char *path)
{
    markerpath() = path;
    markergivenup = false;
}

void debug::markertrace(const char *text)
{
    if (markergivenup) return;
    FILE *f = fopen(markerpath().c_str(), "r");
    if (f != nullptr) {
        fclose(f);
        f = fopen(markerpath().c_str(), "a");
    }
    if (f == nullptr) {
        markergivenup = true;
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t seconds = tv.tv_sec;
    gmtime_r(&seconds, &t);
    fprintf(f, "[%04d/%02d/%02d-%02d:%02d:%02d.%05d %5d] %s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
            t.tm_hour, t.tm_min, t.tm_sec, (int)(tv.tv_usec / 10), (int)getpid(), text);
    fclose(f);
}

int *debug::markerreset()
{
    markergivenup = false;
    markerexitcode = 999;
    return &markerexitcode;
}

void debug::markerend()
{
    char line[80];
    snprintf(line, sizeof line, "End: Exit code %d", markerexitcode);
    markertrace(line);
}

// ---------------------------------------------------------------- accumstat

void accumstat::add(double seconds)
{
    if (--active < 0) active = 0;
    total += seconds;
    count++;
    if ((interval > 0 && count % interval == 0) || seconds >= threshold)
        debug::print("%s elapsed=%.3f total=%.3f count=%d average=%.3f", name, seconds, total, count,
                     total / count);
}

void accumstat::read(double &t, int &c, int &a) const
{
    t = total;
    c = count;
    a = active;
}

accumstat::scope::scope(accumstat &s) : stat(s), start(timenow())
{
    stat.active++;
}

accumstat::scope::~scope()
{
    try {
        stat.add(timenow() - start);
    } catch (...) { // a destructor must not throw; a statistic is not worth it
        debug::print("Exception suppressed in accumstat::scope destructor.");
    }
}

// ---------------------------------------------------------------- hash trace selection

bool debug::traceselected(const unsigned char *hash)
{
    uint32_t w = hashword(hash);
    if (!tracesampling || memcmp(hash, tracereference.bytes, hashcode::length) == 0)
        return traceset().count() > 0 && traceset().contains(univint(w));
    if (tracebound == 0) return true;
    return w != 0 && w < tracebound;
}

void debug::traceadd(const unsigned char *hash)
{
    traceset().set(univint(hashword(hash)), true);
}

void debug::traceremove(const unsigned char *hash)
{
    traceset().erase(univint(hashword(hash)));
}

void debug::tracesample(uint32_t hundredths)
{
    double bound = hundredths * 0.0001 * 4.0 * 1024 * 1024 * 1024;
    tracebound = bound >= 4294967296.0 ? 0 : (uint32_t)bound;
    tracesampling = true;
}

void debug::tracestop()
{
    tracesampling = false;
    traceset().clear();
}

void debug::settracereference(const unsigned char *hash)
{
    memcpy(tracereference.bytes, hash, hashcode::length);
}

// ---------------------------------------------------------------- record file

void debug::setdbfile(const char *path)
{
    std::lock_guard<std::mutex> hold(dbfilemutex);
    if (dbfd >= 0) close(dbfd);
    dbfd = -1;
    dbfilepath() = path;
}

void debug::dbfilerecord(const char *text, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5,
                         uint32_t v6, uint32_t v7, uint32_t v8)
{
    std::lock_guard<std::mutex> hold(dbfilemutex);
    if (dbfd < 0) {
        // Private to the user and never through a planted link.
        dbfd = open(dbfilepath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (dbfd < 0) return;
    }
    void *frames[64];
    int nframes = backtrace(frames, 64);
    uint64_t addresses[64];
    for (int i = 0; i < nframes; i++)
        addresses[i] = (uint64_t)(uintptr_t)frames[i];
    unsigned char header[56];
    memset(header, 0, sizeof header);
    double now = timenow();
    uint32_t pid = (uint32_t)getpid();
    const uint32_t values[8] = {v1, v2, v3, v4, v5, v6, v7, v8};
    uint32_t textlen = text ? (uint32_t)strlen(text) : 0;
    uint32_t count = (uint32_t)nframes;
    memcpy(header, &now, 8);
    memcpy(header + 8, &pid, 4);
    memcpy(header + 12, values, 32);
    memcpy(header + 44, &textlen, 4);
    memcpy(header + 48, &count, 4);
    struct iovec iov[3] = {{header, sizeof header},
                           {const_cast<char *>(text ? text : ""), textlen},
                           {addresses, (size_t)nframes * 8}};
    ssize_t n = writev(dbfd, iov, 3);
    (void)n;
}
