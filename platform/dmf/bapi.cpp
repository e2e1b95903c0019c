// Stand-in for the data-migration file system's backup interface library
// (libbapi.so). A file's migration metadata is its extended attribute
// "user.dmf.meta"; "user.dmf.offline" marks a file whose data lives elsewhere
// (nothing resident is read). The opaque stream it hands out and takes back
// is "BAPIMETA:", the offline flag, the size, a newline and the metadata.
// Faults for tests: "user.dmf.fail" on a file names a call that fails for it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{
// Plays a backup and restore library over ordinary files, with one session object behind the
// opaque handle of both directions. For a backup, opening a file builds its metadata stream and
// its list of data and hole extents; the caller then drains the stream, asks for extents one by
// one, and reads or seeks over each. For a restore, the metadata stream comes first: it opens the
// file, puts the attributes back and sets the size, and data writes and seeks follow from the
// current position. Calls return 0 for success, 1 for failure, and 15 or 16 where a stream or list
// ends.
struct bkp_callbacks {
    void *reserved1;
    void (*message)(const char *text);
    void *reserved2;
};
struct rst_callbacks {
    int (*name)(void *ctx, const char **name);
    int (*complete)(void *ctx, int success);
    int (*error)(void *ctx, const char *text);
};

struct extent {
    int type; // 1 data, 2 hole
    uint64_t length;
};

struct session {
    bool restore = false;
    const rst_callbacks *rcb = nullptr;
    void *ctx = nullptr;
    int fd = -1;
    std::string name;
    std::string opaque; // backup: the metadata stream of the open file
    // Bytes of opaque already handed out; the next read of the stream goes on from here.
    size_t opaque_at = 0;
    int phase = 0; // backup: 0 metadata before the data, 1 data, 2 after
    bool offline = false;
    // Empty when the file names no failing call, which matches none of the names passed to fails.
    std::string fail; // the call that fails for the open file
    std::vector<extent> extents;
    size_t next_extent = 0;
    uint64_t data_bytes = 0;
    // BapiLogGetLastMessage hands out a pointer into this string, so the pointer holds until the
    // next message is stored or the session is destroyed.
    std::string last;
};

