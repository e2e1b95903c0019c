/*
 * Decodes directory objects of dump-format backups piece by piece, converts between inode numbers
 * and object paths, and reads and writes two maps indexed by inode. append_chunk collects bytes in
 * data until check_header accepts a header and the whole record has arrived; parse_directs then
 * hands the entries to process_entry of the subclass, and finished works through what remains.
 * They share direct_bytes and byteorder, so parse_directs relies on an earlier check_header that
 * succeeded for the same record. A bad header ends the run through RunStage, while one not yet
 * complete just gives false.
 */
#include "quillet/container/dumpformat.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <atomic>
#include <string.h>

namespace dumpformat
{

// When neither magic matches, order stays flipped on return, and the word printed is the one from
// the second read.
bool checkmagic(const unsigned char *magic, dumporder &order)
{
    int32_t word = (int32_t)get32_dumporder(magic, order);
    if (word == MAGIC_NEW) return true;
    if (word == MAGIC_OLD) {
        uapp::outputprint(2, "<5753>Using OFS MAGIC???");
        return true;
    }
    order.native = false;
    word = (int32_t)get32_dumporder(magic, order);
    if (word == MAGIC_NEW) {
        uapp::outputprint(3, "<5765>Swapping bytes");
        return true;
    }
    if (word == MAGIC_OLD) {
        uapp::outputprint(2, "<5755>Swapping bytes - Using OFS MAGIC???");
        return true;
    }
    uapp::outputprint(0, "<5756>Bad magic number (%d) in dump stream.", word);
    return false;
}

// The inode's 8 hex digits are split 2, 3 and 3: inode 0x12345678 of KIND_FILE becomes
// "file/12/345/678". The two fixed names need the matching kind as well, so inode 2 of KIND_FILE
// is "file/00/000/002".
upath inode_to_objectpath(uint32_t inode, int kind, bool aclsection)
{
    if (inode == 2 && kind == KIND_DIRECTORY) return upath(ustring("directory/2"));
    if (inode == 3 && kind == KIND_ACL) return upath(ustring("acl3/3"));
    const char *word = "";
    switch (kind) {
    case KIND_DIRECTORY:
        word = "directory";
        break;
    case KIND_FILE:
        word = "file";
        break;
    case KIND_ACL:
        word = aclsection ? "acl" : "acl3";
        break;
    default:
        break;
    }
    return upath(ustring::sprintf("%s/%02x/%03x/%03x", word, (inode >> 24) & 0xff, (inode >> 12) & 0xfff,
                                  inode & 0xfff));
}

// kind is set before the number is read, so it can name a kind although the result is 0 because
// the rest is not hexadecimal.
uint32_t objectpath_to_inode(const upath &path, int &kind)
{
    kind = KIND_NONE;
    if (path.numelems() < 1) return 0;
    ustring first = path.elem(0);
    if (first.equalnocase(ustring("directory")))
        kind = KIND_DIRECTORY;
    else if (first.equalnocase(ustring("file")))
        kind = KIND_FILE;
    else if (first.equalnocase(ustring("acl")) || first.equalnocase(ustring("acl3")))
        kind = KIND_ACL;
    std::string joined;
    for (int i = 1; i < path.numelems(); i++)
        joined += path.elem(i).c_str();
    // A shortened path is filled with zeros on the right, which gives the lowest inode below it:
    // "file/12" becomes 0x12000000. The fixed names 2 and 3 must escape this, or "directory/2"
    // would turn into 0x20000000.
    if (joined != "2" && joined != "3") joined = (joined + "00000000").substr(0, 8);
    ustring text(joined.c_str());
    if (!text.ishex()) return 0;
    return (uint32_t)strtoul(joined.c_str(), nullptr, 16);
}

} // namespace dumpformat

using namespace dumpformat;

dumpformat_directory::dumpformat_directory()
{
    newdata();
}

dumpformat_directory::~dumpformat_directory() = default;

