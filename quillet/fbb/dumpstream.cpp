/*
 * Reads a dump-format stream record by record, turns it into entries with paths, and builds
 * bitmaps, a directory map and a type map from the same bytes. Control runs from
 * next_modified_path to getentry, readdata and nextheader, and handleheader decides how a record
 * is delivered. These methods share the header buffer, recordsize, handed and headerpending:
 * readdata returns 0 at a pending header until getentry opens it. Deletions are found by comparing
 * the old kinds with the bitmaps, which therefore have to precede the entries. Apart from that,
 * crossplatform_ctl turns one file's block flags into copy and hole steps.
 */
#include "quillet/fbb/dumpstream.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/dumporder.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/hostinfo.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/dumpformat.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/fbb/context.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"

#include <algorithm>
#include <string.h>

namespace dumpstream
{

bool pipectrl::fillheader(fileref &, fileoffset &, fileoffset &, fileoffset &, const DIRELEM &,
                          const ustring &, int, const ustring &, fileoffset)
{
    return false;
}

// The slice has to be cut before the offset moves: it covers size bytes from the old curroff, and
// the next reservation starts right behind it.
bool pipectrl::reserve_more_data(const DIRELEM &, const ustring &, int, fileoffset size, fileref &slice)
{
    slice.create_fileslice6464(out, curroff, size);
    add_to_curroffset(size, "data");
    return true;
}

// Decodes the characters behind the marker as base 32 with the lowest digit first, so a name
// ending in _ntstreams_12 gives 1 + 2 * 32 = 65. The result 0 also stands for a missing marker, no
// digits, an unexpected character or a running sum whose sign bit is set.
int32_t ntstreams_owner(const ustring &name)
{
    static const char marker[] = "_ntstreams_";
    const char *s = strstr(name.c_str(), marker);
    if (s == nullptr) return 0;
    uint32_t sum = 0, weight = 1;
    for (const char *p = s + sizeof(marker) - 1; *p != 0; p++, weight *= 32) {
        char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'G')
            digit = (uint32_t)(c - 'A') + 10;
        else if (c == 'H')
            digit = 16;
        else if (c >= 'I' && c <= 'W')
            digit = (uint32_t)(c - 'I') + 17;
        else {
            uapp::outputprint(2,
                              "Found unexpected character '%c' in decoding ADS directory '%s'. Alternate "
                              "datastream info may not be restored properly.",
                              c, name.c_str());
            return 0;
        }
        sum += digit * weight;
        if ((int32_t)sum < 0) return 0;
    }
    return (int32_t)sum;
}

} // namespace dumpstream

crossplatform_ctl::crossplatform_ctl(const ustring &path) : m_path(path) {}

// Loads one header into the state that get_next_action works from. The checks come before the
// first member is changed, so a rejected header leaves the object as it was, although size may
// already hold the negative value that was refused.
bool crossplatform_ctl::parsefileheader(const fileref &header, int32_t inode, int64_t &size)
{
    if (header.size64() > 0 && header.data() == nullptr) {
        uapp::outputprint(1, "Parsing file header: Fileref must be contiguous");
        return false;
    }
    if (header.size64() < dumpformat::RECORD) {
        uapp::outputprint(1, "Parsing file header: Possibly truncated file record (size=%d, expected > %d)",
                          (int)header.size64(), (int)dumpformat::RECORD);
        return false;
    }
    const unsigned char *h = header.data();
    dumporder order;
    // The magic number also yields the byte order, which the field reads below depend on.
    if (!dumpformat::checkmagic(h + dumpformat::c_magic, order)) return false;
    int32_t ino = (int32_t)get32_dumporder(h + 20, order);
    if (ino != inode) {
        uapp::outputprint(1, "Parsing file header: Invalid inode number (is %d, expected %d)", ino, inode);
        return false;
    }
    size = (int64_t)read_be64(h + 40, order);
    if (size < 0) {
        // A size past 2^63 would turn every later position negative.
        uapp::outputprint(1, "Parsing file header: Invalid file size (%s)", int64_image(size).c_str());
        return false;
    }
    memcpy(m_addr, h + 164, sizeof(m_addr));
    // A header of another type continues a file begun earlier, so the size from its TS_INODE
    // header is kept. The end-of-file tests in get_next_action compare with that total.
    if ((int32_t)get32_dumporder(h + dumpformat::c_type, order) == dumpformat::TS_INODE)
        m_outfile_size = size;
    // Scanning restarts at entry 0 of the new flags, and m_backup_loc steps over the header record
    // to the first data block behind it.
    m_hdr_loc = 0;
    m_count = (int32_t)get32_dumporder(h + dumpformat::c_count, order);
    m_backup_loc += dumpformat::RECORD;
    if (debugslot(30) & 4096) {
        debug::print("%s: file='%s' block count = %d", KP_FUNC, m_path.c_str(), m_count);
        debug::print("%s: blocks are: ", KP_FUNC);
        // Packs eight flags into one printed number with the first entry in the highest bit, so
        // the flags 1 1 0 0 0 0 0 0 print as c0. Four lines of sixteen numbers cover 512 entries.
        for (int line = 0; line < 4; line++) {
            unsigned v[16];
            for (int i = 0; i < 16; i++) {
                const unsigned char *b = m_addr + line * 128 + i * 8;
                v[i] = 0;
                for (int j = 0; j < 8; j++)
                    v[i] = (v[i] << 1) | (b[j] ? 1u : 0u);
            }
            debug::print("    %s",
                         ustring::sprintf("%2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x",
                                          v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                                          v[11], v[12], v[13], v[14], v[15])
                             .c_str());
        }
    }
    return true;
}

