// Block names, account paths, block links and the account block header.
#include "quillet/protocol/blkname.h"

#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

// Builds and checks the fixed-size images of the account tree: 64-byte names, '/'-joined paths,
// links and the block header. Names are filled through settext or setbin, which zero the unused
// bytes so that compare can work on all 64. Paths go through appendpath, which gives them the one
// spelling that the splitting functions and pathhash count on. A header is either laid out by init
// and then named with setname, or copied in by setraw, which keeps it only if isvalid accepts it.
bool bnsec_setname(char (&field)[32], const char *text)
{
    memset(field, 0, sizeof field);
    if (text == nullptr || strlen(text) > 31) {
        debug::error("BN_SEC_T::set  Invalid parameters");
        return false;
    }
    memcpy(field, text, strlen(text));
    return true;
}

// ---------------------------------------------------------------- blkname

void blkname::clear()
{
    memset(bytes, 0, size);
}

void blkname::setmax()
{
    memset(bytes, 0xFF, size);
}

bool blkname::settext(const char *t)
{
    clear();
    if (t == nullptr) return false;
    // A text of 63 bytes fits whole. A longer one is cut to its first 63 and still stored,
    // although the result is false, so byte 63 keeps the zero from clear.
    size_t n = strnlen(t, size);
    memcpy(bytes, t, n > size - 1 ? size - 1 : n);
    return n <= size - 1;
}

bool blkname::setbin(const void *b, size_t len)
{
    // Clearing comes before the check, so a refused call leaves no old name behind; b must not
    // point into this name.
    clear();
    if (b == nullptr || len > size) {
        debug::error("blkname::setbin  Invalid parameters");
        return false;
    }
    memcpy(bytes, b, len);
    return true;
}

bool blkname::setnumber(uint64_t n)
{
    char buf[80];
    // Blanks pad the number on the left to 63 characters, so byte order in compare equals numeric
    // order. 255 becomes 59 blanks and 0xff; 4096 becomes 57 blanks and 0x1000 and sorts after it,
    // since '0' is greater than a blank.
    snprintf(buf, sizeof buf, "%#63" PRIx64, n);
    return settext(buf);
}

void blkname::next()
{
    // A name that does not start with a hex number reads as 0 and so becomes 1. The largest 64-bit
    // value wraps to 0.
    setnumber(tonumber() + 1);
}

void blkname::previous()
{
    setnumber(tonumber() - 1);
}

void blkname::increment()
{
    // A byte that wraps to 0 carries into the one before it: 01 FF becomes 02 00. If bytes 0-62
    // are all FF they all become 0.
    for (int i = 62; i >= 0; i--)
        if (++bytes[i] != 0) break;
}

void blkname::decrement()
{
    // The test sees the value before the subtraction, so a byte that was 0 becomes FF and borrows
    // from the one before it: 02 00 becomes 01 FF.
    for (int i = 62; i >= 0; i--)
        if (bytes[i]-- != 0) break;
}

size_t blkname::length() const
{
    return strnlen(text(), size);
}

uint64_t blkname::tonumber() const
{
    char buf[size + 1];
    // A binary name may fill all 64 bytes, so strtoull gets a terminated copy. It skips the
    // padding blanks and accepts the 0x prefix that setnumber writes.
    memcpy(buf, bytes, size);
    buf[size] = 0;
    return strtoull(buf, nullptr, 16);
}

bool blkname::contains(unsigned char c) const
{
    return memchr(bytes, c, size) != nullptr;
}

bool blkname::isempty() const
{
    return *this == empty();
}

bool blkname::isvalid() const
{
    // Tested over all 64 bytes, even behind a terminating zero, because isvalidname below lets '/'
    // pass as the path separator.
    if (contains('/')) return false;
    return acctpath::isvalidname(acctpath::frompath(ustring(text(), (int)length())));
}

