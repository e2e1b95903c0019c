// qmsfdemo: the engine's end-to-end path on real data, run by scripts/run.
// "capture" walks a folder into directory elements and writes them, with each
// file's data, as a QMSF stream file; "list" parses the stream back object by
// object from its headers; "verify" compares what the stream holds with the
// folder. Both capture and list print a line per object; with --sha1 the line
// also shows the SHA-1 of the object's data.
#include "quillet/container/qmsf.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/file.h"
#include "quillet/base/lowhash.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Data moves between disk and stream in pieces of this size, so a large file
// never has to fit in memory.
const uint32_t piecesize = 1 << 20;

// Exit codes: 1 is kept for "the folder and the stream differ" (and for a
// capture that had to leave entries out), so a caller can tell it from a run
// that could not be done at all.
const int exit_differs = 1;
const int exit_failed = 2;

std::string errnotext(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// The stream's transport: a file object over one operating-system file. The
// generator only appends to it; the parser reads it in sequence and seeks.
// The engine has no such object of its own yet; this one keeps to what qmsf
// asks of a transport and leaves every other operation to the base defaults.
//
// The generator hands over a dozen small sections per object; they are
// gathered here and written one buffer at a time. A piece at least half a
// buffer long goes to the file straight from the caller's memory, after what
// was gathered before it. Nothing gathered is on disk until syncnow (or a
// read) writes it, so the writer must end with syncnow.
//
// The parser asks for a 4-byte field at a time; reads are served from a
// read-ahead buffer of the bytes after the last one asked for, so a field
// and a seek inside the buffer cost no system call. The buffer is filled
// whole while reads go on in sequence, and only a little after a jump. A read
// of at least a buffer's length goes straight into the caller's memory.
class osstream : public filebase
{
  public:
    // Takes over an open file; total is where appends start and what reads may reach.
    explicit osstream(const file &f) : f(f), total(f.maxoff()), pos(0) {}

    ustring desc() const override { return ustring::sprintf("osstream(%s)", f.name().c_str()); }
    uint32_t size() const override { return (uint32_t)total; }
    uint64_t size64() const override { return (uint64_t)total; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override { throw std::logic_error("osstream: setdata is not supported"); }
    void setslice(uint32_t, uint32_t, const void *) override
    {
        throw std::logic_error("osstream: setslice is not supported");
    }
    void getslice(uint32_t off, uint32_t n, void *dst) const override
    {
        if (readat(off, n, dst) != n) throw std::runtime_error("osstream: short read");
    }

    void append(const void *buf, uint32_t n) override
    {
        if (n >= gathersize / 2) {
            writegathered();
            f.append(buf, n);
        } else {
            if (gathered.size() + n > gathersize) writegathered();
            gathered.insert(gathered.end(), (const unsigned char *)buf, (const unsigned char *)buf + n);
        }
        total += n;
    }
    void append(const fileref &src) override
    {
        uint64_t n = src.size64();
        if (n == 0) return;
        if (src->isinmemory() && src.data() != nullptr) {
            append(src.data(), (uint32_t)n);
            return;
        }
        if (n < gathersize / 2) {
            if (gathered.size() + n > gathersize) writegathered();
            size_t at = gathered.size();
            gathered.resize(at + n);
            src->getdata(gathered.data() + at);
        } else {
            writegathered();
            f.append(src);
        }
        total += (int64_t)n;
    }

    int32_t readfilenext(uint32_t n, void *dst) override
    {
        // The parser's small fields nearly always lie in the read-ahead buffer.
        if (n > 0 && gathered.empty() && pos >= aheadstart && n <= aheadlen &&
            pos - aheadstart <= (int64_t)(aheadlen - n)) {
            memcpy(dst, ahead.data() + (pos - aheadstart), n);
            pos += n;
            return (int32_t)n;
        }
        uint32_t got = readat(pos, n, dst);
        pos += got;
        return (int32_t)got;
    }
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        return (int32_t)readat(offset, n, dst);
    }
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset position) override
    {
        if (position < 0) return fileoffset_invalid;
        pos = position;
        return pos;
    }

    // Writes what is gathered and makes the appended bytes durable before
    // the file is renamed into place.
    void syncnow()
    {
        writegathered();
        f.sync();
    }

  private:
    // Bytes gathered before one write, and read ahead in one read.
    static const uint32_t gathersize = 256 * 1024;
    static const uint32_t readahead = 256 * 1024;
    static const uint32_t jumpahead = 4 * 1024;

    // Writes the gathered bytes in one call.
    void writegathered() const
    {
        if (gathered.empty()) return;
        f.append(gathered.data(), (uint32_t)gathered.size());
        gathered.clear();
    }

    // n bytes at off, or fewer at the end of the file: the kernel may hand
    // out fewer than asked, the parser wants all of them.
    uint32_t readat(int64_t off, uint32_t n, void *dst) const
    {
        writegathered();
        uint32_t got = 0;
        while (got < n) {
            int64_t at = off + got;
            if (at >= aheadstart && at < aheadstart + (int64_t)aheadlen) {
                uint32_t k = (uint32_t)std::min<int64_t>(n - got, aheadstart + aheadlen - at);
                memcpy((char *)dst + got, ahead.data() + (at - aheadstart), k);
                got += k;
                continue;
            }
            uint32_t r;
            if (n - got >= readahead) {
                r = f.read(n - got, at, (char *)dst + got);
                got += r;
            } else {
                // After a jump (a file's data passed over) only the next few
                // headers are wanted: a full buffer there would read the data
                // of the files after them for nothing.
                uint32_t want = at == aheadstart + (int64_t)aheadlen ? readahead : jumpahead;
                ahead.resize(readahead);
                aheadstart = at;
                aheadlen = r = f.read(want, at, ahead.data());
            }
            if (r == 0) break;
        }
        return got;
    }

    mutable file f; // the descriptor; reads are positioned, so const reads are safe
    int64_t total;  // bytes in the file, gathered ones included
    int64_t pos;    // the parser's read position
    mutable std::vector<unsigned char> gathered; // appended, not yet written
    mutable std::vector<unsigned char> ahead;    // bytes read ahead
    mutable int64_t aheadstart = 0;              // file offset of ahead's first byte
    mutable uint32_t aheadlen = 0;               // bytes of ahead that hold file bytes
};