// Merges neighbouring entries of the same kind into one step. The out arguments get the positions
// where the step starts, while the members move on past it. ACTION_HEADER asks for the header
// record at backuploc; it changes no state, so the same answer comes again until parsefileheader
// has taken in that header.
int crossplatform_ctl::get_next_action(int64_t &backuploc, int64_t &fileloc, int32_t &nbytes)
{
    bool trace = (debugslot(30) & 4096) != 0;
    int action;
    // Only the first c_count entries describe blocks of this record; the rest
    // of c_addr is left over from earlier headers.
    int32_t limit = m_count < 0 ? 0 : m_count > 512 ? 512 : m_count;
    if (m_hdr_loc >= limit) {
        if (m_outfile_loc == m_outfile_size) {
            action = ACTION_DONE;
            backuploc = m_backup_loc;
            fileloc = m_outfile_loc;
            nbytes = 0;
        } else {
            action = ACTION_HEADER;
            backuploc = m_backup_loc;
            fileloc = 0;
            nbytes = (int32_t)dumpformat::RECORD;
        }
    } else {
        unsigned char value = m_addr[m_hdr_loc] ? 1 : 0;
        int32_t run = 1;
        while (m_hdr_loc + run < limit && (m_addr[m_hdr_loc + run] ? 1 : 0) == value)
            run++;
        int64_t count = (int64_t)run * dumpformat::RECORD;
        action = value ? ACTION_COPY : ACTION_HOLE;
        backuploc = m_backup_loc;
        fileloc = m_outfile_loc;
        // A step that stops short of the file's end consists of whole records. One that reaches or
        // passes the end goes to the other branch, because the final block may hold less than a
        // full record of file data.
        if (m_outfile_loc + count < m_outfile_size) {
            nbytes = (int32_t)count;
            m_outfile_loc += count;
            // A hole is not in the stream: only present blocks move the record position.
            if (value) m_backup_loc += count;
            m_hdr_loc += run;
        } else {
            // Bytes of file data in the final block: a size of 2.5 records leaves half a record,
            // while an exact multiple means a full block, not zero. With three present blocks from
            // position 0, used is 0 + 2 + 0.5 records, which equals the size, so no mismatch is
            // reported.
            int64_t last = m_outfile_size % dumpformat::RECORD;
            if (last == 0) last = dumpformat::RECORD;
            int64_t used = m_outfile_loc + (int64_t)(run - 1) * dumpformat::RECORD + last;
            if (used < m_outfile_size)
                uapp::outputprint(1, "Error: mismatch size on file '%s' used=%ld expected=%ld",
                                  m_path.c_str(), (long)used, (long)m_outfile_size);
            if (trace)
                debug::print("%s: file='%s' remainder=%ld  blocks=%d  used=%ld", KP_FUNC, m_path.c_str(),
                             (long)(m_outfile_size - m_outfile_loc), run, (long)used);
            nbytes = (int32_t)(m_outfile_size - m_outfile_loc);
            m_backup_loc = m_backup_size;
            m_outfile_loc = m_outfile_size;
            // With nothing left to write, the step itself becomes ACTION_DONE. Otherwise the index
            // goes to 512, the highest possible limit, so the next call finds the entries used up
            // and the file position at its end, and returns ACTION_DONE then.
            if (nbytes == 0)
                action = ACTION_DONE;
            else
                m_hdr_loc = 512;
        }
    }
    if (trace) {
        debug::print("%s: AT END file='%s' RETURNING action=%d backup_loc=%ld "
                     "outfile_loc=%ld nbytes=%d",
                     KP_FUNC, m_path.c_str(), action, (long)backuploc, (long)fileloc, nbytes);
        dump();
    }
    return action;
}

void crossplatform_ctl::dump() const
{
    debug::print("%s: m_backup_size =%ld  m_backup_loc =%ld", KP_FUNC, (long)m_backup_size,
                 (long)m_backup_loc);
    debug::print("                                     : m_outfile_size=%ld  m_outfile_loc=%ld",
                 (long)m_outfile_size, (long)m_outfile_loc);
    debug::print("                                     : m_count=%d m_hdr_loc=%d", m_count, m_hdr_loc);
}

// ---- directory and ACL maps ----

namespace dumpstream
{
namespace
{
// One record of the map: inode, second, third, count, children.
fileref makerecord(int32_t inode, uint32_t second, uint32_t third, const std::vector<uint32_t> &children)
{
    // The words are in host byte order: 16 fixed bytes, then four bytes per child, so two children
    // make a record of 24 bytes. dirmap::read relies on these offsets.
    fileref r;
    r.create_filemem((uint32_t)(4 * (4 + children.size())));
    unsigned char *p = r.data();
    uint32_t words[4] = {(uint32_t)inode, second, third, (uint32_t)children.size()};
    memcpy(p, words, sizeof(words));
    if (!children.empty()) memcpy(p + 16, children.data(), 4 * children.size());
    return r;
}

// Goes through memcpy so that the word may lie at an unaligned address.
uint32_t hostword(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}
} // namespace

// Size and tag given here have to match those that operator delete hands back to memman, so the
// two operators change together.
void *dirmap::operator new(size_t size)
{
    return memman::getspace(size, "dirmap");
}

void dirmap::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirmap");
}

// Key 0 is not a directory but the version entry, whose second word holds the version, here 2. A
// map without directories therefore has a count of 1, which filecount takes into account.
dirmap::dirmap() : tassoc<scalar<int>, fileref>(4099, false)
{
    set(0, makerecord(0, 2, 0, {0, 0}));
}

void dirmap::store(int32_t inode, uint32_t second, uint32_t third, const std::vector<uint32_t> &children)
{
    set(inode, makerecord(inode, second, third, children));
}

// Unpacks a stored record after clearing the outputs. False means that the record is missing, is
// shorter than its 16 fixed bytes, or claims more children than it holds. The count is widened to
// 64 bits before the multiplication, because 0x40000000 * 4 would wrap to 0 in 32 bits and pass
// the test.
bool dirmap::read(int32_t inode, std::vector<uint32_t> &children, uint32_t &second, uint32_t &third) const
{
    children.clear();
    second = third = 0;
    fileref r;
    if (!lookup(inode, r) || r.size() < 16) return false;
    const unsigned char *p = r.data();
    second = hostword(p + 4);
    third = hostword(p + 8);
    uint32_t n = hostword(p + 12);
    if ((uint64_t)n * 4 > r.size() - 16) return false;
    children.resize(n);
    if (n > 0) memcpy(children.data(), p + 16, 4 * (size_t)n);
    return true;
}

// Drops the first two children, which stand for the inode itself and its parent, so {5, 2, 9, 11}
// becomes {9, 11}. The min turns a shorter list into an empty one instead of erasing past its end.
bool dirmap::readchildren(int32_t inode, std::vector<uint32_t> &children) const
{
    uint32_t second, third;
    if (!read(inode, children, second, third)) return false;
    children.erase(children.begin(), children.begin() + std::min<size_t>(2, children.size()));
    return true;
}

// A missing record starts as {inode, 0}, so that the first real child lands at index 2, where
// readchildren begins: adding 7 to a missing inode 5 stores {5, 0, 7}. The duplicate search covers
// the two leading slots as well.
void dirmap::addchild(int32_t inode, uint32_t child)
{
    std::vector<uint32_t> children;
    uint32_t second = 0, third = 0;
    if (!read(inode, children, second, third)) children = {(uint32_t)inode, 0};
    if (std::find(children.begin(), children.end(), child) != children.end()) return;
    children.push_back(child);
    store(inode, second, third, children);
}

// The inode's own number is refused as a child to remove, because slot 0 has to stay in front of
// the parent slot. A missing record or an unknown child changes nothing.
void dirmap::removechild(int32_t inode, uint32_t child)
{
    std::vector<uint32_t> children;
    uint32_t second = 0, third = 0;
    if (!read(inode, children, second, third) || child == (uint32_t)inode) return;
    auto at = std::find(children.begin(), children.end(), child);
    if (at == children.end()) return;
    if (children.size() - 1 < 4) {
        erase(inode);
        return;
    }
    children.erase(at);
    store(inode, second, third, children);
}

// When record 0 cannot be read this falls back to 2, the version the constructor writes. flatten
// takes its record width from the result.
uint32_t dirmap::version() const
{
    std::vector<uint32_t> children;
    uint32_t second = 0, third = 0;
    return read(0, children, second, third) ? second : 2;
}