// Drops all bytes held, so anything still needed must be copied out first, as append_chunk does
// with its leftovers.
void dumpformat_directory::newdata()
{
    data = fileref();
    data.create_filecat(10);
}

bool dumpformat_directory::check_header(uint32_t offset)
{
    debug::print("%s data:%llu", KP_FUNC, (unsigned long long)data.size64());
    uint64_t size = data.size64();
    // Too few bytes for a header is no error here: append_chunk tries again with the next piece.
    // Testing offset > size first keeps the unsigned subtraction from wrapping.
    if (size == 0 || offset > size || size - offset < RECORD) return false;
    unsigned char header[RECORD];
    data.get()->getslice(offset, RECORD, header);
    if (!checkmagic(header + c_magic, byteorder)) {
        int32_t word = (int32_t)get32_dumporder(header + c_magic, byteorder);
        uapp::outputprint(0, "<5757>Cannot decode stream, magic number invalid %d", word);
        RunStage::current().startTermination(EXIT_DUMPSTREAM, "invalid magic number in stream", true);
        return false;
    }
    headertype = (int32_t)get32_dumporder(header + c_type, byteorder);
    if (headertype == TS_INODE || headertype == TS_ADDR) {
        int32_t count = (int32_t)get32_dumporder(header + c_count, byteorder);
        // A count that makes the record size overflow is damage, not a record.
        if (count < 0 || count > INT32_MAX / (int32_t)RECORD - 1) {
            uapp::outputprint(0, "<8509>Unknown header type for directory %d", headertype);
            RunStage::current().startTermination(EXIT_DUMPSTREAM, "unknown header type", true);
            return false;
        }
        // The extra 1 is the header itself, so a count of 3 gives 4096 bytes. The largest count
        // let through, 2097150, gives 2147482624, which still fits int32_t.
        direct_bytes = (count + 1) * (int32_t)RECORD;
        debug::print("%s found %d count:(%d * 1024)+1024 = %d size for directory", KP_FUNC, headertype, count,
                     direct_bytes);
        return true;
    }
    uapp::outputprint(0, "<8509>Unknown header type for directory %d", headertype);
    RunStage::current().startTermination(EXIT_DUMPSTREAM, "unknown header type", true);
    return false;
}

bool dumpformat_directory::parse_directs(bool &keepgoing, uint32_t offset)
{
    debug::print("%s data:%llu direct_bytes:%d", KP_FUNC, (unsigned long long)data.size64(), direct_bytes);
    uint64_t size = data.size64();
    if (offset > size || size - offset < (uint64_t)direct_bytes) return false;
    // The walk below uses plain pointers and changes entries in place, so the bytes must lie in
    // memory in one piece.
    data.ensure_inmemory();
    unsigned char *base = data.data();
    if (base == nullptr) return false;
    unsigned char *rec = base + offset;
    uint32_t end = (uint32_t)direct_bytes;
    uint32_t pos = RECORD;
    int32_t total = RECORD;
    // Each entry needs its 8 fixed bytes inside the record; its name is cut at the record end.
    while (pos + 8 <= end) {
        unsigned char *e = rec + pos;
        // The name length may stand in either byte 6 or byte 7. It is moved to byte 7 and byte 6
        // is cleared, so walking the same record again reads the same length.
        if (e[7] == 0 && e[6] != 0) e[7] = e[6];
        e[6] = 0;
        uint32_t d_ino = get32_dumporder(e, byteorder);
        uint16_t d_reclen = get16_dumporder(e + 4, byteorder);
        uint32_t d_namlen = e[7];
        // A zero record length would leave pos where it is and loop forever, so it counts as the
        // end of the entries.
        if (d_reclen == 0) {
            debug::print("%s zero reclen ", KP_FUNC);
            return true;
        }
        // The loop condition guarantees pos + 8 <= end, so this cannot wrap. With a 2048-byte
        // record the first entry, at 1024, has at most 1016 bytes for its name.
        uint32_t avail = end - pos - 8;
        uint32_t take = d_namlen < avail ? d_namlen : avail;
        size_t n = strnlen((const char *)e + 8, take);
        ustring name((const char *)e + 8, (uint32_t)n);
        total += d_reclen;
        if (debugslot(2) & 4096)
            debug::print("%s data:%llu direct_bytes:%d totalsize:%d entry len:%d "
                         "ino_num:%u name:%s",
                         KP_FUNC, (unsigned long long)size, direct_bytes, total, d_reclen, d_ino,
                         name.c_str());
        if (n != d_namlen)
            debug::print("name.bytelength():%u != entry.d_namlen:%u '%s'", (unsigned)n, d_namlen,
                         name.c_str());
        if (!process_entry(d_ino, name, keepgoing)) {
            debug::print("%s error in process_entry", KP_FUNC);
            return false;
        }
        if (!keepgoing) {
            debug::print("%s keepgoing = false", KP_FUNC);
            return true;
        }
        pos += d_reclen;
    }
    return true;
}