// The SHA-1 of data handed over piece by piece.
class digest
{
  public:
    void add(const fileref &piece)
    {
        if (piece.size() == 0) return;
        if (piece.data() != nullptr) {
            lowhash_update(h.get(), piece.data(), piece.size());
        } else {
            ustring copy;
            piece.getdata(copy);
            lowhash_update(h.get(), copy.c_str(), (uint32_t)copy.length());
        }
    }
    std::string hex()
    {
        unsigned char out[hashcode::length];
        lowhash_final(h.get(), out);
        return hashcode(out).hexdigest().tostdstring();
    }

  private:
    lowhashguard h; // the running context
};

// One entry as the walk found it: its element and where it lies.
struct found {
    udirelem &element;     // built from the entry's lstat; empty unless the walker asks for elements
    const struct stat &st; // the entry's lstat, the walk's only one
    std::string abspath;   // path on disk
    std::string relpath;   // path within the tree; "." for the top folder
    const upath *path;     // abspath as the element's path; null unless the walker asks for elements
};

// What a walk does with each entry; a folder is entered before its contents
// and left after them.
struct walker {
    std::function<void(found &)> enter;
    std::function<void(found &)> leave;
    std::function<void(found &)> regular;
    std::function<void(found &)> link;
    std::function<void(const std::string &relpath, const char *why)> skipped;
    std::set<std::pair<uint64_t, uint64_t>> ignore; // device and inode of our own stream files
    bool elements = true;                           // build each entry's element
};

// The entry at path p as an element, from its lstat st: what DIRELEM's
// constructor from a path makes, then the container element's copy of it,
// without looking the entry up again.
void elementof(const upath &p, const struct stat &st, udirelem &e)
{
    e.DIRELEM::setpath(p);
    e.DIRELEM::setname(p.isroot() ? ustring("/") : p.stripdir());
    e.restat_from(st, false);
    e.setsize(e.isdir() ? 0 : (int64_t)e.file_size(), true);
}