// Replaces the contents with the records of a flat image. When it returns false after a bad
// record, the map keeps the records stored before that one.
bool dirmap::load(const fileref &flat)
{
    clear();
    fileref buf = flat;
    buf.ensure_inmemory();
    uint64_t size = buf.size64();
    const unsigned char *p = size > 0 ? buf.data() : nullptr;
    if (size > 0 && p == nullptr) return false;
    uint32_t ver = 2;
    for (uint64_t pos = 0; pos < size;) {
        // The version entry comes first and says whether records have a third word.
        bool first = pos == 0;
        // The first entry has 16 fixed bytes, since the version is not known before it is read.
        // Later ones have 16 above version 1 and 12 otherwise, so a record with two children takes
        // 24 or 20 bytes. In both layouts the child count is the last fixed word.
        uint64_t fixed = 12 + ((first || ver > 1) ? 4 : 0);
        if (size - pos < fixed) return false;
        uint32_t inode = hostword(p + pos), second = hostword(p + pos + 4), third = 0;
        if (first) ver = second;
        if (fixed == 16) third = hostword(p + pos + 8);
        uint32_t n = hostword(p + pos + fixed - 4);
        pos += fixed;
        // The comparison is with the bytes that remain; pos is at most size here, so the
        // subtraction cannot wrap. It has to come before the vector is sized from a count taken
        // out of the image.
        if ((uint64_t)n * 4 > size - pos) return false;
        std::vector<uint32_t> children(n);
        if (n > 0) memcpy(children.data(), p + pos, 4 * (size_t)n);
        pos += 4 * (uint64_t)n;
        store((int32_t)inode, second, third, children);
    }
    if (!contains(0)) set(0, makerecord(0, 2, 0, {0, 0}));
    return true;
}

// Writes the records in ascending inode order, which puts the version entry, key 0, ahead of the
// positive inodes. The order matters because load takes the version from whichever record comes
// first. Records that read refuses are left out.
fileref dirmap::flatten() const
{
    std::vector<scalar<int>> k = keys();
    std::vector<int> inodes(k.begin(), k.end());
    std::sort(inodes.begin(), inodes.end());
    bool third = version() > 1;
    debug::print("  %s: Entering loop. (Memory usage: %dMB, Number of inodes: %s)", KP_FUNC,
                 (int)processinfo().memory, ustring::fromdouble(0, (double)inodes.size()).c_str());
    fileref out;
    out.create_filelist(65536, true);
    // At least 1, so that the modulo below does not divide by zero for maps of fewer than ten
    // entries. With 45 entries tenth is 4, and a progress line appears after every fourth record
    // written.
    size_t tenth = std::max<size_t>(1, inodes.size() / 10);
    uint64_t total = 0;
    for (size_t i = 0; i < inodes.size(); i++) {
        std::vector<uint32_t> children;
        uint32_t second = 0, thirdword = 0;
        if (!read(inodes[i], children, second, thirdword)) continue;
        out.append_u32((uint32_t)inodes[i]);
        out.append_u32(second);
        if (third) out.append_u32(thirdword);
        out.append_u32((uint32_t)children.size());
        if (!children.empty()) out.append(children.data(), (uint32_t)(4 * children.size()));
        total += children.size();
        if ((i + 1) % tenth == 0)
            debug::print("    %s: Loop progress: Processed %s map entries (Memory usage: %dMB, "
                         "Total children: %s)",
                         KP_FUNC, ustring::fromdouble(0, (double)(i + 1)).c_str(), (int)processinfo().memory,
                         ustring::fromdouble(0, (double)total).c_str());
    }
    debug::print("  %s: Exited loop. Calling makecontiguous(). (Memory usage: %dMB)", KP_FUNC,
                 (int)processinfo().memory);
    out.ensure_inmemory();
    debug::print("  %s: Returning. (Memory usage: %dMB)", KP_FUNC, (int)processinfo().memory);
    return out;
}

void dirmap::print() const
{
    std::vector<scalar<int>> k = keys();
    std::vector<int> inodes(k.begin(), k.end());
    std::sort(inodes.begin(), inodes.end());
    debug::print("%s: Begin listing inodes:", KP_FUNC);
    for (int inode : inodes) {
        std::vector<uint32_t> children;
        uint32_t second, third;
        if (!read(inode, children, second, third)) continue;
        debug::print("%s: inode %d child_count=%d", KP_FUNC, inode, (int)children.size());
        for (size_t i = 0; i < children.size(); i++)
            debug::print("%s:       child[%d] = %d", KP_FUNC, (int)i, (int)children[i]);
    }
}

} // namespace dumpstream

// ---- the stream reader ----