ustring blkname::shortimage() const
{
    ustring out;
    // Only bytes 33 to 125 are shown as characters. The name "ab" gives "ab ( 61 62 00 00 00 00 00
    // 00)".
    for (int i = 0; i < 8; i++)
        if (bytes[i] > 32 && bytes[i] < 126) out += ustring((char)bytes[i], 1);
    out += " (";
    for (int i = 0; i < 8; i++)
        out += ustring::sprintf(" %02x", bytes[i]);
    out += ")";
    return out;
}

const blkname &blkname::empty()
{
    static const blkname e;
    return e;
}

const blkname &blkname::maximum()
{
    static const blkname m = [] {
        blkname b;
        b.setmax();
        return b;
    }();
    return m;
}

int blkname::compare(const blkname &a, const blkname &b)
{
    // Bytes compare as unsigned, and those behind a terminating zero count too, so equal texts are
    // equal names only while the rest is zero.
    return memcmp(a.bytes, b.bytes, size);
}

// The tag and byte count given to getspace are given again to freespace; the array forms do the
// same under a tag of their own.
void *blkname::operator new(size_t n)
{
    return memman::getspace(n, "blkname");
}
void blkname::operator delete(void *p, size_t n)
{
    memman::freespace(p, n, "blkname");
}
void *blkname::operator new[](size_t n)
{
    return memman::getspace(n, "blkname[]");
}
void blkname::operator delete[](void *p, size_t n)
{
    memman::freespace(p, n, "blkname[]");
}

// ---------------------------------------------------------------- account paths

namespace acctpath
{

void setempty(ustring &path)
{
    path = ustring();
}

void appendpath(ustring &path, const char *text)
{
    if (text == nullptr || *text == 0) return;
    // Both text and path are copied before path is assigned, so text may point into path itself.
    std::string copy(text);
    for (char &c : copy)
        if (c == ':' || c == '\\') c = '/';
    std::string p(path.c_str(), path.length());
    // An empty path plus "a:b\" becomes "/a/b", and "/a" plus "/b" becomes "/a/b". Doubled
    // separators inside the text stay as they are.
    if (copy[0] != '/') p += '/';
    p += copy;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    path = ustring(p);
}

void setpath(ustring &path, const char *text)
{
    if (text == nullptr) return;
    // The path is emptied before text is read, so text must not point into it.
    setempty(path);
    appendpath(path, text);
}

ustring frompath(const char *text)
{
    ustring p;
    appendpath(p, text);
    return p;
}

ustring frompath(const ustring &text)
{
    return frompath(text.c_str());
}

int countseparators(const ustring &path)
{
    // Each name has its own leading '/', so the count is the depth: 2 for "/a/b", 0 for the top of
    // the tree.
    int n = 0;
    for (const char *p = path.c_str(); *p; p++)
        n += *p == '/';
    return n;
}

blkname pathcomponent(const ustring &path, int n)
{
    blkname b;
    if (path.empty() || n < 1) return b;
    const char *p = path.c_str();
    // Stops at the n-th '/'. In "/a/b/c" with n = 2 that is the one before b, and the name runs to
    // the next '/' or the end. If n exceeds the depth, p ends on the terminating zero and the
    // empty name is returned.
    for (int seen = 0; *p; p++)
        if (*p == '/' && ++seen == n) break;
    if (*p != '/') return b;
    p++;
    const char *end = strchr(p, '/');
    std::string name(p, end ? (size_t)(end - p) : strlen(p));
    b.settext(name.c_str());
    return b;
}

blkname leafname(const ustring &path)
{
    blkname b;
    const char *slash = strrchr(path.c_str(), '/');
    if (slash != nullptr) b.settext(slash + 1);
    return b;
}

ustring parentpath(const ustring &path)
{
    const char *p = path.c_str();
    const char *slash = strrchr(p, '/');
    // The parent of a top-level path such as "/a" is the top of the tree, hence empty.
    if (slash == nullptr || slash == p) return ustring();
    return frompath(std::string(p, (size_t)(slash - p)).c_str());
}

ustring pathprefix(const ustring &path, int n)
{
    int d = countseparators(path);
    if (path.empty() || n > d || n <= 0) return ustring();
    if (n == d) return path;
    const char *p = path.c_str();
    const char *q = p;
    // Looks for the separator after the n-th name: "/a/b/c" with n = 2 stops at the third '/' and
    // yields "/a/b". The case n == d has returned above because no such separator exists.
    for (int seen = 0; *q; q++)
        if (*q == '/' && ++seen == n + 1) break;
    return frompath(std::string(p, (size_t)(q - p)).c_str());
}

bool isvalidname(const ustring &path)
{
    bool high = false;
    for (const char *p = path.c_str(); *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c >= 0x80) {
            high = true;
            continue;
        }
        // Blanks are refused, so the padded names from setnumber are not valid path names. An
        // empty path passes.
        if (c <= 0x2C || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == 0x60 || c >= 0x7B)
            return false;
    }
    // High bytes are judged once over the whole text, since one byte alone cannot show whether its
    // UTF-8 sequence is complete.
    return !high || utf8classify(path.c_str(), path.length()) == utf8multi;
}