std::string joinrel(const std::string &parent, const std::string &name)
{
    return parent == "." ? name : parent + "/" + name;
}

// One name of a folder's listing and its lstat, taken while the listing was open.
struct listed {
    std::string name;
    struct stat st;
    bool there; // false when the entry vanished before its lstat
};

// Walks the folder here in name order without following links.
void walk(found &here, walker &w)
{
    const std::string &abspath = here.abspath;
    w.enter(here);
    std::vector<listed> entries;
    {
        // The listing is read whole and closed before descending, so a deep
        // tree never holds one descriptor per level. Each entry is looked up
        // by its name in the open folder: resolving its whole path again
        // costs more than the lookup itself.
        DIR *d = opendir(abspath.c_str());
        if (d == nullptr) throw std::runtime_error(errnotext("cannot open folder " + abspath));
        while (struct dirent *de = readdir(d))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                entries.push_back(listed{de->d_name, {}, false});
        std::sort(entries.begin(), entries.end(),
                  [](const listed &a, const listed &b) { return a.name < b.name; });
        for (listed &l : entries)
            l.there = fstatat(dirfd(d), l.name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) == 0;
        closedir(d);
    }
    std::string abs, rel;
    for (const listed &l : entries) {
        const std::string &name = l.name;
        const struct stat &st = l.st;
        abs.assign(abspath == "/" ? "" : abspath).append("/").append(name);
        rel = joinrel(here.relpath, name);
        if (!l.there) {
            w.skipped(rel, "vanished during the walk");
            continue;
        }
        if (w.ignore.count({(uint64_t)st.st_dev, (uint64_t)st.st_ino})) continue;
        udirelem e{DIRELEMp()};
        // The entry's path is its folder's and its name, without parsing the
        // whole text again; only the root's "/" ends in a separator its
        // entries' paths must not carry, so those are parsed.
        std::unique_ptr<upath> path;
        if (w.elements) {
            path.reset(abspath == "/" ? new upath(ustring(abs)) : new upath(*here.path, ustring(name)));
            elementof(*path, st, e);
        }
        found entry{e, st, abs, rel, path.get()};
        if (S_ISLNK(st.st_mode))
            w.link(entry);
        else if (S_ISDIR(st.st_mode))
            walk(entry, w);
        else if (S_ISREG(st.st_mode))
            w.regular(entry);
        else
            w.skipped(rel, "not a regular file, folder or link");
    }
    w.leave(here);
}

// The target of the link at path.
std::string readlinktext(const std::string &path)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) throw std::runtime_error(errnotext("cannot read link " + path));
        if ((size_t)n < buf.size()) return std::string(buf.data(), (size_t)n);
        buf.resize(buf.size() * 2);
    }
}

fileref bytesof(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// Walks the folder at the real path top.
void walktop(const std::string &top, walker &w)
{
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) throw std::runtime_error(errnotext("cannot find " + top));
    udirelem element{DIRELEMp()};
    upath path{ustring(top)};
    if (w.elements) elementof(path, st, element);
    found here{element, st, top, ".", w.elements ? &path : nullptr};
    walk(here, w);
}

// The folder's real path; links above the walk are followed, the walk itself follows none.
std::string topfolder(const char *folder)
{
    char real[PATH_MAX];
    if (realpath(folder, real) == nullptr)
        throw std::runtime_error(errnotext(std::string("cannot find ") + folder));
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(std::string(folder) + " is not a folder");
    return real;
}

// ---- capture ----

struct capturer {
    capturer(qmsf &q, bool sha1) : q(q), sha1(sha1) {}

    qmsf &q;
    bool sha1;             // each line shows the SHA-1 of the object's data
    int64_t objects = 0;   // entries written
    int64_t databytes = 0; // file and link data written
    int skips = 0;         // entries left out because they could not be read
    fileref piece;         // the read buffer, kept from file to file