namespace dumpstream
{
namespace
{
const char *typename_of(int32_t type)
{
    return type == TS_ADDR ? "TS_ADDR" : "TS_INODE";
}

// Present blocks among the first count c_addr entries of a header.
int64_t presentblocks(const unsigned char *h, int32_t count)
{
    // The caller has to limit count to NADDR beforehand, as the loop itself has no bound other
    // than count.
    int64_t n = 0;
    for (int32_t i = 0; i < count; i++)
        n += h[c_addr + i] ? 1 : 0;
    return n;
}

// Grows a map held in a list file to at least n bytes (zeros).
void growmap(fileref &map, uint64_t n)
{
    // Creation comes first even when n is 0, which is how callers get a new empty map instead of a
    // null one. A smaller n leaves the contents alone, so the map does not shrink here.
    if (map.get() == nullptr) map.create_filelist(4096, true);
    uint64_t have = map.size64();
    if (have < n) map.append(nullptr, (uint32_t)(n - have));
}
} // namespace

// The maps start as empty list files, and dirs and aclusers belong to this object until its
// destructor. types holds the current kind of an inode, while snapshot is filled by the first call
// of next_modified_path with the kinds known at that point.
parser::parser(context *ownerctx, const ustring &input, int32_t opts)
    : parsestream(input, streamformat::NDMP, 1024, 0, opts, ustring()), owner(ownerctx),
      ontap73acls(ownerctx != nullptr && ownerctx->flags != nullptr && ownerctx->flags->ontap73acls),
      dirs(new dirmap()), aclusers(new aclmap())
{
    memset(header, 0, sizeof(header));
    growmap(inuse, 0);
    growmap(instream, 0);
    growmap(aclbits, 0);
    fileref t, s;
    t.create_filelist(4096, true);
    s.create_filelist(4096, true);
    types = inodetypemap(t);
    snapshot = inodetypemap(s);
}

// Reads the remaining entries before the maps are given up. dirs and aclusers have to outlive the
// loop, because getentry can still store into them. An exception ends the draining but not the two
// deletes.
parser::~parser()
{
    try {
        DIRELEMp e;
        fileref a, b;
        while (running() && !broken && getentry(e, a, b)) {
        }
    } catch (...) { // a destructor: the drain must not throw out of it
        uapp::outputprint(0, "Exception occurred in parser destructor.");
    }
    delete dirs;
    delete aclusers;
}

bool parser::debugbit(int slot, int32_t bit) const
{
    return (debugslot(slot) & bit) != 0;
}

int32_t parser::word(uint32_t off) const
{
    return (int32_t)get32_dumporder(header + off, order);
}

// Puts the reader into its final state: broken makes readdata return -1, and no record is open or
// pending any more. The result comes from startTermination, and some callers print their message
// only when it is true.
bool parser::fail(const char *reason)
{
    broken = true;
    handed = -1;
    headerpending = false;
    return RunStage::current().startTermination(EXIT_DUMPSTREAM, ustring(reason), true);
}

// The image goes into a list file of the parser's own, because growtypes appends to it later. An
// empty image gives an empty map.
void parser::settypemap(const fileref &image)
{
    fileref t;
    t.create_filelist(4096, true);
    if (image.size64() > 0) t.append_fileref(image);
    types = inodetypemap(t);
}

// The snapshot grows with zeros in step, so inodes first covered by this stream's bitmaps count
// there as absent. If it stayed shorter, next_modified_path would fill the gap from types, which
// may hold newer kinds by then.
void parser::growtypes(uint64_t bytes)
{
    growmap(const_cast<fileref &>(types.image()), bytes);
    if (havesnapshot) growmap(const_cast<fileref &>(snapshot.image()), bytes);
}

// Reads the next header into the header buffer and handles it; the count of
// bytes read (1024), 0 at the end of the stream, -1 on failure.
int64_t parser::nextheader()
{
    // TS_ADDR headers that continue inode 3 are taken in and not handed out.
    for (;;) {
        fileref block;
        int64_t n = getdata(1024, block, "header");
        // A directory is normally parsed when the record behind its chain arrives. No such record
        // follows at the end of the stream, so the pending one is finished here.
        if (n == 0) {
            streamdone = true;
            if (pending.get() != nullptr) finishdirectory();
            return 0;
        }
        if (n < 1024) {
            if (fail("incomplete header in stream"))
                uapp::outputprint(0, "<8489>Incomplete header in parser::readdata at stream offset %s",
                                  int64_image(bytepos).c_str());
            broken = true;
            return -1;
        }
        if (debugbit(2, 4096))
            debug::print("dumpstream::parser::readdata next header in stream at offset %s",
                         int64_image(bytepos - 1024).c_str());
        const unsigned char *b = block.data();
        if (!seenheader) {
            // The first header says the stream's byte order.
            if (!dumpformat::checkmagic(b + dumpformat::c_magic, order)) {
                fail("invalid magic number in stream");
                return -1;
            }
            seenheader = true;
        }
        if (inode3left % 1024 != 0) {
            fail("invalid TS_INODE data size in stream");
            return -1;
        }
        // inode3left counts the 1024 bytes of the record's header as well as the data of inode 3.
        // With three blocks it starts at 4096, and the three pieces bring it down to 1024. At that
        // value the next block is a record of its own: either a TS_ADDR that continues inode 3 or
        // a header that ends it.
        if (inode3left > 0) {
            bool nextrecord = inode3left == 1024;
            int32_t type = (int32_t)get32_dumporder(b, order);
            if (nextrecord && type == TS_ADDR) {
                memcpy(header, b, 1024);
                int32_t count = word(dumpformat::c_count);
                if (count < 0 || count > (int32_t)NADDR) {
                    fail("invalid TS_INODE data size in stream");
                    return -1;
                }
                // This comes to 1024 * (present blocks + 1), as absent blocks are not in the
                // stream. A count of 5 with 2 absent gives 1024 * (5 + 1 - 2) = 4096.
                inode3left = 1024 * (count + 1 - (count - presentblocks(header, count)));
                if (debugbit(2, 4096))
                    debug::print("header info at stream pos %s: type=TS_ADDR inode=3 size=%d",
                                 int64_image(bytepos - 1024).c_str(), (int)inode3left);
                continue;
            }
            if (!nextrecord) {
                // One piece of inode 3's data: an ACL record's header or its data.
                inode3left -= 1024;
                memcpy(header, b, 1024);
                // Clears the same two fields as handleheader, so that ACL headers found inside
                // inode 3's data are handed out in the same form as ordinary headers.
                if (word(dumpformat::c_magic) == MAGIC_ACL3) {
                    put32_dumporder(header + c_level, 0, order);
                    put32_dumporder(header + c_ddate, 0, order);
                }
                recordsize = 1024;
                // A TS_INODE block begins a new entry and waits for getentry. Other blocks
                // continue the open entry, so handed = 0 lets readdata deliver them at once.
                if ((int32_t)get32_dumporder(b, order) == TS_INODE) {
                    curtype = TS_INODE;
                    headerpending = true;
                } else {
                    handed = 0;
                }
                return 1024;
            }
            inode3left = 0;
        }
        int32_t type = (int32_t)get32_dumporder(b, order);
        // A type other than TS_ADDR ends a directory chain. This has to happen before
        // handleheader, which would append the new header to the directory while pending is still
        // set.
        if (type != TS_ADDR && pending.get() != nullptr) finishdirectory();
        memcpy(header, b, 1024);
        handleheader();
        return broken ? -1 : 1024;
    }
}

// A normal header: its record size and what it does to the maps.
void parser::handleheader()
{
    int32_t type = word(dumpformat::c_type);
    int32_t count = word(dumpformat::c_count);
    if (count < 0) count = 0;
    // Header plus count data blocks; the cases below subtract absent blocks where the header flags
    // them. A count of 10 with 4 absent gives 11264 - 4096 = 7168 bytes.
    recordsize = 1024 * ((int64_t)count + 1);
    switch (type) {
    case TS_TAPE:
        // Has to be read here, because the field is zeroed in the buffer further down.
        base_date = word(c_ddate);
        // A real dump marks the tape header's block as absent.
        if (count > (int32_t)NADDR) {
            fail("invalid TS_INODE data size in stream");
            return;
        }
        recordsize -= 1024 * (count - presentblocks(header, count));
        break;
    case TS_ADDR:
    case TS_INODE: {
        if (count > (int32_t)NADDR) {
            fail("invalid TS_INODE data size in stream");
            return;
        }
        recordsize -= 1024 * (count - presentblocks(header, count));
        int32_t inode = word(c_inumber);
        if (debugbit(2, 4096))
            debug::print("header info at stream pos %s: type=%s inode=%d size=%ld",
                         int64_image(bytepos - 1024).c_str(), typename_of(type), inode, (long)recordsize);
        // The top four bits of the mode give the file type, and 4 is a directory.
        bool isdir = ((get16_dumporder(header + di_mode, order) >> 12) & 0xF) == 4;
        bool dirmapon = !debugbit(22, 128);
        // A directory's TS_INODE header opens pending. Headers that arrive while it is open are
        // its TS_ADDR continuations, since nextheader closes it for other types. Bit 128 of slot
        // 22 turns the collecting off, and directories then pass through without being parsed.
        if (pending.get() != nullptr || (type == TS_INODE && dirmapon && isdir && !aclsection)) {
            if (pending.get() == nullptr) pending.create_filelist(4096, true);
            pending.append(header, 1024);
        } else if (type == TS_INODE && ontap73acls && !aclsection && inode == 3) {
            // Just the header is delivered as this record. nextheader then takes the data of inode
            // 3 block by block, so that the ACL records inside it become entries of their own.
            inode3left = recordsize;
            recordsize = 1024;
        }
        break;
    }
    case TS_END:
        // One block, whatever count says.
        recordsize = 1024;
        break;
    case TS_EOM:
        aclsection = true;
        break;
    case TS_BITS:
    case TS_CLRI:
    default:
        break;
    }
    if (type == TS_CLRI || type == TS_BITS || type == TS_EOM) {
        // A fresh bitmap replaces what an earlier record of its kind left.
        fileref &map = type == TS_CLRI ? inuse : type == TS_BITS ? instream : aclbits;
        map = fileref();
        growmap(map, 0);
    }
    curtype = type;
    // The header is handed out with these two fields zeroed, so code that needs their values has
    // to read them before this point.
    put32_dumporder(header + c_level, 0, order);
    put32_dumporder(header + c_ddate, 0, order);
    // A TS_ADDR header goes on with the current entry and can be read at once. Other types begin a
    // new entry, and readdata returns 0 until getentry has opened it.
    if (type == TS_ADDR)
        handed = 0;
    else
        headerpending = true;
}

// Delivers the bytes of the open entry across its continuation records; 0 means that the entry has
// ended, -1 a failure. handed counts the bytes of the current record already given, header
// included, and -1 means that no record is open. Asking for 4096 bytes at the start of a 3072-byte
// record gives 1024 from the header buffer and up to 2048 from the stream.
int64_t parser::readdata(void *buffer, int64_t count)
{
    if (!running() || broken) return -1;
    unsigned char *out = (unsigned char *)buffer;
    while (handed < 0 || handed >= recordsize) {
        // The TS_END that comes after TS_EOM is the last record. Once it has been handed out,
        // reading stops without asking the stream for another header.
        if (curtype == TS_END && aclsection && handed >= 0) {
            streamdone = true;
            handed = -1;
            return 0;
        }
        handed = -1;
        if (headerpending || streamdone) return 0;
        int64_t n = nextheader();
        if (n < 0) return -1;
        if (n == 0 || headerpending) return 0;
    }
    if (count <= 0) return 0;
    int64_t given = 0;
    // The first 1024 bytes come from the buffer because the header was already read from the
    // stream and some of its fields were changed there.
    if (handed < 1024) {
        int64_t n = std::min<int64_t>(count, 1024 - handed);
        memcpy(out, header + handed, (size_t)n);
        handed += n;
        given = n;
        if (given == count || handed >= recordsize) return given;
    }
    int64_t want = std::min(count - given, recordsize - handed);
    int64_t n = parsestream::readdata(out + given, want);
    // Inside a record a result of 0 is an error as well, since the header announced more bytes
    // than have arrived.
    if (n <= 0) {
        if (n < 0)
            uapp::outputprint(0, "<8493>Problem reading stream (errno = %d: %s, stream offset = %s)", errno,
                              strerror(errno), int64_image(bytepos).c_str());
        else
            uapp::outputprint(0, "<8494>Unexpected end of stream (stream offset = %s)",
                              int64_image(bytepos).c_str());
        fail("unexpected end of stream");
        return -1;
    }
    int64_t dataoff = handed - 1024; // offset of these bytes in the record's data
    handed += n;
    collect(out + given, n, dataoff);
    return given + n;
}
} // namespace dumpstream