hashcode pathhash(const ustring &path)
{
    // The hash depends on the exact spelling, so "a:b" must first go through frompath to hash like
    // "/a/b".
    return lowhash_digest(path.c_str(), (uint32_t)path.length());
}

} // namespace acctpath

// ---------------------------------------------------------------- links and header

ustring BN_LINK_T::image() const
{
    ustring u = useridentitytext(user);
    hashcode cred(credentials);
    if (!cred.isnull()) u += ustring::sprintf(",  credentials: %s", cred.hexdigest().c_str());
    return ustring::sprintf("location: %s,  %s", hashcode(location).hexdigest().c_str(), u.c_str());
}

void blkhdr::clear()
{
    // The image is wire bytes: all zero, whatever its members' constructors say.
    memset((void *)&h, 0, sizeof h);
}

namespace
{
uint64_t nowticks()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Counts in units of 100 nanoseconds from a fixed offset: 1.5 seconds adds 15,000,000.
    return (uint64_t)tv.tv_sec * 10000000ULL + (uint64_t)tv.tv_usec * 10 + 116444736000000000ULL;
}
} // namespace

int32_t blkhdr::init(uint32_t ul, uint32_t nl, uint32_t rhl, uint32_t user, uint32_t stat, uint32_t text,
                     uint32_t name, uint32_t hash)
{
    clear();
    h.sob = SOB;
    h.version = VERSION;
    h.hdrSize = HDRSIZE;
    h.type = 0;
    h.flags = 1;
    h.totalSize = BLOCKSIZE;
    h.createTime = nowticks();
    newuniqueid();
    uint32_t at = HDRSIZE;
    // Lists are packed one after another behind the header. An optional list of size 0 keeps
    // offset 0, while one marked always gets an offset even when empty.
    auto place = [&at](uint32_t size, bool always, uint32_t &off, uint32_t &sz) {
        if (!always && size == 0) return;
        off = at;
        sz = size;
        at += size;
    };
    place(ul, true, h.ulBlkListOffset, h.ulBlkListSize);
    place(nl, false, h.nlBlkListOffset, h.nlBlkListSize);
    place(rhl, false, h.rhlBlkListOffset, h.rhlBlkListSize);
    place(user, true, h.userListOffset, h.userListSize);
    // Text lies before stat in the block, although the parameters come in the other order. With ul
    // = 100, user = 50, stat = 20 and the rest 0, ul starts at 708, user at 808, text and stat
    // both at 858, and the spare area at 878.
    place(text, true, h.textListOffset, h.textListSize);
    place(stat, true, h.statListOffset, h.statListSize);
    place(name, false, h.nameListOffset, h.nameListSize);
    place(hash, false, h.hashListOffset, h.hashListSize);
    h.SpareOffset = HDRSIZE + ul + nl + rhl + user + stat + text + name + hash;
    // Lists that do not fit make this unsigned difference wrap, which the signed return value
    // shows as negative: a total of 61,450 gives -10.
    h.SpareSize = h.totalSize - h.SpareOffset;
    return (int32_t)h.SpareSize;
}