    void check()
    {
        if (q.isfailed() || q.streamerror()) throw std::runtime_error("writing the stream failed");
    }
    void announce(udirelem &element, int64_t size, bool ascend)
    {
        int64_t off;
        q.gen(&element, size, ascend, false, false, off);
        check();
    }
    // One line per object, as list shows it (list --sha1 with sha1).
    void line(const char *kind, int64_t size, digest *d, const std::string &rel)
    {
        if (sha1)
            printf("%-4s %12lld  %-40s  %s\n", kind, (long long)size, d != nullptr ? d->hex().c_str() : "-",
                   rel.c_str());
        else
            printf("%-4s %12lld  %s\n", kind, (long long)size, rel.c_str());
        objects++;
    }

    // A file's data goes in as one section of the size found at open; a file
    // that shrinks meanwhile would leave the section short and every later
    // object misplaced, so the capture stops instead.
    void regular(found &e)
    {
        file f;
        statinfo st;
        if (f.open(ustring(e.abspath), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) f.fstat(st);
        if (!f.isopen() || !st.isregular()) {
            fprintf(stderr, "qmsfdemo: skipped %s: %s\n", e.relpath.c_str(),
                    f.isopen() ? "no longer a regular file" : strerror(errno));
            skips++;
            return;
        }
        int64_t size = (int64_t)st.size;
        e.element.set_nominalsize((uint64_t)size);
        e.element.setsize(size, true);
        announce(e.element, size, false);
        // Hashing is most of the work for small files, so it is done only
        // when the lines show it.
        digest d;
        for (int64_t off = 0; off < size;) {
            uint32_t want = (uint32_t)std::min<int64_t>(piecesize, size - off);
            uint32_t got = f.read_into(want, off, piece);
            if (got == 0) throw std::runtime_error(e.abspath + " shrank while it was read");
            // The transport has the bytes once gen_data returns, so the buffer is free again.
            fileref data = piece.size() != got ? piece.slice(0, got) : piece;
            q.gen_data(off, size, data);
            check();
            if (sha1) d.add(data);
            off += got;
        }
        announce(e.element, size, true);
        databytes += size;
        line("file", size, &d, e.relpath);
    }

    // A link is stored as an object whose data is its target text, the way a
    // restore needs it to make the link again.
    void link(found &e)
    {
        std::string target = readlinktext(e.abspath);
        e.element.set_nominalsize(target.size());
        e.element.setsize((int64_t)target.size(), true);
        announce(e.element, (int64_t)target.size(), false);
        fileref data = bytesof(target);
        q.gen_data(0, (int64_t)target.size(), data);
        check();
        announce(e.element, (int64_t)target.size(), true);
        databytes += (int64_t)target.size();
        digest d;
        if (sha1) d.add(data);
        line("link", (int64_t)target.size(), &d, e.relpath + " -> " + target);
    }
};

// Removes the temporary stream file unless the capture got to rename it.
struct tempguard {
    std::string path;
    ~tempguard()
    {
        if (!path.empty()) unlink(path.c_str());
    }
};

int capture(const char *folder, const char *streampath, bool sha1)
{
    std::string top = topfolder(folder);
    // The temporary file sits beside the final one so that the rename stays
    // within one file system and is atomic: a reader sees the old stream or
    // the whole new one, never a part.
    std::string temp = std::string(streampath) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errnotext(std::string("cannot create a file beside ") + streampath));
    tempguard guard{temp};
    file out(fd);
    osstream *transport = new osstream(out);
    fileref stream(transport);

    walker w;
    // A stream written inside the folder it captures must not capture itself.
    statinfo self;
    out.fstat(self);
    w.ignore.insert({self.dev, self.ino});
    struct stat old;
    if (stat(streampath, &old) == 0) w.ignore.insert({(uint64_t)old.st_dev, (uint64_t)old.st_ino});