namespace dumpstream
{
namespace
{
bool bitat(const fileref &map, uint32_t inode)
{
    // Bits are numbered from inode 1: inode 10 is bit 1 of byte 1. Inode 0 and inodes behind the
    // end of the map count as not set, so callers need not check the map's size.
    if (inode == 0 || (uint64_t)(inode - 1) / 8 >= map.size64()) return false;
    uint32_t i = inode - 1;
    return (map.dataptr(i / 8)[0] >> (i % 8)) & 1;
}
} // namespace

// The data of the open record also feeds the pending directory and the bitmaps.
void parser::collect(unsigned char *bytes, int64_t n, int64_t dataoff)
{
    // A record feeds either a directory or a bitmap, because nextheader finishes the pending
    // directory before it handles a bitmap header.
    if (pending.get() != nullptr) pending.append(bytes, (uint32_t)n);
    if (curtype != TS_CLRI && curtype != TS_BITS && curtype != TS_EOM) return;
    // 2^32 inodes take 512 MiB of bitmap; bytes beyond name no inode.
    const int64_t maxmap = (int64_t)1 << 29;
    if (dataoff >= maxmap) return;
    // n is a local copy, so readdata still delivers the bytes cut off here; they just do not reach
    // a map.
    if (n > maxmap - dataoff) n = maxmap - dataoff;
    // Two bits per inode for every bit of the coming bitmap.
    growtypes(2 * (uint64_t)(dataoff + n));
    fileref &map = curtype == TS_CLRI ? inuse : curtype == TS_BITS ? instream : aclbits;
    // The maps keep what the stream says; only the bytes handed out grow.
    growmap(map, (uint64_t)(dataoff + n));
    map.get()->setslice64(dataoff, (uint32_t)n, bytes);
    for (int64_t i = 0; i < n; i++) {
        uint64_t at = (uint64_t)(dataoff + i);
        if (curtype != TS_CLRI) {
            // Unchanged items known from the type map stay in the stored bitmaps.
            unsigned char extra = 0;
            for (int b = 0; b < 8; b++) {
                // Byte number at describes the inodes at * 8 + 1 to at * 8 + 8, so byte 2 stands
                // for inodes 17 to 24.
                uint32_t inode = (uint32_t)(at * 8 + (uint64_t)b + 1);
                int kind = types.kind(inode);
                bool used = bitat(inuse, inode);
                // TS_BITS gains known directories and files, kinds 1 and 2, that are still in use.
                // TS_EOM gains known ACLs, kind 3, whose inode is not in use for something else.
                // Both tests read inuse, so TS_CLRI has to come earlier in the stream.
                if (curtype == TS_BITS ? ((kind == 1 || kind == 2) && used) : (kind == 3 && !used))
                    extra |= (unsigned char)(1u << b);
            }
            bytes[i] |= extra;
        }
    }
}

// aclusers is keyed by ACL inode and lists the inodes that refer to it. noted is the ACL the
// element had before, or -1 if none was recorded. An unchanged value needs no work; otherwise the
// inode moves from the old list to the new one. An ACL number of 0 gets no list.
void parser::updateaclmap(DIRELEM &element, int64_t noted)
{
    if (!debugbit(22, 2048)) return;
    uint32_t acl = 0;
    if (!dirrec_pack::u32_data(element.dirrecs(), dirrec::KIND_ACLINODE).get(acl)) return;
    if (noted >= 0 && (uint32_t)noted == acl) return;
    uint32_t inode = element.get_inode();
    if (noted > 0) aclusers->removechild((int32_t)noted, inode);
    if (acl != 0) aclusers->addchild((int32_t)acl, inode);
}

// Asks the base class for an entry first and opens the next record of the stream if it has none.
// element is input as well as output: its recorded ACL inode is read before the element is
// replaced, so that updateaclmap can take the inode off the old list.
bool parser::getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata)
{
    int64_t noted = -1;
    uint32_t acl = 0;
    if (element.get() != nullptr &&
        dirrec_pack::u32_data(element->dirrecs(), dirrec::KIND_ACLINODE).get(acl)) {
        noted = acl;
        if (debugbit(30, 256))
            uapp::outputprint(3, "INODES_1: inode: %d\tdirrec: %d", (int)element->get_inode(), (int)acl);
    }
    if (parsestream_base::getentry(element, altdata, stubdata)) {
        if (element.get() != nullptr) updateaclmap(*element, noted);
        return true;
    }
    if (broken) return false;
    unsigned char scratch[1024];
    // What is left of the previous entry goes through readdata instead of being skipped, because
    // collect builds the directories and bitmaps from it. The loop ends once a header is pending;
    // 0 without one means that the stream is at its end.
    while (running() && !headerpending) {
        int64_t n = readdata(scratch, sizeof(scratch));
        if (n < 0) return false;
        if (n == 0 && !headerpending) return false;
    }
    if (!headerpending) return false;
    int32_t type = word(dumpformat::c_type);
    int32_t inode = word(c_inumber);
    int kind = 0;
    upath path;
    switch (type) {
    case TS_TAPE:
        path = upath(ustring("start"));
        break;
    case TS_BITS:
        path = upath(ustring("inode.stream.map"));
        break;
    case TS_CLRI:
        path = upath(ustring("inode.use.map"));
        break;
    case TS_EOM:
        path = upath(ustring("inode.acl.map"));
        break;
    case TS_END:
        // next_modified_path compares against the names end.1, end.2 and inode.acl.map, so a
        // change to one of these strings has to be made in both places.
        path = upath(ustring(aclsection ? "end.2" : "end.1"));
        break;
    case TS_INODE: {
        bool isdir = ((get16_dumporder(header + di_mode, order) >> 12) & 0xF) == 4;
        // inode3left is already set when the header of inode 3 itself gets here from handleheader,
        // so that header is classed as an ACL too.
        kind = (aclsection || inode3left > 0) ? dumpformat::KIND_ACL
               : isdir                        ? dumpformat::KIND_DIRECTORY
                                              : dumpformat::KIND_FILE;
        path = dumpformat::inode_to_objectpath((uint32_t)inode, kind, inode3left <= 0);
        if (debugbit(30, 256))
            uapp::outputprint(3, "INODES_2: Inode: %d\tType: %d\tACL: %d\tADS: %d\tlinks: %d\tmtime: %d",
                              inode, kind, word(OFF_ACLINODE), word(OFF_ATTR),
                              (int)get16_dumporder(header + di_nlink, order), word(di_mtime));
        break;
    }
    default:
        if (fail("invalid header type")) uapp::outputprint(0, "<8488>Invalid header type %d", type);
        return false;
    }
    DIRELEM *e = new DIRELEM();
    element = DIRELEMp(e);
    altdata = fileref();
    stubdata = fileref();
    ustring name = path.numelems() > 0 ? path.elem(path.numelems() - 1) : ustring();
    if (type == TS_INODE) {
        uint32_t mtime = (uint32_t)word(di_mtime), ctime = (uint32_t)word(di_ctime);
        uint64_t size = read_be64(header + di_size, order);
        e->set_fields_nohash(ctime, (uint32_t)word(di_atime), mtime, size, 128, name);
        e->set_inodeinfo(0, (uint32_t)inode, get16_dumporder(header + di_nlink, order));
        e->set_unixattrs(get16_dumporder(header + di_mode, order), get16_dumporder(header + OFF_UID16, order),
                         get16_dumporder(header + OFF_GID16, order));
        maxchanged = std::max<uint64_t>(maxchanged, mtime);
        seconddate = std::max<uint64_t>(seconddate, ctime);
        dirrec_pack::u32_data(e->dirrecs(), dirrec::KIND_ACLINODE).set((uint32_t)word(OFF_ACLINODE));
        updateaclmap(*e, noted);
        e->set23((uint8_t)(kind == dumpformat::KIND_ACL         ? 6
                           : kind == dumpformat::KIND_DIRECTORY ? 5
                                                                : 4),
                 1024, size);
    } else {
        // Records other than TS_INODE carry no file attributes. Their nominal size is the whole
        // record, header included.
        e->reset(false);
        e->setname(name);
        e->set_nominalsize((uint64_t)recordsize);
    }
    e->setpath(path);
    // From here on readdata delivers the record, beginning with the buffered header. bytepos
    // already lies behind that header, hence the 1024 taken off for the start of the entry.
    headerpending = false;
    handed = 0;
    entry_start = bytepos - 1024;
    if (debugbit(2, 4096)) debug::print("%s next item in stream is %s", KP_FUNC, path.unix_image().c_str());
    return true;
}

