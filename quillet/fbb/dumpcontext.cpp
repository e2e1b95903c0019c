/*
 * Every record goes out through write at the running offset, which do_header also stamps into the
 * header as a 1024-byte block number, so headers must be built in stream order. Elements carry
 * their own inode numbers, and renumber maps these to the written numbers used in the bitmaps and
 * directory entries. Directories wait in a linked list, are numbered first and then laid out by
 * direntry_list, which holds its records back until the directory's total size is known. That pass
 * also fills the name and stream maps that streamwords reads for file headers, so files must
 * follow directories. ACL inodes are collected in a bitmap along the way and written out by
 * do_acls or as the data of inode 3.
 */
#include "quillet/fbb/dumpcontext.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/fbb/context.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/cycle.h"

#include <algorithm>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

using namespace dumpstream;

namespace
{
// Polled by the loops over directories and file slices, so that a run past the running stage stops
// between records and not inside one.
bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}

// Matches anywhere in the path, so directories below a stream directory count as well.
bool isntstreams(const upath &p)
{
    return strstr(p.unix_image().c_str(), "_ntstreams_") != nullptr;
}

// The cycle under which the writer runs the context's loop once.
class dumpcycle : public cycle
{
  public:
    explicit dumpcycle(context *ctx) : cycle(nullptr, ctx) {}
    void init() override {}
    void response(const message &) override {}
    void notifyparent() override {}
    void childdone(cycle *) override {}
};
} // namespace

// ---- elements with NetApp records ----

bool dumpDIRELEM::netapp_acl(uint32_t &aclinode, fileref &data) const
{
    // The record views take a non-const list, hence the const_cast in these const readers.
    return dirrec_pack::dumpdir_data(const_cast<dirreclist *>(dirrecs())).get(aclinode, data);
}

bool dumpDIRELEM::netapp_aclinode(uint32_t &aclinode) const
{
    return dirrec_pack::u32_data(const_cast<dirreclist *>(dirrecs()), dirrec::KIND_ACLINODE).get(aclinode);
}

void DIRELEM_netapp::reset_netapp_LARA(uint32_t n)
{
    if (debugslot(2) & 8192) debug::print("%s(%d)", KP_FUNC, (int)n);
    dirrec_pack::lara_data(dirrecs()).reset(n);
}

void DIRELEM_netapp::add_netapp_LARA(uint32_t length, const void *data)
{
    fileref item;
    // The bytes are copied, so the caller may reuse its buffer after the call. They are raw data
    // with an explicit length and need not end in a NUL.
    item.create_filemem_copy(data, length);
    if (debugslot(2) & 8192)
        debug::print("%s(%d, %s)", KP_FUNC, (int)length, std::string((const char *)data, length).c_str());
    dirrec_pack::lara_data(dirrecs()).add(item);
}

bool DIRELEM_netapp::netapp_LARA(std::vector<fileref> &items) const
{
    return dirrec_pack::lara_data(const_cast<dirreclist *>(dirrecs())).get(items);
}

// The bucket count follows the size of the packed child records, about one per 100 bytes: 2500
// bytes give 26 buckets. The added 1 keeps the count above zero for an empty directory.
dirlistelem::dirlistelem(const DIRELEM &dir, const fileref &kids, dirlistelem *up)
    : element(dir), children(kids), parent(up), table(new dumpdirtable((uint32_t)(kids.size64() / 100 + 1)))
{
}

dirlistelem::~dirlistelem()
{
    delete table;
}

void *dirlistelem::operator new(size_t size)
{
    return memman::getspace(size, "dirlistelem");
}

// The sized form is needed because freespace takes the same size and tag that getspace was given.
void dirlistelem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirlistelem");
}

// ---- one directory being laid out ----

class dumpcontext::direntry_list
{
  public:
    direntry_list(dumpcontext &owner, int32_t inode, dirlistelem *dir)
        : owner(owner), inode(inode), dir(dir), ntstreams(isntstreams(dir->element.getpath()))
    {
        block.create_filelist(65536, true);
    }

    // The length is passed apart from the name because raw LARA items go through here too. An ino
    // of 0 is used for entries that name no written inode, and newblock forces the entry to the
    // start of a 512-byte block.
    void add(const ustring &name, int32_t ino, bool newblock, uint32_t namelen, bool tocatalog);
    void flush();
    // Read when a record is cut, so it must be set before the first LARA entry is added.
    bool lara = false;

  private:
    // A finished header and its entries, kept back until flush can fill in the directory size.
    struct record {
        std::vector<unsigned char> header;
        fileref data;
    };
    void cut();
    void endblock();

    dumpcontext &owner;
    int32_t inode;
    dirlistelem *dir;
    bool ntstreams;
    fileref block;         // entries of the record being filled
    uint32_t blockend = 0; // end of the current 512-byte block
    int64_t lastlen = -1;  // offset of the last entry's length field
    uint32_t lastneed = 0; // length the last entry needs to reach the block end
    int64_t total = 0;     // directory size so far
    std::vector<record> records;
};