void blkhdr::setname(const blkname &name, const BN_LINK_T &parent)
{
    h.name = name;
    // The name has its own time stamp, so renaming leaves createTime alone.
    h.blknameStamp = nowticks();
    h.parent = parent;
}

void blkhdr::newuniqueid()
{
    ustring t = ustring::sprintf("unique id %lx %x", (unsigned long)time(nullptr), (unsigned)rand());
    hashcode d = lowhash_digest(t.c_str(), (uint32_t)t.length());
    memcpy(h.uniqueid, d.bytes, 20);
}

bool blkhdr::setraw(const void *bytes)
{
    if (bytes == nullptr) {
        clear();
        return false;
    }
    // isvalid works on the member image, so the bytes are copied first and wiped again on failure;
    // bytes must point to 708 readable bytes.
    memcpy(&h, bytes, sizeof h);
    if (isvalid()) return true;
    clear();
    return false;
}

bool blkhdr::getraw(void *buffer) const
{
    if (buffer == nullptr) return false;
    memcpy(buffer, &h, sizeof h);
    return true;
}

namespace
{
// offset + size within the block, without 32-bit wrap-around.
bool fits(uint32_t off, uint32_t size)
{
    // The first test keeps the subtraction from going below zero. Offset 61,000 takes a size of
    // 440 but not 441.
    return off <= blkhdr::BLOCKSIZE && size <= blkhdr::BLOCKSIZE - off;
}
} // namespace

bool blkhdr::isvalid() const
{
    if (h.sob != SOB || h.version > VERSION) return false;
    if (h.hdrSize == 0 || h.hdrSize > BLOCKSIZE) return false;
    if (h.totalSize == 0 || h.totalSize > BLOCKSIZE) return false;
    if (h.id.hash.isnull() || h.id.branchtype > ParentId::ACCESSSPLIT) return false;
    if (h.createTime == 0) return false;
    // These three lists are mandatory, so an init with a zero ul, user or stat size gives a header
    // that fails here. The other lists may stay at 0/0, which fits accepts.
    if (h.ulBlkListOffset == 0 || h.ulBlkListSize == 0 || h.userListOffset == 0 || h.userListSize == 0 ||
        h.statListOffset == 0 || h.statListSize == 0)
        return false;
    for (int kind = 1; kind <= 8; kind++)
        if (!fits(listoffset(kind), listsize(kind))) return false;
    return true;
}

uint32_t blkhdr::listoffset(int kind) const
{
    // These numbers must agree with listsize and with the 1-8 loop in isvalid; a new kind needs
    // all three changed.
    switch (kind) {
    case 1:
        return h.nameListOffset;
    case 2:
        return h.hashListOffset;
    case 3:
        return h.userListOffset;
    case 4:
        return h.statListOffset;
    case 5:
        return h.textListOffset;
    case 6:
        return h.ulBlkListOffset;
    case 7:
        return h.nlBlkListOffset;
    case 8:
        return h.rhlBlkListOffset;
    default:
        return 0;
    }
}

uint32_t blkhdr::listsize(int kind) const
{
    switch (kind) {
    case 1:
        return h.nameListSize;
    case 2:
        return h.hashListSize;
    case 3:
        return h.userListSize;
    case 4:
        return h.statListSize;
    case 5:
        return h.textListSize;
    case 6:
        return h.ulBlkListSize;
    case 7:
        return h.nlBlkListSize;
    case 8:
        return h.rhlBlkListSize;
    // Kind 9 is the header itself; listoffset answers 0 for it, which is where the header starts.
    case 9:
        return HDRSIZE;
    default:
        return 0;
    }
}

void blkhdr::print() const
{
    lines(nullptr);
}

void blkhdr::print(FILE *out) const
{
    lines(out);
}