// pending is emptied before the parsing, so a chain that parsedirectory rejects is dropped and the
// next directory starts afresh.
void parser::finishdirectory()
{
    fileref dir = pending;
    pending = fileref();
    if (debugbit(2, 2048))
        debug::print("Parsing inode %d directory contents, offset=%s, size=%ld",
                     (int)get32_dumporder(dir.data() + c_inumber, order), int64_image(bytepos).c_str(),
                     (long)dir.size64());
    parsedirectory(dir);
}

// The children of one directory record chain (TS_INODE and its TS_ADDR
// records, each with its present blocks) into the directory map.
void parser::parsedirectory(const fileref &dir)
{
    if (dir.size64() > 0 && dir.data() == nullptr) {
        uapp::outputprint(1, "<8480>Parsing directory: Fileref must be contiguous");
        return;
    }
    uint64_t size = dir.size64();
    if (size < 1024) {
        uapp::outputprint(
            1, "<8481>Parsing directory: Possibly truncated directory record (size=%d, expected > %d",
            (int)size, 1024);
        return;
    }
    const unsigned char *p = dir.data();
    int32_t inode = (int32_t)get32_dumporder(p + c_inumber, order);
    uint32_t mtime = get32_dumporder(p + di_mtime, order);
    uint32_t acl = get32_dumporder(p + OFF_ACLINODE, order);
    int links = get16_dumporder(p + di_nlink, order);
    // Only the directory's own size holds entries: dump pads its last block
    // with whatever its buffer held before.
    uint64_t dirleft = read_be64(p + di_size, order);
    std::vector<uint32_t> children;
    uint64_t pos = 0;
    bool ok = true, stopped = false;
    while (pos < size && ok && !stopped) {
        // One record: its header, then its present blocks.
        if (size - pos < 1024) {
            ok = false;
            break;
        }
        int32_t count = (int32_t)get32_dumporder(p + pos + dumpformat::c_count, order);
        if (count < 0 || count > (int32_t)NADDR) {
            ok = false;
            break;
        }
        // Absent blocks take no room, so the record ends behind its present ones. If less data
        // arrived than the header announced, the walk is cut to what is there.
        uint64_t end = pos + 1024 + 1024 * (uint64_t)presentblocks(p + pos, count);
        if (end > size) end = size;
        pos += 1024;
        const uint64_t recordend = end;
        // Entries end where the directory's size runs out: a size of 512 with one 1024-byte block
        // leaves 512 bytes to walk and sets dirleft to 0. recordend keeps the real end of the
        // record, so that the next header is still found.
        if (end - pos > dirleft) end = pos + dirleft;
        dirleft -= end - pos;
        while (pos < end) {
            if (end - pos < 8) {
                ok = false;
                break;
            }
            const unsigned char *d = p + pos;
            uint32_t d_ino = get32_dumporder(d, order);
            uint16_t d_reclen = get16_dumporder(d + 4, order);
            // A length of zero could not move pos forward, so it ends the whole walk. The children
            // found up to here are still stored.
            if (d_reclen == 0) {
                stopped = true;
                pos = size;
                break;
            }
            // The name length is taken from byte 7, or from byte 6 when byte 7 is zero.
            uint32_t d_namlen = d[7] != 0 ? d[7] : d[6];
            // An entry has to hold its 8 fixed bytes and its name, and to end within the range
            // being walked. The test against 8 comes first, so that the subtraction in the last
            // test cannot wrap.
            if (d_reclen < 8 || d_reclen > end - pos || d_namlen > (uint32_t)d_reclen - 8) {
                ok = false;
                break;
            }
            // Inode 0 marks an unused slot. It adds no child, but its length is still stepped
            // over.
            if (d_ino != 0) {
                children.push_back(d_ino);
                if (debugbit(30, 256)) {
                    std::string name((const char *)d + 8, d_namlen);
                    uapp::outputprint(3, "INODES_3: Parent: %d\tChild: %d\tlinks: %d\tmtime: %d\tName: %s",
                                      inode, (int)d_ino, links, (int)mtime, name.c_str());
                }
            }
            pos += d_reclen;
        }
        if (ok && !stopped) pos = recordend;
    }
    // A malformed chain stores nothing, so a record the map already has for this inode stays as it
    // was.
    if (!ok) {
        uapp::outputprint(1, "<8483>Parsing directory: Parse error, bufpos=%s",
                          int64_image((int64_t)pos).c_str());
        return;
    }
    // Indexes 0 and 1 are the directory itself and its parent, so the check starts at 2. A child
    // missing from inuse is reported but still stored. The result depends on TS_CLRI having been
    // read before the directories.
    for (size_t i = 2; i < children.size(); i++)
        if (!bitat(inuse, children[i]))
            uapp::outputprint(1, "Inode %d is a child of inode %d, but not in TS_CLRI", (int)children[i],
                              inode);
    // For a directory the record's second and third words are its mtime and its ACL inode. This
    // replaces an older record as a whole, so children that have disappeared go with it.
    dirs->store(inode, mtime, acl, children);
}