    int64_t objects, databytes;
    int skips;
    {
        qmsf q(stream, 0x1, 2, false);
        capturer c(q, sha1);
        w.enter = [&c](found &e) {
            c.announce(e.element, 0, false);
            c.line("dir", 0, nullptr, e.relpath);
        };
        w.leave = [&c](found &e) { c.announce(e.element, 0, true); };
        w.regular = [&c](found &e) { c.regular(e); };
        w.link = [&c](found &e) { c.link(e); };
        w.skipped = [sha1](const std::string &rel, const char *why) {
            if (sha1)
                printf("skip %12s  %-40s  %s (%s)\n", "", "", rel.c_str(), why);
            else
                printf("skip %12s  %s (%s)\n", "", rel.c_str(), why);
        };
        walktop(top, w);
        q.terminate();
        c.check();
        objects = c.objects, databytes = c.databytes, skips = c.skips;
    }
    transport->syncnow();
    int64_t streambytes = (int64_t)stream.size64();
    if (rename(temp.c_str(), streampath) != 0)
        throw std::runtime_error(errnotext(std::string("cannot rename to ") + streampath));
    guard.path.clear();
    printf("captured %lld objects, %lld bytes of data, into %s (%lld bytes)\n", (long long)objects,
           (long long)databytes, streampath, (long long)streambytes);
    if (skips > 0) {
        fprintf(stderr, "qmsfdemo: %d entries could not be read and are not in the stream\n", skips);
        return exit_differs;
    }
    return 0;
}

// ---- reading back ----

// One object of the stream as the reader hands it on.
struct streamobject {
    const char *kind;       // "dir", "file" or "link"
    std::string relpath;    // path within the tree
    int64_t size;           // data bytes read back
    std::string sha1;       // "-" for a folder; left for the reader to fill for a file or link
    std::string linktarget; // the data of a link
};

// Parses the stream file at path. open is told of each object before its
// data, piece of each piece of data, done after the data. With skipdata a
// file's data is passed by a seek, unread; its size is what the sections
// announce (a link's data, its target, is read all the same). The names come from
// a file that may be damaged or hostile: a name that could lead a later
// restore out of the tree, and levels that do not nest, end the read as
// damage.
void readstream(const char *path, const std::function<void(const streamobject &)> &open,
                const std::function<void(const fileref &)> &piece,
                const std::function<void(const streamobject &)> &done, bool skipdata,
                std::set<std::pair<uint64_t, uint64_t>> *self = nullptr)
{
    file in;
    if (!in.open(ustring(path), O_RDONLY | O_CLOEXEC))
        throw std::runtime_error(errnotext(std::string("cannot open ") + path));
    if (self != nullptr) {
        statinfo st;
        in.fstat(st);
        self->insert({st.dev, st.ino});
    }
    fileref stream(new osstream(in));
    qmsf q(stream, 0x2, 2, false);
    auto damaged = [&q, path](const std::string &why) {
        return std::runtime_error(std::string(path) + " is damaged near offset " +
                                  std::to_string((long long)q.getstreamoffset()) + ": " + why);
    };
    std::vector<std::string> levels; // names of the folders open, outermost first
    std::vector<std::string> paths;  // their paths within the tree
    bool started = false;            // the top folder was read
    for (;;) {
        udirelemp e;
        unsigned char ismeta = 0;
        int64_t before = q.getstreamoffset();
        int rc = q.parse(e, ismeta, true);
        if (rc == 1) {
            // A capture always writes its top folder: an end before it means
            // the file is no stream of ours, not an empty tree.
            if (!started) throw damaged("no folder found; not a stream written by capture");
            // The parser takes the end of the file for the end of the stream;
            // only the terminator read whole, as the file's last bytes, says
            // that nothing was cut off.
            if (q.getstreamoffset() < before + 4 || (uint64_t)q.getstreamoffset() != stream.size64())
                throw damaged("the stream ends without its terminator");
            break;
        }
        if (rc != 0 || e.get() == nullptr) throw damaged("an object cannot be read");
        std::string name = e->getname().c_str();
        bool root = levels.empty();
        // The head flags are read once: each query of them parses the element's records.
        uint64_t head = e->getheadflags();
        bool ascend = (head & udirelem::headflag_ascend) != 0;
        if (ismeta || (head & udirelem::headflag_continue) != 0)
            throw damaged("unexpected metadata or continued object");
        if ((head & udirelem::headflag_descend) == 0 && !ascend)
            throw damaged("object neither opens nor closes");
        if (ascend) {
            // A file's closing entry has no data; a folder's closes its level.
            if (e->isdir()) {
                if (root || levels.back() != name) throw damaged("closes a folder that is not open: " + name);
                levels.pop_back();
                paths.pop_back();
            }
            continue;
        }
        if (!root && !DIRELEM::issafename(e->getname())) throw damaged("unsafe name \"" + name + "\"");
        if (root && (started || !e->isdir())) throw damaged("the stream does not hold one top folder");
        started = true;
        streamobject o;
        o.relpath = root ? "." : joinrel(paths.back(), name);
        if (e->isdir()) {
            o.kind = "dir";
            o.size = 0;
            o.sha1 = "-";
            levels.push_back(name);
            paths.push_back(o.relpath);
            open(o);
            done(o);
            continue;
        }
        o.kind = e->islink() ? "link" : "file";
        o.size = 0;
        open(o);
        if (skipdata && !e->islink()) {
            fileref none;
            if (q.parse_data(0, 0, none, true) < 0) throw damaged("data of " + o.relpath + " cut short");
            // The seek lands wherever the sections say; a stream that ends
            // before that is cut off inside the data.
            if ((uint64_t)q.getstreamoffset() > stream.size64())
                throw damaged("data of " + o.relpath + " cut short");
            o.size = q.getobjpos();
            done(o);
            continue;
        }
        for (;;) {
            fileref data;
            int r = q.parse_data(o.size, piecesize, data, false);
            if (r < 0) throw damaged("data of " + o.relpath + " cut short");
            if (r == 1 || data.size() == 0) break;
            piece(data);
            o.size += data.size();
            if (e->islink() && o.linktarget.size() < PATH_MAX) {
                ustring text;
                data.getdata(text);
                o.linktarget.append(text.c_str(), (size_t)text.length());
            }
        }
        done(o);
    }
    if (!levels.empty()) throw damaged("the stream ends inside folder " + paths.back());
}