void blkhdr::lines(FILE *out) const
{
    auto line = [out](const ustring &t) {
        if (out != nullptr)
            fprintf(out, "%s\n", t.c_str());
        else
            debug::print("%s", t.c_str());
    };
    auto stamp = [](uint64_t t) {
        return t == 0 ? ustring("NullValue") : datetime::from_ticks(t).to_string(true);
    };
    line("Block Header:");
    line(ustring::sprintf("  sob:                %#x", h.sob));
    line(ustring::sprintf("  version:            %#x", h.version));
    line(ustring::sprintf("  hdrSize:            %#x\t(%d)", h.hdrSize, (int)h.hdrSize));
    line(ustring::sprintf("  totalSize:          %#x\t(%d)", h.totalSize, (int)h.totalSize));
    line(ustring::sprintf("  type:               %#x", h.type));
    line(ustring::sprintf("  flags:              %#x", h.flags));
    ParentId id = h.id;
    line(ustring::sprintf("  id:                 %s", id.text().c_str()));
    line(ustring::sprintf(out ? "  blkidHash hash:     %s" : "  blkidHash:          %s",
                          hashcode(h.blkidHash).hexdigest().c_str()));
    char name[65];
    // A binary name can fill all 64 bytes, so the copy has one more for the terminating zero.
    memcpy(name, h.name.bytes, 64);
    name[64] = 0;
    line(ustring::sprintf("  blkname:            %s", name));
    line(ustring::sprintf("  blknameStamp:       %s", stamp(h.blknameStamp).c_str()));
    line(ustring::sprintf("  unique id:          %s", hashcode(h.uniqueid).hexdigest().c_str()));
    BN_LINK_T parent = h.parent, treetop = h.treetop;
    line(ustring::sprintf("  parent:             %s", parent.image().c_str()));
    line(ustring::sprintf("  treetop:            %s", treetop.image().c_str()));
    line(ustring::sprintf("  createTime:         %#" PRIx64, (uint64_t)h.createTime));
    line(ustring::sprintf("  childCntr:          %" PRIu64, (uint64_t)h.childCntr));
    // Each name here is a whole format string that takes the offset and then the size.
    struct pair {
        const char *name;
        uint32_t off, size;
    } pairs[] = {{"  ulBlkListOffset:    %d\t\tulBlkListSize:\t%d", h.ulBlkListOffset, h.ulBlkListSize},
                 {"  nlBlkListOffset:    %d\t\tnlBlkListSize:\t%d", h.nlBlkListOffset, h.nlBlkListSize},
                 {"  rhlBlkListOffset:   %d\t\trhlBlkListSize:\t%d", h.rhlBlkListOffset, h.rhlBlkListSize},
                 {"  userListOffset:     %d\t\tuserListSize:\t%d", h.userListOffset, h.userListSize},
                 {"  textListOffset:     %d\t\ttextListSize:\t%d", h.textListOffset, h.textListSize},
                 {"  statListOffset:     %d\t\tstatListSize:\t%d", h.statListOffset, h.statListSize},
                 {"  nameListOffset:     %d\t\tnameListSize:\t%d", h.nameListOffset, h.nameListSize},
                 {"  hashListOffset:     %d\t\thashListSize:\t%d", h.hashListOffset, h.hashListSize}};
    for (const pair &p : pairs)
        line(ustring::sprintf(p.name, (int)p.off, (int)p.size));
    for (int i = 0; i < 4; i++)
        line(ustring::sprintf("  ReservedOffset[%d]: %d\t\tReservedSize:\t%d", i, (int)h.ReservedOffset[i][0],
                              (int)h.ReservedOffset[i][1]));
    line(ustring::sprintf("  SpareOffset:        %u\t\tSpareSize:\t%u", h.SpareOffset, h.SpareSize));
}

void *blkhdr::operator new(size_t n)
{
    return memman::getspace(n, "blkhdr");
}
void blkhdr::operator delete(void *p, size_t n)
{
    memman::freespace(p, n, "blkhdr");
}
void *blkhdr::operator new[](size_t n)
{
    return memman::getspace(n, "blkhdr[]");
}
void blkhdr::operator delete[](void *p, size_t n)
{
    memman::freespace(p, n, "blkhdr[]");
}