// Compares the kind of an inode with its bits in the three bitmaps and returns the number of
// mismatches. The type map holds four inodes per byte, hence last. The loop stops once 500 errors
// have been counted, unless bit 2097152 of slot 22 lifts that limit.
int parser::validate_bitmaps(bool fixacls)
{
    uapp::outputprint(3, "<8495>Validating dumpstream bitmap integrity...");
    bool nolimit = debugbit(22, 2097152);
    int errors = 0;
    uint64_t last = 4 * types.image().size64();
    // The counter has 64 bits because last can reach 2^32, a value that a uint32_t counter could
    // not get past.
    for (uint64_t i = 1; i <= last && (nolimit || errors < 500); i++) {
        uint32_t inode = (uint32_t)i;
        bool used = bitat(inuse, inode), instr = bitat(instream, inode), inacl = bitat(aclbits, inode);
        int kind = types.kind(inode);
        auto report = [&](bool cond, int channel, const char *fmt) {
            if (!cond) return;
            uapp::outputprint(channel, fmt, (int)inode);
            errors++;
        };
        if (kind == 0) {
            report(used, 1, "<8496>Inode %d found in TS_CLRI but not in backup");
            report(instr, 1, "<8497>Inode %d found in TS_BITS but not in backup");
            report(inacl, 1, "<8498>Inode %d found in TS_EOM but not in backup");
            // The inode becomes an ACL for later lookups, but the mismatch has already been
            // counted in this run.
            if (inacl && fixacls) {
                uapp::outputprint(3, "<8654>Setting inode %d type to ACL", (int)inode);
                types.setkind(inode, dumpformat::KIND_ACL);
            }
        } else if (kind == 2 && inode == 3) {
            // Inode 3 is known as a file here yet expected in none of the bitmaps, so it has to be
            // tested ahead of the general case for kinds 1 and 2.
            report(used, 1, "<8499>Inode %d found in TS_CLRI but should not be");
            report(instr, 1, "<8500>Inode %d found in TS_BITS but should not be");
            report(inacl, 1, "<8501>Inode %d found in TS_EOM but should not be");
        } else if (kind == 1 || kind == 2) {
            report(!used, 1, "<8502>Inode %d not found in TS_CLRI but present in backup");
            report(!fixacls && !instr, 1, "<8503>Inode %d not found in TS_BITS but present in backup");
            report(inacl, 1, "<8504>Inode %d found in TS_EOM but is not an ACL");
        } else {
            report(used, 1, "<8505>Inode %d found in TS_CLRI but is an ACL");
            report(instr, 1, "<8506>Inode %d found in TS_BITS but is an ACL");
            // updateaclmap fills aclusers under this same bit, so without it the test would have
            // no users to go by. An ACL that no inode refers to is not reported.
            report(debugbit(22, 2048) && !fixacls && aclusers->contains((int)inode) && !inacl, 1,
                   "<8507>Inode %d not found in TS_EOM but present in backup");
        }
    }
    if (nolimit || errors < 500)
        uapp::outputprint(3, "<8508>Validating dumpstream bitmap integrity...done");
    else
        uapp::outputprint(3, "<9933>Validating dumpstream bitmap integrity...too many errors, aborting");
    return errors;
}

// With a directory map this counts directory entries that name files, so a file linked from two
// directories counts twice. Without one it counts inodes of kind 2, leaving out inode 3. An empty
// bits map switches the filter off instead of excluding everything.
uint32_t parser::filecount(const inodetypemap &kinds, const inodemap &bits) const
{
    uapp::outputprint(3, "<8484>Counting files in the backup...");
    bool anybits = bits.image().size64() > 0;
    auto counts = [&](uint32_t inode) {
        return kinds.kind(inode) == 2 && (!anybits || bitat(bits.image(), inode));
    };
    uint32_t n = 0;
    // The version entry alone makes a count of 1, so a higher one means that directories are
    // known.
    if (dirs->count() > 1) {
        for (const scalar<int> &k : dirs->keys()) {
            if ((int)k == 0) continue;
            std::vector<uint32_t> children;
            uint32_t second, third;
            if (!dirs->read(k, children, second, third) || children.size() < 2) continue;
            // Index 1 is the parent. A directory whose parent is a file holds that file's
            // alternate data streams, and these do not count as files.
            if (kinds.kind(children[1]) == 2) continue;
            for (size_t i = 2; i < children.size(); i++)
                n += counts(children[i]) ? 1 : 0;
        }
    } else {
        uapp::outputprint(2, "<8485>Dir map disabled: file count may include NTFS alternate datastreams");
        uint64_t last = 4 * kinds.image().size64();
        for (uint64_t i = 1; i <= last; i++)
            if (i != 3 && counts((uint32_t)i)) n++;
    }
    uapp::outputprint(3, "<8486>Counting files in the backup...done");
    return n;
}
} // namespace dumpstream