// Stretches the last entry over the rest of its 512-byte block, so a reader that steps by entry
// length lands exactly on the next block. With only "." and ".." in a block, 24 bytes are used and
// lastneed is 488, so the length of ".." grows from 12 to 500.
void dumpcontext::direntry_list::endblock()
{
    // The last entry of a block reaches the block's end.
    if (lastlen >= 0) {
        unsigned char *p = block.dataptr((uint32_t)lastlen);
        uint16_t len = get16_dumporder(p, owner.order);
        put16_dumporder(p, (uint16_t)(len + lastneed), owner.order);
    }
    uint32_t size = block.size();
    if (size < blockend) block.append(nullptr, blockend - size);
    lastlen = -1;
    lastneed = 0;
}

// Appends one entry: 4 bytes inode, 2 bytes entry length, 2 bytes name length, then the padded
// name. An entry never straddles a 512-byte block; one that does not fit closes the block and
// opens the next.
void dumpcontext::direntry_list::add(const ustring &name, int32_t ino, bool newblock, uint32_t namelen,
                                     bool tocatalog)
{
    if (owner.trace())
        debug::print("%s(%s, %d, %d, %d)", KP_FUNC, name.c_str(), ino, (int)newblock, (int)namelen);
    // Eight header bytes plus the name padded to the next multiple of 4, with at least one padding
    // byte. A name of 1 gives 12, and a name of 4 gives 16, not 12, so the name always ends in a
    // NUL.
    uint32_t len = namelen - namelen % 4 + 12;
    uint32_t size = block.size();
    bool fits = size > 0 && size + len <= blockend && !newblock;
    if (!fits) {
        if (size > 0) {
            // A record never holds more than 512 blocks.
            if (blockend >= SLICE)
                cut();
            else
                endblock();
        }
        // Read again because endblock has filled the block up to its end, while cut has left a
        // new, empty one.
        size = block.size();
        blockend = size + DIRBLOCK;
    }
    unsigned char e[8];
    put32_dumporder(e, (uint32_t)ino, owner.order);
    put16_dumporder(e + 4, (uint16_t)len, owner.order);
    put16_dumporder(e + 6, (uint16_t)namelen, owner.order);
    // Remembered so that endblock can enlarge this entry's length if it turns out to be the last
    // in its block.
    lastlen = size + 4;
    block.append(e, 8);
    if (namelen > 0) block.append(name.c_str(), namelen);
    block.append(nullptr, 4 - namelen % 4);
    lastneed = blockend - block.size();
    if (tocatalog && owner.catalog != nullptr) owner.catalog->add(inode, name, ino);
    // Reached when an entry ends exactly at 512 KiB. Cutting at once keeps the record within the
    // 512 one-byte address slots filled per header.
    if (block.size() > 0x7FFFF) cut();
}

// Turns the entries gathered so far into one record with its header and starts an empty block. The
// first record of a directory is TS_INODE, later ones are TS_ADDR.
void dumpcontext::direntry_list::cut()
{
    // Nothing gathered means no record, so flush adds no empty one right after a cut at the exact
    // limit.
    if (block.size() == 0) return;
    endblock();
    uint32_t size = block.size();
    // Entries come in 512-byte blocks but the stream counts in 1024, so an odd number of blocks is
    // filled up: 1536 bytes become 2048. The directory size includes this padding.
    if (size % 1024) block.append(nullptr, 1024 - size % 1024);
    size = block.size();
    total += size;
    record r;
    r.header.assign(1024, 0);
    unsigned char *h = r.header.data();
    owner.put32(h, dumpformat::c_type, records.empty() ? TS_INODE : TS_ADDR);
    owner.put32(h, c_inumber, (uint32_t)inode);
    owner.setattrs(h, dir->element);
    put16_dumporder(h + di_nlink, 2, owner.order);
    uint16_t mode = dir->element.get_mode();
    if (mode == 0 || !S_ISDIR(mode)) {
        // Elements without a directory mode, such as those with mode 0, still have to read as
        // directories; 16895 is octal 40777.
        put16_dumporder(h + di_mode, 16895, owner.order);
    }
    bool plain = (owner.x15() & 2) != 0;
    int32_t attr = 0;
    // The stream-directory mark takes precedence and goes on every record of the directory, while
    // the element's own file system type goes on the first record only.
    if (ntstreams && !plain) {
        attr = 8;
        if (owner.trace())
            debug::print("dumpcontext::add_dirblock tagging dir '%s' as has_ntstreams",
                         dir->element.getpath().unix_image().c_str());
    } else if (records.empty() && dir->element.get_fstype() != 0 && !plain) {
        attr = (int32_t)dir->element.get_fstype();
    }
    if (lara && !plain) owner.put32(h, c_flags, 4096);
    owner.put32(h, dumpformat::c_count, size / 1024);
    for (uint32_t i = 0; i < size / 1024; i++)
        h[c_addr + i] = 1;
    // Parked in the header until flush, which reads it back and hands it to writeheader; do_header
    // sets the word again from that argument.
    owner.put32(h, OFF_ATTR, (uint32_t)attr);
    r.data = block;
    records.push_back(r);
    // The finished entries now belong to the record, so the next ones must go into a new block.
    block = fileref();
    block.create_filelist(65536, true);
    blockend = 0;
    lastlen = -1;
}