bool dumpformat_directory::append_chunk(const fileref &chunk, bool &keepgoing)
{
    data.append_fileref(chunk);
    if (!haveheader) haveheader = check_header(0);
    if (debugslot(2) & 2048)
        debug::print("%s 2 curr_chunk:%llu data:%llu haveheader:%d", KP_FUNC,
                     (unsigned long long)chunk.size64(), (unsigned long long)data.size64(), (int)haveheader);
    // Not enough bytes yet is a success: the caller goes on with the next piece, and an accepted
    // header is not checked again.
    if (!haveheader || data.size64() < (uint64_t)direct_bytes) return true;
    if (!parse_directs(keepgoing, 0)) {
        debug::print("%s return false", KP_FUNC);
        return false;
    }
    if (!keepgoing) {
        newdata();
        return true;
    }
    uint64_t size = data.size64();
    // With direct_bytes 2048 and 3000 bytes held, 952 bytes belong to the next record. They are
    // copied to rest before newdata drops the buffer, then become the start of the new one.
    uint32_t left = (uint32_t)(size - (uint64_t)direct_bytes);
    fileref rest;
    if (left > 0) {
        debug::print("%s saving leftovers %u", KP_FUNC, left);
        rest.create_filemem(left);
        data.get()->getslice((uint32_t)direct_bytes, left, rest.data());
    }
    newdata();
    if (left > 0) data.append_fileref(rest);
    // The leftovers start with a header that has not been checked. Even if they hold a whole
    // record, it waits for the next append_chunk or for finished.
    haveheader = false;
    return true;
}

// Gives true when nothing is held or when process_entry stops the walk; running out of records
// without a stop gives false.
bool dumpformat_directory::finished()
{
    debug::print("%s data:%llu", KP_FUNC, (unsigned long long)data.size64());
    if (data.size64() == 0) return true;
    if (!haveheader) {
        haveheader = check_header(0);
        if (!haveheader) return false;
    }
    if (data.size64() < (uint64_t)direct_bytes) return false;
    uint64_t offset = 0;
    bool keepgoing = false;
    bool first = true;
    while (haveheader) {
        if (first) keepgoing = true;
        first = false;
        (void)parse_directs(keepgoing, (uint32_t)offset);
        if (!keepgoing) return haveheader;
        offset += (uint64_t)direct_bytes;
        // check_header takes a 32-bit offset, so a larger one must end the loop instead of being
        // cut to a wrong position.
        haveheader = offset <= UINT32_MAX && check_header((uint32_t)offset);
    }
    return false;
}

bool search_dir::process_entry(uint32_t ino, const ustring &name, bool &keepgoing)
{
    keepgoing = true;
    if (name == sought) {
        inode = ino;
        keepgoing = false;
    }
    return true;
}