// Hashes the data of each object and hands the object, its SHA-1 filled in,
// to show, in the order the objects came, on a thread of its own: hashing
// one piece then overlaps reading the next. Pieces and finished objects go
// over in batches, so a stream of tiny files pays one handover per batch, and
// the reader waits while more than queuelimit bytes of data are queued, so
// memory stays bounded however large a file is. show runs on that thread
// only; finish (or the destructor) hands over the rest and returns once
// everything is shown.
class orderedhasher
{
  public:
    explicit orderedhasher(std::function<void(const streamobject &)> show) : show(std::move(show))
    {
        worker = std::thread([this] { run(); });
    }
    ~orderedhasher() { finish(); }
    orderedhasher(const orderedhasher &) = delete;
    orderedhasher &operator=(const orderedhasher &) = delete;

    // A piece of the data of the object being read.
    void add(const fileref &piece)
    {
        step s;
        s.piece = piece;
        batchbytes += piece.size();
        batch.push_back(std::move(s));
        if (batchbytes >= batchlimit) handover();
    }
    // The object is complete: its SHA-1 is of the pieces added since the
    // previous object (a folder has none and keeps its "-").
    void done(const streamobject &o)
    {
        step s;
        s.object = o;
        s.isdone = true;
        batch.push_back(std::move(s));
        if (batch.size() >= batchsteps) handover();
    }
    void finish()
    {
        if (!worker.joinable()) return;
        handover();
        {
            std::lock_guard<std::mutex> l(m);
            closed = true;
        }
        ready.notify_one();
        worker.join();
    }

  private:
    // A piece of data, or the end of the object its pieces belong to.
    struct step {
        fileref piece;         // the data, when not isdone
        streamobject object{}; // the object, when isdone
        bool isdone = false;
    };
    static const size_t batchsteps = 256;
    static const uint64_t batchlimit = 4 << 20;
    static const uint64_t queuelimit = 16 << 20;