// A missing attribute, a failed read and an empty value all give an empty string; has_xattr tells
// a present but empty attribute from a missing one.
std::string xattr(int fd, const char *name)
{
    char buf[65536];
    ssize_t n = fgetxattr(fd, name, buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool has_xattr(int fd, const char *name)
{
    // Size 0 asks for the length without copying, and an empty value answers 0, which counts as
    // present.
    return fgetxattr(fd, name, nullptr, 0) >= 0;
}

bool fails(session *s, const char *call)
{
    if (s->fail != call) return false;
    s->last = std::string("injected failure of ") + call;
    return true;
}
} // namespace

extern "C" {

int BapiBkpSessionCreate(const char *, const char *, int, int, const char *, const bkp_callbacks *, int,
                         void **handle)
{
    *handle = new session();
    return 0;
}

int BapiBkpSessionDestroy(void *h)
{
    // Deleting the session does not close fd, so BapiBkpFileClose comes first.
    delete (session *)h;
    return 0;
}

int BapiBkpFileOpen(void *h, const char *name, int)
{
    session *s = (session *)h;
    // O_NOFOLLOW makes the open fail when the last part of the name is a symbolic link.
    s->fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (s->fd < 0) {
        s->last = std::string("cannot open ") + name + ": " + strerror(errno);
        return 1;
    }
    struct stat st;
    fstat(s->fd, &st);
    s->offline = has_xattr(s->fd, "user.dmf.offline");
    s->fail = xattr(s->fd, "user.dmf.fail");
    // A resident file of 1234 bytes with metadata "abc" gives "BAPIMETA:01234", a newline and
    // "abc", 18 bytes in all. The flag is always one character, so the restore side can read the
    // size from index 10.
    s->opaque = "BAPIMETA:" + std::string(s->offline ? "1" : "0") + std::to_string(st.st_size) + "\n" +
                xattr(s->fd, "user.dmf.meta");
    s->opaque_at = 0;
    s->phase = 0;
    s->extents.clear();
    s->next_extent = 0;
    s->data_bytes = 0;
    if (!s->offline && S_ISREG(st.st_mode)) {
        off_t at = 0, end = st.st_size;
        // Steps through the file in pairs of hole and data. For 1048576 bytes with data in the
        // first 4096, the first pass adds data of 4096; then SEEK_DATA fails because no data
        // follows, data becomes end, and a hole of 1044480 closes the list.
        while (at < end) {
            off_t data = lseek(s->fd, at, SEEK_DATA);
            if (data < 0) data = end;
            if (data > at) s->extents.push_back({2, (uint64_t)(data - at)});
            if (data >= end) break;
            off_t hole = lseek(s->fd, data, SEEK_HOLE);
            if (hole < 0) hole = end;
            s->extents.push_back({1, (uint64_t)(hole - data)});
            s->data_bytes += (uint64_t)(hole - data);
            at = hole;
        }
        // The searches above moved the file position, and BapiBkpFileReadData reads from wherever
        // it stands.
        lseek(s->fd, 0, SEEK_SET);
    }
    // Checked last, because the name of the failing call is an attribute of the file and needs it
    // open.
    if (fails(s, "open")) {
        close(s->fd);
        s->fd = -1;
        return 1;
    }
    return 0;
}

int BapiBkpFileStat(void *h, uint64_t *status)
{
    session *s = (session *)h;
    uint64_t data = 0, holes = 0;
    for (const extent &e : s->extents)
        (e.type == 2 ? holes : data)++;
    // The length of the whole stream, header included, not of the metadata alone.
    status[0] = s->opaque.size();
    status[1] = data;
    status[2] = 0;
    status[3] = holes;
    status[4] = s->data_bytes;
    status[5] = 0;
    return fails(s, "stat") ? 1 : 0;
}

int BapiBkpFileReadOpaque(void *h, char *buf, size_t room, size_t *length)
{
    session *s = (session *)h;
    *length = 0;
    // Hands the stream out in pieces of at most room bytes: 18 bytes with room for 10 come as 10,
    // then 8. The call after that returns the end code, 16 for an offline file and 15 otherwise,
    // and moves on to phase 1, from where later calls return 15 at once.
    if (s->phase == 0) {
        if (s->opaque_at < s->opaque.size()) {
            size_t n = s->opaque.size() - s->opaque_at < room ? s->opaque.size() - s->opaque_at : room;
            memcpy(buf, s->opaque.data() + s->opaque_at, n);
            s->opaque_at += n;
            *length = n;
            return 0;
        }
        s->phase = 1;
        return s->offline ? 16 : 15;
    }
    return 15;
}

int BapiBkpFileQueryExtent(void *h, int *type, uint64_t *length)
{
    session *s = (session *)h;
    if (fails(s, "query")) return 1;
    // An offline file has no extents, so its first query already ends here.
    if (s->next_extent >= s->extents.size()) {
        s->phase = 2;
        return 15;
    }
    *type = s->extents[s->next_extent].type;
    *length = s->extents[s->next_extent].length;
    s->next_extent++;
    return 0;
}

int BapiBkpFileReadData(void *h, char *buf, size_t length, ssize_t *got)
{
    session *s = (session *)h;
    if (fails(s, "read")) return 1;
    *got = read(s->fd, buf, length);
    return *got < 0 ? 1 : 0;
}

int BapiBkpFileSeek(void *h, uint64_t length, int)
{
    session *s = (session *)h;
    // length is a distance from the current position, used to step over a hole, not an offset in
    // the file.
    return lseek(s->fd, (off_t)length, SEEK_CUR) < 0 ? 1 : 0;
}

int BapiBkpFileClose(void *h, int)
{
    session *s = (session *)h;
    if (s->fd >= 0) close(s->fd);
    // With -1 stored, a second close does nothing, and the session can open another file.
    s->fd = -1;
    return 0;
}

const char *BapiLogGetLastMessage(void *h)
{
    return h != nullptr ? ((session *)h)->last.c_str() : "";
}

int BapiRstSessionCreate(int, const rst_callbacks *cb, void *ctx, void **handle)
{
    session *s = new session();
    s->restore = true;
    s->rcb = cb;
    s->ctx = ctx;
    *handle = s;
    return 0;
}

int BapiRstSessionDestroy(void *h)
{
    delete (session *)h;
    return 0;
}

int BapiRstFileWriteOpaque(void *h, const char *body, size_t length, int *value)
{
    session *s = (session *)h;
    *value = 0;
    const char *name = nullptr;
    s->rcb->name(s->ctx, &name);
    // The callback names the target each time. The descriptor is kept while the name stays the
    // same; otherwise the old file is closed and the new one opened.
    if (name == nullptr || s->name != name || s->fd < 0) {
        if (s->fd >= 0) close(s->fd);
        s->name = name != nullptr ? name : "";
        s->fd = open(s->name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
        if (s->fd < 0) {
            s->rcb->error(s->ctx, "cannot open the file in recover");
            return 1;
        }
    }
    // The header is parsed from the start of body at each call, so the whole stream has to arrive
    // in one piece.
    std::string text(body, length);
    // 11 is the nine characters of the mark, the flag and at least one more.
    if (text.compare(0, 9, "BAPIMETA:") != 0 || text.size() < 11) {
        s->rcb->error(s->ctx, "not a metadata stream of this library");
        return 1;
    }
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return 1;
    bool offline = text[9] == '1';
    uint64_t size = strtoull(text.c_str() + 10, nullptr, 10);
    std::string meta = text.substr(nl + 1);
    if (!meta.empty() && fsetxattr(s->fd, "user.dmf.meta", meta.data(), meta.size(), 0) != 0) return 1;
    if (offline && fsetxattr(s->fd, "user.dmf.offline", "1", 1, 0) != 0) return 1;
    // Setting the full size now means that a hole at the end needs no write to give the file its
    // length.
    if (ftruncate(s->fd, (off_t)size) != 0) return 1;
    return 15;
}

int BapiRstFileSeek(void *h, uint64_t offset, int)
{
    session *s = (session *)h;
    return s->fd < 0 || lseek(s->fd, (off_t)offset, SEEK_CUR) < 0 ? 1 : 0;
}

int BapiRstFileWriteData(void *h, const char *data, size_t length, size_t *written)
{
    session *s = (session *)h;
    // A short write is a success too; the caller goes on from *written.
    ssize_t n = s->fd >= 0 ? write(s->fd, data, length) : -1;
    if (n < 0) {
        s->last = strerror(errno);
        return 1;
    }
    *written = (size_t)n;
    return 0;
}

int BapiRstResetStream(void *h)
{
    session *s = (session *)h;
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    // With no file open and no name, the next metadata stream opens its file anew.
    s->name.clear();
    return 0;
}
}