namespace dumpstream
{
namespace
{
const uint32_t SCAN_END = 0xFFFFFFFFu;
} // namespace

// Parks one result while next_modified_path leads the caller down to its directory. The result is
// 2 for an entry of the stream and 3 for a deletion.
void parser::makeitem(const upath &path, int result)
{
    haveitem = true;
    itempath = path;
    itemresult = result;
}

// Moves the scan position up to (phase, inode); true with deleted set when an
// inode passed over on the way was deleted since the previous backup.
bool parser::scanto(int phase, uint32_t inode, uint32_t &deleted)
{
    static const char *const names[] = {"", "<8487>Reading directories...", "Reading files...",
                                        "Reading acls..."};
    bool trace = debugbit(2, 4096);
    // Phases 1, 2 and 3 are directories, files and ACLs, and they match the kinds in the snapshot.
    // Phase 0 scans nothing. With a snapshot of 100 inodes, the scan at directory 40 and an entry
    // for file 7, directories 40 to 100 are checked and then files 1 to 6; if none was deleted,
    // scaninode ends at 8.
    while (scanphase <= phase && phase > 0) {
        if (scanphase == 0) {
            scanphase = 1;
            scaninode = 1;
            uapp::outputprint(3, "%s", names[1]);
            continue;
        }
        uint64_t last = 4 * snapshot.image().size64();
        bool ending = scanphase < phase || inode == SCAN_END;
        if (scanphase == 3 && ending && inode3left > 0) {
            uapp::outputprint(2, "<8652>Inode number rolling over in ACLs section.");
            return false;
        }
        // Stops just before inode, or runs through the whole map when the phase has to be
        // completed. last + 1 is the bound for an inode that lies beyond the snapshot.
        uint64_t stop = ending ? last + 1 : std::min<uint64_t>(inode, last + 1);
        for (; scaninode < stop; scaninode++) {
            uint32_t i = scaninode;
            if (snapshot.kind(i) != scanphase) continue;
            bool used = bitat(inuse, i), instr = bitat(instream, i), del;
            if (trace)
                debug::print("dumpstream::parser::next_modified_path inode:%d type:%d scanning for deletions",
                             (int)i, scanphase);
            // A directory or file is gone when its inode is no longer in use. One that is in the
            // stream but was passed over did not come back as this kind, and counts as deleted
            // too. An ACL is gone once TS_CLRI shows its inode in use, because ACLs are not
            // expected there; inode 3 is judged by TS_BITS instead.
            if (scanphase == 3)
                del = i == 3 ? instr : used;
            else
                del = !used || instr;
            if (trace)
                debug::print(
                    "dumpstream::parser::next_modified_path inode:%d type:%d used:%s stream:%s delete:%s",
                    (int)i, scanphase, used ? "yes" : "no", instr ? "yes" : "no", del ? "yes" : "no");
            if (del) {
                // Steps on before returning, so that the next call resumes behind this inode and
                // does not report the same deletion again.
                deleted = i;
                scaninode++;
                return true;
            }
        }
        if (!ending) {
            // The entry itself is not a deletion; the scan goes on behind it.
            if (scaninode == inode) scaninode++;
            return false;
        }
        if (scanphase >= phase) return false;
        scanphase++;
        scaninode = 1;
        uapp::outputprint(3, "%s", names[scanphase]);
    }
    return false;
}

// Reports one change at a time, relative to curdir: 0 for nothing below it, 1 for a directory to
// descend into, 2 for an entry of the stream and 3 for a deletion. An entry read from the stream
// stays in haveentry until scanto finds no more deletions ahead of it, so those come out first.
int parser::next_modified_path(const upath &curdir, ustring &name)
{
    if (!haveitem) {
        if (!haveentry) {
            DIRELEMp e;
            fileref a, b;
            if (getentry(e, a, b) && e.get() != nullptr) {
                haveentry = true;
                entrypath = e->getpath();
                entryinode = dumpformat::objectpath_to_inode(entrypath, entrykind);
                if (debugbit(2, 4096))
                    debug::print("%s next item in stream is path:%s inum:%d itype:%d", KP_FUNC,
                                 entrypath.unix_image().c_str(), (int)entryinode, entrykind);
            }
        }
        if (!havesnapshot) {
            fileref s;
            s.create_filelist(4096, true);
            snapshot = inodetypemap(s);
            havesnapshot = true;
        }
        // On the first call the snapshot is empty and takes a full copy of types, before this
        // method records the kinds of new entries there. The scan needs the old kinds to notice
        // what has disappeared.
        uint64_t have = snapshot.image().size64(), want = types.image().size64();
        if (have < want)
            const_cast<fileref &>(snapshot.image())
                .append_fileref(types.image().slice64((fileoffset)have, (fileoffset)(want - have)));
        int phase = 0;
        uint32_t target = 0;
        if (haveentry && entrykind != 0) {
            phase = entrykind;
            target = entryinode;
        } else if (haveentry) {
            ustring last = entrypath.numelems() > 0 ? entrypath.elem(entrypath.numelems() - 1) : ustring();
            // At these two markers the directories and files are complete, so the scan may run to
            // the end of phase 2; end.2 does the same for the ACLs. Other special entries leave
            // phase at 0 and cause no scan.
            if (last == ustring("end.1") || last == ustring("inode.acl.map")) {
                phase = 2;
                target = SCAN_END;
            } else if (last == ustring("end.2")) {
                phase = 3;
                target = SCAN_END;
            }
        } else {
            // With no further entry, the scan completes the phases up to the section the stream
            // had reached. Once that yields no more deletions, the method returns 0.
            phase = (aclsection || inode3left > 0) ? 3 : 2;
            target = SCAN_END;
        }
        uint32_t deleted = 0;
        if (scanto(phase, target, deleted)) {
            types.setkind(deleted, 0);
            if (scanphase == 1 && !debugbit(22, 128)) dirs->erase((int)deleted);
            makeitem(dumpformat::inode_to_objectpath(deleted, scanphase, inode3left <= 0), 3);
        } else if (haveentry) {
            if (entrykind != 0) {
                if (debugbit(2, 4096))
                    debug::print("%s setting inode %d to type %d", KP_FUNC, (int)entryinode, entrykind);
                types.setkind(entryinode, entrykind);
            }
            haveentry = false;
            makeitem(entrypath, 2);
        } else {
            return 0;
        }
    }
    upath p = itempath;
    int shortened = 0;
    // Climbs from the item to the depth of curdir, which leaves in name the component right below
    // curdir. For item a/b/c, curdir a gives name b and the result 1, and curdir a/b then gives c
    // and the item's own result. From a/x the paths differ, so 0 is returned and the item is kept
    // for a later call with another directory.
    while (p.numelems() > curdir.numelems()) {
        name = p.elem(p.numelems() - 1);
        p.pop_back();
        shortened++;
    }
    if (!(p == curdir)) return 0;
    if (shortened > 1) return 1;
    haveitem = false;
    return itemresult;
}
} // namespace dumpstream