    void handover()
    {
        if (batch.empty()) return;
        std::unique_lock<std::mutex> l(m);
        room.wait(l, [this] { return queued.empty() || queuedbytes < queuelimit; });
        queuedbytes += batchbytes;
        queued.push_back(std::move(batch));
        batch.clear();
        batchbytes = 0;
        ready.notify_one();
    }
    void run()
    {
        std::unique_ptr<digest> running; // of the current object's pieces so far
        for (;;) {
            std::vector<step> steps;
            {
                std::unique_lock<std::mutex> l(m);
                ready.wait(l, [this] { return !queued.empty() || closed; });
                if (queued.empty()) return;
                steps = std::move(queued.front());
                queued.pop_front();
            }
            uint64_t bytes = 0;
            for (step &s : steps) {
                if (!s.isdone) {
                    if (!running) running.reset(new digest);
                    running->add(s.piece);
                    bytes += s.piece.size();
                    s.piece = fileref();
                    continue;
                }
                if (strcmp(s.object.kind, "dir") != 0) {
                    if (!running) running.reset(new digest);
                    s.object.sha1 = running->hex();
                }
                running.reset();
                show(s.object);
            }
            {
                std::lock_guard<std::mutex> l(m);
                queuedbytes -= bytes;
            }
            room.notify_one();
        }
    }

    std::function<void(const streamobject &)> show;
    std::vector<step> batch; // steps not yet handed over (reader's thread)
    uint64_t batchbytes = 0; // their data bytes
    std::mutex m;            // guards what follows up to worker
    std::condition_variable ready, room;
    std::deque<std::vector<step>> queued; // batches handed over, oldest first
    uint64_t queuedbytes = 0;             // their data bytes
    bool closed = false;                  // no batch follows
    std::thread worker;                   // started last, when every member exists
};

// The stream's objects as tar -tv lists an archive: kind, size and name,
// from the headers alone; the data is passed over, not read.
int list(const char *streampath)
{
    int64_t objects = 0, bytes = 0;
    auto show = [&](const streamobject &o) {
        if (strcmp(o.kind, "link") == 0)
            printf("%-4s %12lld  %s -> %s\n", o.kind, (long long)o.size, o.relpath.c_str(),
                   o.linktarget.c_str());
        else
            printf("%-4s %12lld  %s\n", o.kind, (long long)o.size, o.relpath.c_str());
        objects++;
        bytes += o.size;
    };
    readstream(
        streampath, [](const streamobject &) {}, [](const fileref &) {}, show, true);
    printf("listed %lld objects, %lld bytes of data\n", (long long)objects, (long long)bytes);
    return 0;
}

// The same with the SHA-1 of each object's data, which reads all of it.
int listsha1(const char *streampath)
{
    int64_t objects = 0, bytes = 0;
    {
        orderedhasher out([&](const streamobject &o) {
            std::string shown = o.relpath;
            if (strcmp(o.kind, "link") == 0) shown += " -> " + o.linktarget;
            printf("%-4s %12lld  %-40s  %s\n", o.kind, (long long)o.size, o.sha1.c_str(), shown.c_str());
            objects++;
            bytes += o.size;
        });
        // A damaged stream still shows what came before the damage: the
        // destructor shows the objects read so far before the error goes on.
        readstream(
            streampath, [](const streamobject &) {}, [&out](const fileref &d) { out.add(d); },
            [&out](const streamobject &o) { out.done(o); }, false);
        out.finish();
    }
    printf("listed %lld objects, %lld bytes of data\n", (long long)objects, (long long)bytes);
    return 0;
}

// ---- verify ----

struct verifier {
    std::string top;
    int differences = 0;
    std::set<std::string> seen; // paths within the tree the stream holds
    file disk;                  // the file compared with the object being read
    int64_t offset = 0;         // bytes of it compared
    bool mismatch = false;      // the object's data already differed

    void differ(const std::string &rel, const std::string &what)
    {
        printf("differs: %s: %s\n", rel.c_str(), what.c_str());
        differences++;
    }
    std::string abs(const std::string &rel) const { return rel == "." ? top : top + "/" + rel; }

