// NDMP dump streams (BSD dump records with NetApp ACL words): the reader that
// cuts a stream into one entry per dump item and keeps the stream's maps, the
// directory and ACL maps, the output pipe of a dump stream, the converter of a
// stored dump file record back into the plain file, and the decoder of the
// owner inode of an NT-stream directory.
//
// A dump record is a 1024-byte header and its 1024-byte blocks; integers are
// in the stream's byte order, which the reader learns from the first header.
//
// Thread safety: each object belongs to one thread; the maps take no lock.
#pragma once

#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/container/dumpformat.h"
#include "quillet/container/parsestream.h"
#include "quillet/container/pipe_control.h"
#include "quillet/base/fileref.h"

#include <stdint.h>
#include <vector>

class context;

namespace dumpstream
{
// Record types.
enum : int32_t { TS_TAPE = 1, TS_INODE = 2, TS_BITS = 3, TS_ADDR = 4, TS_END = 5, TS_CLRI = 6, TS_EOM = 7 };
// Magic of an ACL record carried inside inode 3; the sum of a header's words.
enum : int32_t { MAGIC_ACL3 = 60023, CHECKSUM = 84446 };
// Header fields, by their names in the dump format, at their byte offsets;
// the OFF_ words have no name there.
enum : uint32_t {
    c_date = 4,
    c_ddate = 8,
    c_volume = 12,
    c_tapea = 16,
    c_inumber = 20,
    c_checksum = 28,
    di_mode = 32,
    di_nlink = 34,
    OFF_UID16 = 36,
    OFF_GID16 = 38,
    di_size = 40,
    di_atime = 48,
    di_mtime = 56,
    di_ctime = 64,
    OFF_RDEV = 72,
    di_blocks = 136,
    di_uid = 144,
    di_gid = 148,
    c_addr = 164,
    c_level = 692,
    c_filesys = 696,
    c_flags = 888,
    c_spare = 900,
    OFF_NTDIR = 968,
    OFF_WORD972 = 972,
    OFF_WORD980 = 980,
    OFF_ACLINODE = 988,
    OFF_ACLTAG = 992,
    OFF_FORMAT = 996,
    OFF_ATTR = 1004
};
enum : uint32_t { NADDR = 512 };

// Directory map: directory inode -> record of 32-bit host-order words: the
// inode, a second word (di_mtime), a third word (its ACL inode), the count n
// and n children in directory order (the first two: itself and its parent).
// Key 0 holds the version entry {0, 2, 0, 2, 0, 0}.
class dirmap : public tassoc<scalar<int>, fileref>
{
  public:
    dirmap();

    // Writes the record of inode.
    void store(int32_t inode, uint32_t second, uint32_t third, const std::vector<uint32_t> &children);
    // The children and the second and third words of inode; false when absent.
    bool read(int32_t inode, std::vector<uint32_t> &children, uint32_t &second, uint32_t &third) const;
    // The same without the first two children.
    bool readchildren(int32_t inode, std::vector<uint32_t> &children) const;
    // Appends child unless present (a missing record starts as inode, 0).
    void addchild(int32_t inode, uint32_t child);
    // Takes child out; the record goes when fewer than four would be left.
    void removechild(int32_t inode, uint32_t child);
    // Clears the map and reads a flattened map back; false (map left with
    // what was read) when the buffer ends inside a record.
    bool load(const fileref &flat);
    // The whole map in one contiguous buffer, records by ascending inode.
    fileref flatten() const;
    void print() const;
    // The version of the version entry (2 unless a loaded map said otherwise).
    uint32_t version() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// ACL map: ACL inode -> the inodes that use it, in the directory map's
// layout; the first two users are the ACL inode itself and 0.
class aclmap : public dirmap
{
  public:
    aclmap() = default;
};

// The reader of a dump stream. Entries: "start", "inode.use.map",
// "inode.stream.map", every inode by kind and number, "end.1",
// "inode.acl.map" and the ACL section's inodes, "end.2"; each entry hands out
// its record's bytes, header included, through readdata.
class parser : public parsestream
{
  public:
    // owner: the run's context whose options are read (null: none set).
    parser(context *owner, const ustring &input, int32_t options);
    ~parser() override;

    bool getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata) override;
    // Bytes of the current entry; 0 at its end, -1 on failure.
    int64_t readdata(void *buffer, int64_t count) override;

    // The next item against the previous backup's type map: 0 outside
    // curdir or the end, 1 deeper (name: the subdirectory), 2 a stream
    // entry, 3 a deleted inode (name: the child).
    int next_modified_path(const upath &curdir, ustring &name);
    // Checks the three bitmaps against the type map; the number of errors.
    int validate_bitmaps(bool fixacls);
    // Files of the backup (kind 2), limited to those set in bits when it is not empty.
    uint32_t filecount(const inodetypemap &types, const inodemap &bits) const;