// Writes the held records in order. This must wait for the last entry because each header, the
// first included, carries the size of the whole directory.
void dumpcontext::direntry_list::flush()
{
    cut();
    if (records.size() > 1)
        uapp::outputprint(3, "<6482>Handling huge directory: \"%s\", inode=%d, %d 512K blocks, %d bytes",
                          dir->element.getpath().unix_image().c_str(), inode, (int)records.size(),
                          (int)total);
    for (record &r : records) {
        unsigned char *h = r.header.data();
        put64_dumporder(h + di_size, (uint64_t)total, owner.order);
        int32_t attr = (int32_t)get32_dumporder(h + OFF_ATTR, owner.order);
        // The size has to be in place before this call, since do_header computes the checksum over
        // all 1024 bytes.
        owner.writeheader(h, attr, false);
        owner.write(r.data);
    }
    records.clear();
}

// ---- the writer ----

dumpcontext::dumpcontext(context *ownerctx, const fileref &output, bool hostorder, const ustring &targetpath,
                         dumpcatalog *cat)
    : owner(ownerctx), out(output), dumpdate((int32_t)time(nullptr)),
      acltable(new tassoc<scalar<int>, fileref>(4099, true)), target(targetpath),
      renumbering(new tassoc<scalar<int>, int>(10000, false)),
      name_to_inode(new tassoc<ustring, int>(32, true)), is_attr_file(new tassoc<scalar<int>, int>(32, true)),
      catalog(nullptr)
{
    // A null context leaves the option pointer null, which turns off the ACL modes and the
    // catalog.
    const utar_flags_info *f = ownerctx != nullptr ? ownerctx->flags : nullptr;
    netapp = f != nullptr && f->dumpnetapp_acls;
    inode3 = netapp && f->ontap73acls && (debugslot(22) & 4194304) == 0;
    if (f != nullptr && f->ndmpcontrol) catalog = cat;
    // Must be set before the first put32, because all header words are stored in this byte order.
    order.native = hostorder;
    usedmap.create_filelist(1024, true);
    aclmapbits.create_filelist(1024, true);
    zeros.create_filezero(4096);
    // Inode 2 is reserved for the top directory: it is marked as used and maps to itself, so
    // renumber never hands out another number for it.
    markused(usedmap, 2);
    renumbering->set(2, 2);
    unsigned char h[1024] = {};
    put32(h, dumpformat::c_type, TS_TAPE);
    put32(h, dumpformat::c_count, 1);
    h[c_filesys] = '/';
    put32(h, c_flags, 1);
    // This is the first write, so the tape header sits at offset 0 and carries block number 0.
    writeheader(h, 0, false);
    if (x15() & 2) uapp::outputprint(2, "<7221>Not restoring windows file summaries.");
}

// The list elements belong to this object, so pointers from add_directory and directories end
// here. The catalog is left to its owner.
dumpcontext::~dumpcontext()
{
    while (head != nullptr) {
        dirlistelem *n = head->next;
        delete head;
        head = n;
    }
    delete acltable;
    delete renumbering;
    delete name_to_inode;
    delete is_attr_file;
}

int32_t dumpcontext::x15() const
{
    return debugslot(15);
}

bool dumpcontext::trace() const
{
    return (debugslot(2) & 8192) != 0;
}

void dumpcontext::put32(unsigned char *h, uint32_t off, uint32_t v) const
{
    put32_dumporder(h + off, v, order);
}

// Puts a piece at the running offset and moves the offset past it. With no output set the offset
// still moves, so the block numbers in later headers stay the same.
void dumpcontext::write(const fileref &piece)
{
    uint64_t n = piece.size64();
    if (n == 0) return;
    bool allzero = piece.get()->iszero();
    if (!allzero && piece.data() != nullptr) {
        const unsigned char *p = piece.data();
        // Comparing the buffer with itself shifted by one byte proves that all bytes equal the
        // first one, which is zero. A length of 1 compares nothing and rests on p[0] alone.
        allzero = p[0] == 0 && memcmp(p, p + 1, (size_t)n - 1) == 0;
    }
    if (allzero) {
        // Zeros come from the shared zero buffer.
        for (uint64_t done = 0; done < n;) {
            // Goes out in pieces no larger than the 4096-byte buffer: 10000 zero bytes become
            // 4096, 4096 and 1808.
            uint32_t k = (uint32_t)std::min<uint64_t>(n - done, zeros.size());
            if (out.get() != nullptr) out.get()->setslice64(offset, zeros.slice(0, k));
            offset += k;
            done += k;
        }
        return;
    }
    if (out.get() != nullptr) out.get()->setslice64(offset, piece);
    offset += (fileoffset)n;
}

// Fills the words common to all headers and seals the header with its checksum. Any word the
// caller wants must be set before, and a change afterwards would break the sum. With dowrite false
// the offset stays put, and the caller accounts for the header.
void dumpcontext::do_header(unsigned char *h, bool dowrite, int32_t attr, bool nested)
{
    put32(h, c_date, (uint32_t)dumpdate);
    put32(h, c_volume, 1);
    // Counts in 1024-byte blocks, so the offset must still point at this header and not past it.
    put32(h, c_tapea, (uint32_t)(offset / 1024));
    put32(h, dumpformat::c_magic, nested ? (uint32_t)MAGIC_ACL3 : (uint32_t)dumpformat::MAGIC_NEW);
    put32(h, OFF_WORD972, 6);
    put32(h, OFF_WORD980, 8);
    put32(h, OFF_ACLTAG, 0x41434C53);
    put32(h, OFF_FORMAT, 19541206);
    put32(h, OFF_ATTR, (attr != 0 && (x15() & 2) == 0) ? (uint32_t)attr : 0);
    // The field must be zero while summing. The 256 words then add up to CHECKSUM, modulo 2^32,
    // once the difference is stored here.
    put32(h, c_checksum, 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 256; i++)
        sum += get32_dumporder(h + 4 * i, order);
    put32(h, c_checksum, (uint32_t)CHECKSUM - sum);
    if (trace()) {
        debug::print("%s c_spare ", KP_FUNC);
        for (uint32_t i = 0; i < 31; i++) {
            int32_t w = (int32_t)get32_dumporder(h + c_spare + 4 * i, order);
            if (w != 0) debug::print("   [%d]:%d", (int)i, w);
        }
        debug::print("  done");
    }
    if (dowrite) {
        fileref f;
        f.create_filemem_copy(h, 1024);
        write(f);
    }
}