    void open(const streamobject &o)
    {
        seen.insert(o.relpath);
        disk = file();
        offset = 0;
        mismatch = false;
        struct stat st;
        bool there = lstat(abs(o.relpath).c_str(), &st) == 0;
        if (strcmp(o.kind, "dir") == 0) {
            if (!there || !S_ISDIR(st.st_mode))
                differ(o.relpath, there ? "not a folder on disk" : "missing on disk");
        } else if (strcmp(o.kind, "file") == 0) {
            if (!there || !S_ISREG(st.st_mode) ||
                !disk.open(ustring(abs(o.relpath)), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
                differ(o.relpath, there ? "not a readable regular file on disk" : "missing on disk");
                mismatch = true;
            }
        }
    }
    void piece(const fileref &data)
    {
        if (!disk.isopen() || mismatch) return;
        fileref ondisk;
        uint32_t got = disk.read_into(data.size(), offset, ondisk);
        if (got != data.size() || ondisk.slice(0, got) != data) {
            mismatch = true;
            return;
        }
        offset += got;
    }
    void done(const streamobject &o)
    {
        if (strcmp(o.kind, "link") == 0) {
            std::string path = abs(o.relpath);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
                differ(o.relpath, "not a link on disk");
            else if (readlinktext(path) != o.linktarget)
                differ(o.relpath, "link target differs");
        } else if (strcmp(o.kind, "file") == 0 && disk.isopen()) {
            statinfo st;
            disk.fstat(st);
            if (mismatch || (int64_t)st.size != o.size)
                differ(o.relpath, "content differs (stream " + std::to_string((long long)o.size) +
                                      " bytes, disk " + std::to_string((long long)st.size) + " bytes)");
        }
        disk = file();
    }
};

int verify(const char *folder, const char *streampath)
{
    verifier v;
    v.top = topfolder(folder);
    walker w;
    // Only the names and kinds of what is on disk are needed here.
    w.elements = false;
    int64_t objects = 0;
    readstream(
        streampath, [&v](const streamobject &o) { v.open(o); }, [&v](const fileref &d) { v.piece(d); },
        [&](const streamobject &o) {
            v.done(o);
            objects++;
        },
        false, &w.ignore);
    // Then the other way round: what the folder holds that the stream lacks.
    auto extra = [&v](found &e) {
        if (!v.seen.count(e.relpath)) v.differ(e.relpath, "on disk, not in the stream");
    };
    w.enter = extra;
    w.leave = [](found &) {};
    w.regular = extra;
    w.link = extra;
    w.skipped = [](const std::string &, const char *) {};
    walktop(v.top, w);
    if (v.differences > 0) {
        printf("%d difference(s) between %s and %s\n", v.differences, folder, streampath);
        return exit_differs;
    }
    printf("verified %lld objects of %s against %s: all match\n", (long long)objects, streampath, folder);
    return 0;
}

// The program: one command per run.
class qmsfdemo : public uapp
{
  public:
    qmsfdemo(int argc, char **argv) : uapp("qmsfdemo", 0, argc, argv), argc(argc), argv(argv) {}

    int run() override
    {
        std::string command = argc > 1 ? argv[1] : "";
        try {
            if (command == "capture" && argc == 4) return capture(argv[2], argv[3], false);
            if (command == "capture" && argc == 5 && strcmp(argv[2], "--sha1") == 0)
                return capture(argv[3], argv[4], true);
            if (command == "list" && argc == 3) return list(argv[2]);
            if (command == "list" && argc == 4 && strcmp(argv[2], "--sha1") == 0) return listsha1(argv[3]);
            if (command == "verify" && argc == 4) return verify(argv[2], argv[3]);
        } catch (const std::exception &e) {
            fflush(stdout);
            fprintf(stderr, "qmsfdemo: %s\n", e.what());
            return exit_failed;
        }
        bool asked = argc == 2 && (command == "--help" || command == "-h");
        fprintf(asked ? stdout : stderr,
                "usage: qmsfdemo capture [--sha1] <folder> <streamfile> | list [--sha1] <streamfile> | "
                "verify <folder> <streamfile> | --help\n");
        return asked ? 0 : exit_failed;
    }

  private:
    int argc;    // the command line
    char **argv; // as main got it
};

} // namespace

int main(int argc, char **argv)
{
    qmsfdemo app(argc, argv);
    // With the frame's diagnostic log in place, trace lines stay off unless debugging is turned on.
    app.createlogs("qmsfdemo", false, 0);
    return app.saferun(false);
}