    // The type map; the owner loads the previous backup's kinds into it first.
    void settypemap(const fileref &image);
    const inodetypemap &typemap() const { return types; }
    inodemap usemap() const { return inodemap(inuse); }
    inodemap streammap() const { return inodemap(instream); }
    inodemap aclbitmap() const { return inodemap(aclbits); }
    dirmap &directories() { return *dirs; }
    aclmap &acls() { return *aclusers; }
    bool inaclsection() const { return aclsection; }
    context *ownercontext() const { return owner; }
    int32_t basedate() const { return base_date; }

  private:
    bool debugbit(int slot, int32_t bit) const;
    bool fail(const char *reason);
    int64_t nextheader();
    void handleheader();
    void finishdirectory();
    void parsedirectory(const fileref &dir);
    void collect(unsigned char *bytes, int64_t n, int64_t dataoff);
    void updateaclmap(DIRELEM &element, int64_t noted);
    void growtypes(uint64_t bytes);
    int32_t word(uint32_t off) const;
    bool scanto(int phase, uint32_t inode, uint32_t &deleted);
    void makeitem(const upath &path, int result);

    context *owner;
    bool ontap73acls;
    unsigned char header[1024];   // the current record's header
    dumporder order;              // learnt from the first header
    bool seenheader = false;      // the first header was checked
    int32_t curtype = 0;          // c_type of the current header
    int64_t recordsize = 0;       // bytes of the open record
    int64_t handed = -1;          // bytes of it handed out; -1: no record open
    bool headerpending = false;   // a header that opens the next entry
    bool streamdone = false;      // end of the stream reached
    bool broken = false;          // a failure stopped the stream
    int64_t inode3left = 0;       // bytes of inode 3's record still to come
    bool aclsection = false;      // TS_EOM seen
    int32_t base_date = 0;        // c_ddate of TS_TAPE
    fileref pending;              // the directory being read (headers and data)
    fileref inuse, instream, aclbits; // TS_CLRI, TS_BITS and TS_EOM bitmaps
    inodetypemap types;           // kinds by inode, updated as entries pass
    inodetypemap snapshot;        // taken by the first next_modified_path
    bool havesnapshot = false;
    dirmap *dirs;
    aclmap *aclusers;
    // next_modified_path: the entry waiting behind a deletion, and the item
    // handed out until the caller reaches its directory.
    uint32_t scaninode = 1;
    int scanphase = 0;
    bool haveentry = false;
    upath entrypath;
    uint32_t entryinode = 0;
    int entrykind = 0;
    bool haveitem = false;
    upath itempath;
    int itemresult = 0;
};
// The output pipe of a dump stream: it makes no entry headers (addfile is
// refused), the stream passes through as reserved data slices.
class pipectrl : public pipe_control
{
  public:
    explicit pipectrl(const fileref &output) : pipe_control(1024, FORMAT_DUMP, output) {}

    bool fillheader(fileref &header, fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                    const DIRELEM &element, const ustring &path, int ftype, const ustring &linkname,
                    fileoffset startoffset) override;
    // The next size bytes of the output as a slice at the current offset.
    bool reserve_more_data(const DIRELEM &element, const ustring &path, int ftype, fileoffset size,
                           fileref &slice) override;
};

// The owner inode of a directory named "..._ntstreams_<digits>": base 32,
// least significant digit first; 0 for no such name, a bad digit (warned
// about) or a sum that turns negative.
int32_t ntstreams_owner(const ustring &name);
} // namespace dumpstream

// Turns a stored file record (headers, continuation headers and the blocks
// present) back into the plain file: the caller feeds each header to
// parsefileheader and follows get_next_action.
class crossplatform_ctl
{
  public:
    enum : int { ACTION_COPY = 0, ACTION_HOLE = 1, ACTION_HEADER = 2, ACTION_DONE = 3 };

    explicit crossplatform_ctl(const ustring &path);

    // One 1024-byte header of the record (its first c_count block entries are
    // used); size out is its di_size. False for
    // a buffer not in memory, shorter than a header, or of another inode.
    bool parsefileheader(const fileref &header, int32_t inode, int64_t &size);
    // The next step: copy or hole of nbytes from backuploc to fileloc, read
    // the next header at backuploc, or done.
    int get_next_action(int64_t &backuploc, int64_t &fileloc, int32_t &nbytes);
    void dump() const;

    void set_backup_size(int64_t n) { m_backup_size = n; }
    int64_t backup_loc() const { return m_backup_loc; }
    int64_t outfile_size() const { return m_outfile_size; }

  private:
    int64_t m_backup_size = 0;
    int64_t m_backup_loc = 0;
    int64_t m_outfile_size = 0;
    int64_t m_outfile_loc = 0;
    int32_t m_hdr_loc = 512; // no header parsed yet
    int32_t m_count = 0;
    unsigned char m_addr[512] = {};
    ustring m_path;
};