void dumpcontext::writeheader(unsigned char *h, int32_t attr, bool nested)
{
    do_header(h, true, attr, nested);
}

// Sets the bit of an inode, counted from 1: inode 100 is bit 3 of byte 12. Inode 0 has no bit and
// is ignored.
void dumpcontext::markused(fileref &map, uint32_t inode)
{
    if (inode == 0) return;
    uint32_t byte = (inode - 1) / 8;
    // The maps go out in whole 1024-byte blocks.
    uint32_t need = (byte / 1024 + 1) * 1024;
    if (map.size() < need) map.append(nullptr, need - map.size());
    map.dataptr(byte)[0] |= (unsigned char)(1u << ((inode - 1) % 8));
}

// Copies owner, mode, times and the ACL reference into a header. It also marks the ACL inode, and
// outside inode-3 mode that is the only place this happens, so the headers must be built before
// do_acls writes the ACL map.
void dumpcontext::setattrs(unsigned char *h, const DIRELEM &e)
{
    put32(h, di_blocks, 8);
    uint16_t mode = e.get_mode();
    put16_dumporder(h + di_mode, mode, order);
    put32(h, di_uid, e.get_uid());
    put32(h, di_gid, e.get_gid());
    put16_dumporder(h + OFF_UID16, (uint16_t)e.get_uid(), order);
    put16_dumporder(h + OFF_GID16, (uint16_t)e.get_gid(), order);
    put32(h, di_atime, (uint32_t)dumpdate);
    put32(h, di_mtime, e.base_mtime());
    put32(h, di_ctime, e.base_mtime());
    if (S_ISCHR(mode) || S_ISBLK(mode)) put32(h, OFF_RDEV, e.get_rdev());
    dumpDIRELEM d(e);
    uint32_t acl = 0, aclinode = 0;
    fileref data;
    // An element with its own ACL data refers to that ACL; otherwise the inode from the kind 16
    // record is used, if there is one, and is not marked in the map.
    if (netapp && d.netapp_acl(acl, data)) {
        markused(aclmapbits, acl);
        put32(h, OFF_ACLINODE, acl);
    } else if (d.netapp_aclinode(aclinode)) {
        put32(h, OFF_ACLINODE, aclinode);
    }
    if (trace()) debug::print("%s aclinode:%d dh.netapp_aclinode():%d", KP_FUNC, (int)acl, (int)aclinode);
}

// Gives each own number one written number, in the order of first request from 100 up. Own numbers
// 57 and then 12 become 100 and 101, and asking for 57 again returns 100.
int32_t dumpcontext::renumber(int32_t own)
{
    int existing = 0;
    if (renumbering->lookup(own, existing)) return existing;
    int32_t written = nextwritten++;
    renumbering->set(own, written);
    markused(usedmap, (uint32_t)written);
    return written;
}

int32_t dumpcontext::fresh_own()
{
    // Below zero, where no element's own inode number lies: a generated
    // number never collides with a real one met later.
    int32_t own = -(nextown++);
    // Numbered at once, so an item without an inode gets its written number during gen_inodes and
    // not in do_maps.
    renumber(own);
    return own;
}

// An element without a number is found by name in its parent's table, which gen_inodes completes.
// Without a parent it is the top, whose number is rootown; 0 means none is known.
int32_t dumpcontext::own_number(const DIRELEM &e, dirlistelem *parent)
{
    int32_t own = (int32_t)e.get_inode();
    if (own != 0) return own;
    if (parent == nullptr) return rootown;
    int found = 0;
    if (!parent->table->lookup(e.getname(), found))
        uapp::outputprint(3, "<6041>No inode for file %s", e.getname().c_str());
    return found;
}

int32_t dumpcontext::get_seq(const DIRELEM &e, dirlistelem *parent)
{
    int32_t own = own_number(e, parent);
    int seq = 0;
    // The first request for an element lands here and assigns its number. Own number 0 is never
    // mapped, because all unnumbered items would then share one inode.
    if (own == 0 || !renumbering->lookup(own, seq)) {
        debug::print("%s dir=%s, parent=%p, inode=%d, seq=%d", KP_FUNC, e.getpath().unix_image().c_str(),
                     (void *)parent, own, seq);
        if (own == 0) return 0;
        seq = renumber(own);
    }
    return seq;
}