namespace
{
std::atomic<int> rangecount{0};

// Counts an out-of-range test; the fifth one says that no more are logged.
void outofrange_note()
{
    // Threads may pass this test together and push the count above 5, but each increment returns a
    // different number, so the final message is printed once.
    int n = rangecount.load();
    if (n >= 5) return;
    n = ++rangecount;
    if (n == 5)
        uapp::outputprint(3,
                          "Maximum number of \"assert (iindex < size())\" errors reached.  No more will be "
                          "written to the log file");
}
} // namespace

int inodemap::outofrange()
{
    return rangecount.load();
}

bool inodemap::isset(uint32_t inode) const
{
    if (inode == 0 || (uint64_t)(inode - 1) / 8 >= bits.size64()) {
        outofrange_note();
        return false;
    }
    // Inode 20 becomes index 19, which is bit 3 of byte 2.
    uint32_t i = inode - 1;
    return (bits.dataptr(i / 8)[0] >> (i % 8)) & 1;
}

void inodemap::set(uint32_t inode, bool on)
{
    if (inode == 0 || (uint64_t)(inode - 1) / 8 >= bits.size64()) return;
    uint32_t i = inode - 1;
    unsigned char *p = const_cast<fileref &>(bits).dataptr(i / 8);
    // The shared empty buffer must not be written, since the change would show up wherever else it
    // is used.
    if (p == filebase::emptybuffer()) return;
    if (on)
        *p |= (unsigned char)(1u << (i % 8));
    else
        *p &= (unsigned char)~(1u << (i % 8));
}

uint32_t inodemap::count() const
{
    uint32_t n = 0;
    uint32_t size = bits.size();
    for (uint32_t b = 0; b < size; b++)
        n += (uint32_t)__builtin_popcount(bits.dataptr(b)[0]);
    return n;
}

void inodemap::print() const
{
    uint32_t n = 0;
    uint32_t size = bits.size();
    for (uint32_t b = 0; b < size; b++) {
        unsigned char v = bits.dataptr(b)[0];
        // Reverses the index used by isset: byte 2, bit 3 prints as inode 20.
        for (int k = 0; k < 8; k++)
            if ((v >> k) & 1) debug::print("%s:  count=%u\tinode=%u", KP_FUNC, ++n, b * 8 + (uint32_t)k + 1);
    }
    debug::print("%s:  Total inodes set = %u", KP_FUNC, n);
}

// Eight inodes share a byte pair, low bits in the first byte and high bits in the second. Inode 20
// has index 19, so its kind is bit 3 of bytes 4 and 5.
int inodetypemap::kind(uint32_t inode) const
{
    if (inode == 0) return KIND_NONE;
    uint32_t i = inode - 1;
    uint64_t k = i / 8;
    if (2 * k + 1 >= bits.size64()) return KIND_NONE;
    uint32_t b = i % 8;
    int low = (bits.dataptr((uint32_t)(2 * k))[0] >> b) & 1;
    int high = (bits.dataptr((uint32_t)(2 * k + 1))[0] >> b) & 1;
    return low | (high << 1);
}

void inodetypemap::setkind(uint32_t inode, int kind)
{
    if (inode == 0) return;
    uint32_t i = inode - 1;
    uint64_t k = i / 8;
    // The second byte of the pair is tested, so an odd last byte is not used and a kind is never
    // half written.
    if (2 * k + 1 >= bits.size64()) return;
    fileref &b = const_cast<fileref &>(bits);
    unsigned char *lo = b.dataptr((uint32_t)(2 * k));
    unsigned char *hi = b.dataptr((uint32_t)(2 * k + 1));
    if (lo == filebase::emptybuffer() || hi == filebase::emptybuffer()) return;
    unsigned char m = (unsigned char)(1u << (i % 8));
    *lo = (unsigned char)((kind & 1) ? (*lo | m) : (*lo & ~m));
    *hi = (unsigned char)((kind & 2) ? (*hi | m) : (*hi & ~m));
}