// Unpacks child records one after another. The local out hides the output member of the same name.
std::vector<DIRELEMp> dumpcontext::childrenof(const fileref &children, const upath &parent) const
{
    std::vector<DIRELEMp> out;
    uint64_t pos = 0, size = children.size64();
    while (pos < size) {
        DIRELEMp e(new DIRELEM());
        uint64_t was = pos;
        bool ok = e->initialize(children, pos, parent, false);
        // A record that leaves the position where it was would loop forever, so it ends the list.
        // One that fails but moves the position is left out, and reading goes on.
        if (pos <= was) break;
        if (ok) out.push_back(e);
    }
    return out;
}

// Appends a directory to the list in call order, which is also the order of numbering and writing.
// In inode-3 mode it gathers the children's ACLs too, so these are known before any header is
// written.
dirlistelem *dumpcontext::add_directory(const DIRELEM &dir, const fileref &children, dirlistelem *parent)
{
    std::vector<DIRELEMp> kids = childrenof(children, dir.getpath());
    if (trace()) {
        ustring names;
        for (size_t i = 0; i < kids.size() && i < 4; i++)
            names.append(("[" + std::string(kids[i]->getname().c_str()) + "]").c_str());
        debug::print("%s direlem.path=%s direlem.size=%s data.size=%d data=%s parent=%p, "
                     "inode=%d, skipc=%d mode:%d",
                     KP_FUNC, dir.getpath().unix_image().c_str(),
                     int64_image((int64_t)dir.file_size()).c_str(), (int)children.size64(), names.c_str(),
                     (void *)parent, (int)dir.get_inode(), (int)missingseen, (int)dir.get_mode());
    }
    bool first = !firstadded;
    // Set before the mode test, so a skipped first directory still counts as the first and the
    // next one without a parent becomes inode 2.
    firstadded = true;
    if (dir.get_mode() == 0 && first) {
        debug::print("dumpcontext::dirlistelem skipping '%s'", dir.getpath().unix_image().c_str());
        return nullptr;
    }
    for (const DIRELEMp &k : kids) {
        // Outside inode-3 mode this scan only looks for a missing number, so one find ends it for
        // this and all later directories. Inode-3 mode must see every child to collect the ACLs.
        if (!inode3 && missingseen) break;
        if (k->get_inode() == 0 && !k->isinternal()) {
            if (!missingseen)
                debug::print("%s inode number missing from '%s'", KP_FUNC, k->getname().c_str());
            missingseen = true;
            if (!inode3) break;
        }
        if (inode3) {
            dumpDIRELEM d(*k);
            uint32_t acl = 0;
            fileref data;
            // Several elements may share an ACL inode; the data met first is kept.
            if (d.netapp_acl(acl, data) && !acltable->contains((int)acl)) {
                fileref copy;
                copy.create_filemem_clone(data);
                acltable->set((int)acl, copy);
                markused(aclmapbits, acl);
                if (trace()) debug::print("%s: found ACL inode %d", KP_FUNC, (int)acl);
            }
        }
    }
    // Comes after the ACL scan, so children of a directory outside the target still add their ACLs
    // to the table.
    if (inode3 && target.numelems() > 0 && !(dir.getpath() == target) && !dir.getpath().isunder(target)) {
        debug::print("%s skipping '%s'", KP_FUNC, dir.getpath().unix_image().c_str());
        return nullptr;
    }
    dirlistelem *d = new dirlistelem(dir, children, parent);
    if (!first && parent == nullptr) {
        debug::print("%s: Forcing inode=2, name=%s size=%s data.size=%d parent=%p, inode=%d, "
                     "skipc=%d",
                     KP_FUNC, dir.getname().c_str(), int64_image((int64_t)dir.file_size()).c_str(),
                     (int)children.size64(), (void *)parent, (int)dir.get_inode(), (int)missingseen);
        d->element.set_inode_low(2);
    }
    // Children without a number are left out here; gen_inodes enters them with a generated one.
    for (const DIRELEMp &k : kids)
        if (k->get_inode() != 0) d->table->set(k->getname(), (int)k->get_inode());
    if (tail != nullptr)
        tail->next = d;
    else
        head = d;
    tail = d;
    return d;
}

// Renames the head to the last part of the path and builds one directory for each part above it.
// "/vol/a/b" gives the list vol, a, b, where vol has inode 2 while a and b have 0. gen_inodes has
// to follow, since it fills the tables in which a and b are looked up.
void dumpcontext::insert_target(const ustring &path)
{
    debug::print("%s '%s'", KP_FUNC, path.c_str());
    if (head == nullptr) return;
    std::vector<std::string> parts;
    std::string text(path.c_str());
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('/', p);
        if (e == std::string::npos) e = text.size();
        if (e > p) parts.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    if (parts.empty()) return;
    head->element.setname(ustring(parts.back().c_str()));
    head->element.set_inode_low(0);
    for (size_t i = parts.size() - 1; i-- > 0;) {
        DIRELEM below(head->element);
        fileref rec;
        // The packed record of the element below is the whole child list of the new directory.
        below.dolayout(rec, true);
        DIRELEM up(head->element);
        up.setname(ustring(parts[i].c_str()));
        hashcode h;
        rec.hash(h);
        // do_directories leaves out children with a null hash, so a generated directory is given
        // the hash of its child record before it is packed as a child itself.
        up.sethash(h);
        up.set_inode_low(i == 0 ? 2 : 0);
        dirlistelem *d = new dirlistelem(up, rec, nullptr);
        d->next = head;
        head->parent = d;
        head = d;
    }
}

// Numbers the top if it has none and enters every child in its directory's table. The directory
// elements themselves may stay at 0, because own_number finds them through the parent's table.
void dumpcontext::gen_inodes()
{
    debug::print("%s", KP_FUNC);
    for (dirlistelem *d = head; d != nullptr; d = d->next) {
        if (d->parent == nullptr && d->element.get_inode() == 0) {
            rootown = fresh_own();
            d->element.set_inode_low((uint32_t)rootown);
        }
        for (const DIRELEMp &k : childrenof(d->children, d->element.getpath())) {
            int32_t own = (int32_t)k->get_inode();
            if (own == 0) own = fresh_own();
            d->table->set(k->getname(), own);
        }
    }
}

// The map must be a whole number of 1024-byte blocks, which markused sees to.
void dumpcontext::mapsrecord(int32_t type, int32_t inode, const fileref &map)
{
    unsigned char h[1024] = {};
    put32(h, dumpformat::c_type, (uint32_t)type);
    put32(h, c_inumber, (uint32_t)inode);
    put32(h, dumpformat::c_count, map.size() / 1024);
    writeheader(h, 0, false);
    write(map);
}

// Every number has to be assigned before the maps go out, because a bit set later would not reach
// the stream. Directories are numbered first and the files after them.
void dumpcontext::do_maps()
{
    for (dirlistelem *d = head; d != nullptr; d = d->next)
        get_seq(d->element, d->parent);
    for (dirlistelem *d = head; d != nullptr; d = d->next)
        for (const DIRELEMp &k : childrenof(d->children, d->element.getpath()))
            if (!k->isdir() && !k->gethash().isnull()) get_seq(*k, d);
    mapsrecord(TS_CLRI, 0, usedmap);
    mapsrecord(TS_BITS, 2, usedmap);
}

// Lays out each directory as its own and its children's entries, then, unless x15 bit 2 is set, a
// separator and the LARA names, and last a closing entry.
void dumpcontext::do_directories()
{
    bool plain = (x15() & 2) != 0;
    for (dirlistelem *d = head; d != nullptr && running(); d = d->next) {
        int32_t self = get_seq(d->element, d->parent);
        direntry_list list(*this, self, d);
        std::string path(d->element.getpath().unix_image().c_str());
        size_t at = path.find("_ntstreams_");
        // The part of the path before the marker names the file that owns the streams:
        // "/v/f_ntstreams_" is entered as "/v/f". streamwords later looks that path up to link the
        // file to this directory.
        bool ntdir = at != std::string::npos && !plain;
        if (ntdir) {
            ustring owner(path.substr(0, at).c_str());
            name_to_inode->set(owner, self);
            if (trace())
                debug::print("dumpcontext::direntry_list found _ntstreams_ on '%s', start:%d  "
                             "name_to_inode.enter('%s', "
                             "inode %d)",
                             path.c_str(), (int)at, owner.c_str(), self);
        }
        list.add(ustring("."), self, false, 1, false);
        // The top directory has no parent and names itself as its own "..".
        int32_t up = d->parent != nullptr ? get_seq(d->parent->element, d->parent->parent) : self;
        list.add(ustring(".."), up, false, 2, false);
        std::vector<DIRELEMp> kids = childrenof(d->children, d->element.getpath());
        for (const DIRELEMp &k : kids) {
            if (trace()) debug::print("%s name:%s", KP_FUNC, k->getname().c_str());
            // Such children get no entry, and do_maps gives the files among them no number.
            if (k->gethash().isnull()) {
                debug::print("%s zero hashcode '%s'", KP_FUNC, k->getname().c_str());
                continue;
            }
            int32_t seq = get_seq(*k, d);
            if (ntdir) {
                // Keyed by the written number, so an element handed in later for its file header
                // must carry that number too.
                is_attr_file->set(seq, self);
                if (trace()) debug::print("%s is_attr_file.enter(%d, %d)", KP_FUNC, seq, self);
            }
            list.add(k->getname(), seq, false, k->getname().length(), !k->isinternal());
            ustring alt;
            // The alternate name follows its main entry with inode 0 and is kept out of the
            // catalog.
            if (!plain && k->getrecord12(alt) && alt.length() > 0)
                list.add(alt, 0, false, alt.length(), false);
        }
        if (!plain) {
            list.add(ustring("/"), 0, false, 1, false);
            // The second "/" starts a new 512-byte block, and so does the first LARA entry below,
            // which keeps the raw names in blocks of their own.
            list.add(ustring("/"), 0, true, 1, false);
            bool firstlara = true;
            for (const DIRELEMp &k : kids) {
                DIRELEM_netapp n(*k);
                std::vector<fileref> items;
                int32_t seq = get_seq(*k, d);
                if (trace())
                    debug::print("%s looking for LARA inode:%d name:%s", KP_FUNC, seq, k->getname().c_str());
                if (!n.netapp_LARA(items) || items.empty()) {
                    if (trace())
                        debug::print("%s no LARA for inode:%d name:%s", KP_FUNC, seq, k->getname().c_str());
                    continue;
                }
                list.lara = true;
                for (size_t i = 0; i < items.size(); i++) {
                    fileref item;
                    // The inode is patched into bytes 4 to 7 of the first item, so the change is
                    // made in a clone and not in the element's record.
                    item.create_filemem_clone(items[i]);
                    if (i == 0 && item.size() >= 8) {
                        put32_dumporder(item.data() + 4, (uint32_t)seq, order);
                        if (trace())
                            debug::print("%s first string LARA_name:%s LARA_inode:%d size:%d", KP_FUNC,
                                         k->getname().c_str(), seq, (int)item.size());
                    }
                    std::string raw((const char *)item.data(), item.size());
                    list.add(ustring(raw.c_str(), (int)raw.size()), 0, firstlara, item.size(), false);
                    firstlara = false;
                }
            }
        }
        // Closes the directory with a block of its own. The entry is 12 bytes long with name
        // length 0, and endblock stretches it by 500 to the full 512.
        list.add(ustring(""), 0, true, 0, false);
        list.flush();
    }
}

// Returns the attribute word, where a later match replaces an earlier one: 2 for a file that has a
// stream directory, then streamfile for a file inside one, then the element's own file system type
// if it is not 0. Both maps are filled by do_directories.
int32_t dumpcontext::streamwords(unsigned char *h, const DIRELEM &e, int32_t streamfile, const char *who,
                                 const char *tag)
{
    if (x15() & 2) return 0;
    int32_t attr = 0;
    int stream = 0, dir = 0;
    if (name_to_inode->lookup(e.getpath().unix_image(), stream)) {
        put32(h, OFF_NTDIR, (uint32_t)stream);
        attr = 2;
        if (trace())
            debug::print("dumpcontext::%s found acldir name_to_inode.lookup(%s):%d", who,
                         e.getpath().unix_image().c_str(), stream);
    }
    if (is_attr_file->lookup((int)e.get_inode(), dir)) {
        attr = streamfile;
        if (trace())
            debug::print("dumpcontext::%s found %s is_attr_file.lookup(%d):%d", who, tag, (int)e.get_inode(),
                         dir);
    }
    if (e.get_fstype() != 0) attr = (int32_t)e.get_fstype();
    return attr;
}

// Builds the header for one slice of at most 512 KiB. A file of 600000 bytes takes two calls:
// 524288 bytes in 512 blocks, then 75712 bytes in 74 blocks. The inode is taken from the element
// as it stands, so the caller must already have put in the written number.
bool dumpcontext::do_file_header(fileref &header, fileoffset &slicesize, const DIRELEM &e,
                                 fileoffset startoffset)
{
    if (trace())
        debug::print("%s %10d path:%s startoff:%s", KP_FUNC, (int)e.get_inode(),
                     e.getpath().unix_image().c_str(), int64_image(startoffset).c_str());
    if (e.file_size() == 0) {
        do_zero_length_file(e, header);
        slicesize = 0;
        // The helper leaves the offset alone, so the header is counted here.
        offset += 1024;
        return true;
    }
    slicesize = std::min<fileoffset>((fileoffset)e.file_size() - startoffset, SLICE);
    if (trace())
        debug::print("%s filesize:%s, startoff:%s, slicesize:%s", KP_FUNC,
                     int64_image((int64_t)e.file_size()).c_str(), int64_image(startoffset).c_str(),
                     int64_image(slicesize).c_str());
    unsigned char h[1024] = {};
    bool first = startoffset == 0;
    put32(h, dumpformat::c_type, first ? TS_INODE : TS_ADDR);
    setattrs(h, e);
    put64_dumporder(h + di_size, e.file_size(), order);
    put16_dumporder(h + di_nlink, (uint16_t)e.get_links(), order);
    // Elements without a type in their mode are written as regular files.
    if ((e.get_mode() & S_IFMT) == 0) put16_dumporder(h + di_mode, (uint16_t)(e.get_mode() | S_IFREG), order);
    uint32_t blocks = (uint32_t)((slicesize + 1023) / 1024);
    put32(h, dumpformat::c_count, blocks);
    for (uint32_t i = 0; i < blocks; i++)
        h[c_addr + i] = 1;
    put32(h, c_inumber, e.get_inode());
    int32_t attr = streamwords(h, e, 5, "do_file_header", "1");
    if (!first) attr = 0; // a continuation carries no attribute word
    // Must come before the offset moves, as the block number in the header is that of the header
    // itself.
    do_header(h, false, attr, false);
    header.create_filemem_copy(h, 1024);
    offset += 1024 + 1024 * (fileoffset)blocks;
    if (trace())
        debug::print("%s returns %s (streamoffset:%s)", KP_FUNC, "true", int64_image(offset).c_str());
    return true;
}

// Makes a header without data blocks. The stream offset is not moved, so a direct caller has to
// account for the 1024 bytes.
void dumpcontext::do_zero_length_file(const DIRELEM &e, fileref &header)
{
    if (trace()) debug::print("%s(%s)", KP_FUNC, e.getpath().unix_image().c_str());
    unsigned char h[1024] = {};
    put32(h, dumpformat::c_type, TS_INODE);
    setattrs(h, e);
    put16_dumporder(h + di_nlink, (uint16_t)e.get_links(), order);
    if ((e.get_mode() & S_IFMT) == 0) put16_dumporder(h + di_mode, (uint16_t)(e.get_mode() | S_IFREG), order);
    put32(h, c_inumber, e.get_inode());
    int32_t attr = streamwords(h, e, 4, "do_zero_length_file", "2");
    do_header(h, false, attr, false);
    header.create_filemem_copy(h, 1024);
}

// The loop tests at its end, so an empty file still gets its one header.
void dumpcontext::write_file(const DIRELEM &e, const fileref &data)
{
    fileoffset start = 0;
    do {
        fileref header;
        fileoffset slice = 0;
        fileoffset at = offset;
        do_file_header(header, slice, e, start);
        // do_file_header has already moved the offset past header and slice, and write moves it
        // again, so it is set back first.
        offset = at;
        write(header);
        if (slice > 0) {
            // The data may be shorter than the element's size and the missing part is filled with
            // zeros, since the header has already promised the blocks. With size 3000 and 2000
            // bytes of data, 3072 bytes are due and 1072 of them are padding.
            fileoffset have = std::min<fileoffset>(slice, (fileoffset)data.size64() - start);
            if (have > 0) write(data.slice64(start, have));
            fileoffset padded = (slice + 1023) / 1024 * 1024;
            fileref pad;
            pad.create_filezero((uint32_t)(padded - std::max<fileoffset>(have, 0)));
            write(pad);
        }
        start += slice;
    } while (start < (fileoffset)e.file_size() && running());
}

// Returns header and data as one piece, padded to 1024: 100 bytes of ACL data give 2048 bytes.
// Nothing is written here; nested selects the other magic for records that go inside inode 3.
fileref dumpcontext::aclrecord(uint32_t aclinode, const fileref &data, bool nested, const DIRELEM &element)
{
    unsigned char h[1024] = {};
    put32(h, dumpformat::c_type, TS_INODE);
    put32(h, c_inumber, aclinode);
    setattrs(h, element);
    // Has to follow setattrs, which may have put the element's own ACL inode in this word.
    put32(h, OFF_ACLINODE, 1);
    uint32_t size = data.size();
    put64_dumporder(h + di_size, size, order);
    uint32_t blocks = (size + 1023) / 1024;
    put32(h, dumpformat::c_count, blocks);
    for (uint32_t i = 0; i < blocks && i < NADDR; i++)
        h[c_addr + i] = 1; // ACL data is at most 64 KiB
    do_header(h, false, 0, nested);
    fileref rec;
    rec.create_filelist(1024 + blocks * 1024, false);
    rec.append(h, 1024);
    if (size > 0) rec.append_fileref(data);
    rec.append(nullptr, blocks * 1024 - size);
    return rec;
}

// The inverse of markused: bit 3 of byte 12 is inode 100. Walking bytes and bits upwards gives the
// ascending order.
std::vector<uint32_t> dumpcontext::markedacls() const
{
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < aclmapbits.size(); b++)
        for (uint32_t k = 0; k < 8; k++)
            if ((aclmapbits.dataptr(b)[0] >> k) & 1) out.push_back(b * 8 + k + 1);
    return out;
}

// The inode map in the TS_EOM record lists what has been marked so far, so the directories and
// files must be written before it.
void dumpcontext::do_acls()
{
    if (!netapp) return;
    do_end();
    mapsrecord(TS_EOM, 0, aclmapbits);
    if (inode3) {
        for (uint32_t acl : markedacls()) {
            fileref data;
            // Inodes without stored data get no record, although their bit is in the map.
            if (acltable->lookup((int)acl, data)) write(aclrecord(acl, data, false, DIRELEM()));
        }
        return;
    }
    for (dirlistelem *d = head; d != nullptr && running(); d = d->next)
        for (const DIRELEMp &k : childrenof(d->children, d->element.getpath())) {
            dumpDIRELEM n(*k);
            uint32_t acl = 0;
            fileref data;
            if (n.netapp_acl(acl, data)) write(aclrecord(acl, data, false, *k));
        }
}

// Collects all ACL records in one buffer and writes it as the contents of a file with inode 3.
// renumber hands out 100 and up, so 3 never clashes with a renumbered item and sorts before all
// files.
void dumpcontext::do_netapp_inode3_acls()
{
    if (!inode3) return;
    if (trace()) debug::print("%s: creating inode 3", KP_FUNC);
    fileref all;
    all.create_filelist(65536, true);
    for (uint32_t acl : markedacls()) {
        fileref data;
        if (acltable->lookup((int)acl, data)) all.append_fileref(aclrecord(acl, data, true, DIRELEM()));
    }
    if (trace()) debug::print("%s: sending inode 3", KP_FUNC);
    DIRELEM e;
    e.set_inode_low(3);
    // write_file takes its slice count and header size from the element, so the size must be set
    // on it first.
    e.set_nominalsize(all.size64());
    write_file(e, all);
}

void dumpcontext::do_end()
{
    unsigned char h[1024] = {};
    put32(h, dumpformat::c_type, TS_END);
    put32(h, dumpformat::c_count, 1);
    h[c_addr] = 1;
    writeheader(h, 0, false);
}

// Without a context there is no loop to run, which counts as success. The cycle lives on the stack
// and so lasts just as long as the loop call.
uint8_t dumpcontext::runloop()
{
    if (owner == nullptr) return 0;
    dumpcycle c(owner);
    uint8_t result = owner->loop();
    if (result != 0) debug::print("main loop returns error");
    return result;
}
