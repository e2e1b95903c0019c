// DIRELEM: one backed-up directory entry (file, directory, link, device or
// other object) with its content hash, times, sizes, flag bytes, name, full
// path, platform attributes, typed records and the locations of its stored
// data and metadata. The backup cycles build one per entry they walk, the
// packed-record code turns it into bytes and back, restore applies it and the
// listings read it. DIRELEMp is the counted handle that shares elements
// between cycles.
//
// Thread safety: an element carries no lock; one cycle changes it at a time
// and others only read it after it was handed on. The reference count and the
// DIRELEMp pointer change atomically. The process-wide switches below are set
// before a run and only read during it.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/direlem/location.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xml_message.h"

#include <atomic>
#include <map>
#include <memory>
#include <stdint.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The platform attributes of an element; owned by it.
struct direlemimpl {
    struct unixregs {
        uint16_t st_mode;  // file type and permission bits as found
        uint32_t st_uid;   // owner
        uint32_t st_gid;   // group
        uint32_t st_dev;   // device of the entry's file system
        uint32_t st_ino;   // low 32 bits of the inode number
        uint32_t st_nlink; // link count
        uint32_t st_rdev;  // device number of a node, or the inode's high word
    };

    dirreclist dirrecs;   // the element's typed records
    unixregs unixreg;     // Unix attributes
    uint16_t restoremode; // mode to restore: as found, then as the security capture reports
    uint32_t winattr;     // Windows attribute word (kinds 3 and 4)
    fileref security;     // captured extended attributes and ACLs; may be empty
    int64_t blocks512;    // 512-byte blocks the entry held when stat'ed, -1 unknown; not stored

    direlemimpl();
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class DIRELEM : public countptr
{
  public:
    // Element kinds.
    enum : uint8_t {
        kind_none = 0,
        kind_unix = 1,
        kind_unixsp = 2,
        kind_fat32 = 3,
        kind_winnt = 4,
        kind_mapi = 9,
        kind_unix11 = 11,
        kind_unix21 = 21,
    };
    // base_attr bits.
    enum : uint8_t {
        attr_readonly = 0x01,
        attr_hidden = 0x02,
        attr_system = 0x04,
        attr_link = 0x08,
        attr_dir = 0x10,
        attr_internal = 0x20,
        attr_dontstat = 0x40,
        attr_block = 0x80,
    };

    // An empty element: kind 1, null hash, fresh zeroed platform attributes.
    DIRELEM();
    // An empty element, then a copy of o (see operator=).
    DIRELEM(const DIRELEM &o);
    // An element of the entry at path (initialize_path); extattr3 bit 0 is
    // set when the entry cannot be found.
    explicit DIRELEM(const upath &path, bool ismapi = false, bool follow = false);
    // Copies the element's contents except attrkinds, prevlength,
    // aclcaptured, spare232 and hfsflag; nothing on self-assignment. The
    // copy gets records of its own, so changing them leaves o's alone.
    DIRELEM &operator=(const DIRELEM &o);
    // As operator=, for an o that is dropped next: its records and path are
    // handed over rather than copied; o is left without records and with
    // this element's old path.
    void take(DIRELEM &o);
    ~DIRELEM() override;

    // Elements come from the pool as "DIRELEM".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // True when the element has a kind-34 (data regions) record.
    virtual bool hasdirrec34() const;

    // ---- fields ----
    const hashcode &gethash() const { return file_hash; }
    // Sets the hash; with alsometadataid the metadata identifier takes it too
    // (a missing identifier marks the run fatal).
    void sethash(const hashcode &h, bool alsometadataid = false);
    uint32_t base_mtime() const { return base_mtime_; }
    void set_base_mtime(uint32_t t) { base_mtime_ = t; }
    uint8_t get_flags() const { return base_attr; }
    uint8_t getkind() const { return kind; }
    void setkind(uint8_t k) { kind = k; }
    uint64_t file_size() const { return nominalsize; }
    // Sets nominalsize and recordsize.
    void set_nominalsize(uint64_t n) { nominalsize = recordsize_ = n; }
    uint64_t recordsize() const { return recordsize_; }
    void set_recordsize(uint64_t n) { recordsize_ = n; }
    const ustring &getname() const { return file_name; }
    void setname(const ustring &n) { file_name = n; }
    // The name's text from its last '.' after the last '/'; empty when none.
    ustring getextension() const;
    const upath &getpath() const { return path; }
    void setpath(const upath &p) { path = p; }
    void setpath(upath &&p) { path = std::move(p); }

    uint16_t get_mode() const { return impl->unixreg.st_mode; }
    uint16_t get_restoremode() const { return impl->restoremode; }
    uint32_t get_uid() const { return impl->unixreg.st_uid; }
    uint32_t get_gid() const { return impl->unixreg.st_gid; }
    // Mode (also as restoremode), owner and group; kind 0 becomes 1.
    void set_unixattrs(uint16_t mode, uint32_t uid, uint32_t gid);
    uint32_t get_fstype() const { return impl->unixreg.st_dev; }
    void set_fstype(uint32_t dev);
    uint32_t get_inode() const { return impl->unixreg.st_ino; }
    void set_inode_low(uint32_t ino);
    uint32_t get_links() const { return impl->unixreg.st_nlink; }
    // 512-byte blocks the entry held at its last stat fill; -1 when not known.
    int64_t get_blocks512() const { return impl->blocks512; }
    void set_links(uint32_t n);
    uint32_t get_rdev() const { return impl->unixreg.st_rdev; }
    void set_rdev(uint32_t r);
    // st_rdev as high and st_ino as low word.
    uint64_t get_inode64() const;
    void set_inode64(uint64_t ino);
    // The 64-bit inode when the kind-50 record says so, else st_ino.
    uint64_t effective_inode() const;
    // Kind 2 with device, 64-bit inode and link count.
    void set_inodeinfo(uint32_t dev, uint64_t ino, uint32_t nlink);
    void set_unixsp() { kind = kind_unixsp; }
    uint32_t get_winattr() const { return impl ? impl->winattr : 0; }
    // Stores the word and copies its bits 0, 1, 2 and 4 into base_attr.
    void set_winattr(uint32_t w);

    uint32_t get_prevcontainer() const { return prevcontainer; }
    uint64_t get_prevoffset() const { return prevoffset; }
    uint64_t get_prevlength() const { return prevlength; }
    void set_prevcontainer(uint32_t v) { prevcontainer = v; }
    void set_prevoffset(uint64_t v) { prevoffset = v; }
    void set_prevlength(uint64_t v) { prevlength = v; }
    uint8_t get_useelemloc() const { return useelemloc; }
    void set_useelemloc(uint8_t v) { useelemloc = v; }
    const fileref &recordfile() const { return recordfile_; }
    void set_recordfile(const fileref &f) { recordfile_ = f; }

    // out shares the security object; true. A capture the walk left for
    // later is made first.
    bool getsecurity(fileref &out) const;
    bool setsecurity(const fileref &s);
    uint32_t securitysize() const
    {
        resolve_security();
        return impl->security.size();
    }
    void clearsecurity()
    {
        security_left = 0;
        impl->security.release();
    }
    // The walk leaves the capture of a file's attributes and ACLs for later
    // (left_unread); reuse_security then takes the previous backup's digest
    // for them, or the first use of the security object captures it.
    void leave_security_unread() { security_left = 1; }
    bool security_unread() const { return security_left == 1; }
    void reuse_security(const ustring &digest)
    {
        security_left = 2;
        reused_digest = digest;
    }
    // The previous backup's digest taken in place of a capture (empty: none taken).
    bool security_reused(ustring &digest) const
    {
        if (security_left != 2) return false;
        digest = reused_digest;
        return true;
    }
    // Captures a security object left for later now (nothing otherwise).
    void resolve_security() const;

    // The held data location itself (shared, may be null); location() gives it as a value.
    const std::shared_ptr<::location> &getdataloc() const { return dataloc; }
    // Holds a copy of l as dataloc, leaving the typed records alone.
    void setdataloc(const ::location &l) { dataloc = newlocation(l); }
    // The same for a held location: one that nothing else holds is taken
    // itself rather than copied; an empty l drops dataloc. l is empty afterwards.
    void setdataloc(std::shared_ptr<::location> &&l);
    // Drops dataloc and the kind 26, 36 and 45 records.
    void cleardataloc();
    std::shared_ptr<::location> getmetaloc() const { return metaloc; }
    void setmetaloc(const ::location &l) { metaloc = newlocation(l); }
    std::shared_ptr<baselocation> getmetadataid() const { return metadataid; }
    // Drops the current identifier (and kind 48), then holds a copy of b.
    void setmetadataid(const baselocation &b);
    void clearmetadataid();

    uint8_t get_aclcaptured() const { return aclcaptured; }
    const std::vector<uint32_t> &getattrkinds() const { return attrkinds; }
    // Appends code | flag << 24 unless it is already there.
    void add_attrkind(uint32_t code, uint8_t flag);

    // The record list (never null while the element lives).
    dirreclist *dirrecs() { return &impl->dirrecs; }
    const dirreclist *dirrecs() const { return &impl->dirrecs; }

    // ---- flags ----
    bool isdir() const { return base_attr & attr_dir; }
    void set_isdir(bool on) { setbit(base_attr, attr_dir, on); }
    // true: directory and not a link; false: not a link.
    void set_isdirlink(bool dir);
    bool islink() const { return base_attr & attr_link; }
    void set_islink() { base_attr |= attr_link; }
    bool isreadonly() const { return base_attr & attr_readonly; }
    bool ishidden() const { return base_attr & attr_hidden; }
    void set_hidden() { base_attr |= attr_hidden; }
    void set_hasattrblock() { base_attr |= attr_block; }
    bool isinternal() const { return base_attr & attr_internal; }
    void set_internal(bool on = true) { setbit(base_attr, attr_internal, on); }
    bool dont_stat() const { return base_attr & attr_dontstat; }
    void set_dont_stat(bool on = true) { setbit(base_attr, attr_dontstat, on); }
    bool is_marked() const { return extattr2 & 0x01; }
    void set_marked(bool on = true) { setbit(extattr2, 0x01, on); }
    void set_marked_dir();
    bool ismapi() const { return extattr2 & 0x02; }
    void set_mapi();
    // The hash names one atomic chunk. Kept in the second flag byte: bit 3
    // of the first is the link bit, which a file's data must never set.
    bool isatomic() const { return extattr2 & 0x10; }
    void set_atomic(bool on = true) { setbit(extattr2, 0x10, on); }
    bool extflag5() const { return extattr2 & 0x20; }
    void set_extflag5(bool on = true) { setbit(extattr2, 0x20, on); }
    void set_extattr2_bit7() { extattr2 |= 0x80; }
    uint8_t get_extattr2() const { return extattr2; }
    uint8_t get_extattr3() const { return extattr3; }
    void set_extattr3(uint8_t v) { extattr3 = v; }
    uint8_t get_extattr4() const { return extattr4; }
    // The entry was not found on disk.
    bool notfound() const { return extattr3 & 0x01; }
    void set_marker255(bool on = true) { setbit(extattr3, 0x08, on); }
    bool ismarker255() const { return extattr3 & 0x08; }
    bool extattr4_bit2() const { return extattr4 & 0x04; }
    void set_extattr4_bit2(bool on = true) { setbit(extattr4, 0x04, on); }
    // extattr3 bit 1, or a Unix-group FIFO.
    bool nodata() const;
    // Setting it turns kind 4 into 3.
    void set_nodata(bool on);
    // Clears the FIFO bit of the mode of an element without data.
    void clear_fifo_if_nodata();
    bool isunix() const;
    bool isdotname() const;
    bool iswinnt() const { return kind == kind_winnt; }
    bool iskind11() const { return kind == kind_unix11; }
    bool iskind21() const { return kind == kind_unix21; }
    bool iskind34() const;
    bool is_special() const;
    bool is_special_nonlink() const { return is_special() && !islink(); }
    bool needsdata() const;
    bool isemptycontent() const { return file_hash == hashcode::emptyhash(); }
    bool isnullhashspecial() const;
    bool isregularcontent() const { return !nodata() && !is_special_nonlink(); }
    bool isdriveroot() const;
    bool isshareroot() const;
    // Platform family of a kind: 1 Unix, 2 Windows, 3 MAPI, 0 other.
    static int platformfamily(int kind);

    // Windows-only notions answer constants here.
    bool streamflag() const { return false; }
    bool skiptest1() const { return false; }
    bool skiptest2(bool) const { return false; }
    bool skiptest3() const { return false; }
    bool noteread() const { return true; }
    bool needsextflag() const { return false; }
    void setextflag() {}
    // The reparse kind lives in the element's reparse record (kind 46, else
    // 18), so a link's kind travels with its target: nothing to set here.
    void setreparsetag(uint32_t) {}
    // The type of the element's reparse record; 3 (none) without one.
    int reparsetype() const;

    // ---- typed records ----
    // Kind 15 (ctime, atime, extra); atime is kept only for non-directories
    // unless the atime switch, and always with keep-atime.
    void set_ext_times(uint32_t ctime, uint32_t atime, uint32_t extra);
    // Kind 47 (64-bit ticks since 1601): replaces an earlier record; atime
    // follows the same switches as set_ext_times. Nothing with noexttimes.
    void set_ext64_times(uint64_t mtime, uint64_t ctime, uint64_t atime);
    // The kind-47 times, else the kind-15 times converted when base_mtime is
    // set; false when neither. True with zeros under noexttimes.
    bool get_ext64_times(uint64_t &mtime, uint64_t &ctime, uint64_t &atime) const;
    // The 32-bit view (seconds since 1970) of kind 47, else kind 15.
    bool get_ext_times32(uint32_t &ctime, uint32_t &atime, uint32_t &third) const;
    // Whether the file cache may take the two elements as the same entry.
    bool filecache_equal(const DIRELEM &other) const;

    // ---- restore (the element's path is the destination) ----
    // Applies security, device node, owner (with setperms), mode and times to
    // the entry at the element's path without following a link there. False
    // on a failure unless attrfailok; an owner a user who is not root may not
    // set is no failure: it is counted in ownerskept.
    // A folder or regular file is set through a descriptor of its own.
    bool set_file_attributes(bool setperms);
    // As set_file_attributes, through fd: a descriptor (not O_PATH) of the
    // element's regular file or folder, which the caller opened and closes.
    // bare: fd is a regular file the caller has just made in a folder that
    // passes no ACL on, so that nothing was passed on to it to clear.
    bool set_file_attributes_fd(int fd, bool setperms, bool bare = false);
    // As set_file_attributes, for the entry named by the path's last name in
    // the folder dir (a descriptor the caller reached and holds): no folder
    // above the entry is looked up by its path. A negative dir: the whole path.
    bool set_file_attributes_at(int dir, bool setperms);
    // As set_file_attributes, for the entry fd is an O_PATH descriptor of (a
    // link or a node the caller made and holds): owner, ACLs, mode and times
    // all through fd, the entry never looked up by a name; a link gets its
    // owner and times.
    bool set_file_attributes_entry(int fd, bool setperms);
    // Makes the element's symbolic link (with linktext) or node as name in the
    // folder dir, given its owner, ACLs, mode and times before it takes the
    // name (liblocal's kp_place_node): a link or node owned by the wrong user
    // never stands under a name another user can reach. replace: over the
    // entry at the name (an empty folder there goes), else only while the
    // name is free. False with errno when nothing was named; attributes says
    // whether every attribute was set.
    bool place_entry(int dir, const char *name, const char *linktext, bool replace, bool &attributes);
    // Creates the directory (mode 0700) or empty file (0600) at the path; the
    // last three are results. A planted link is replaced, never followed.
    bool createforrestore(bool bPermissions, bool tostdout, bool ignore_existing, bool setshortname,
                          bool &securityremoved, bool &wasopen, bool &existed);
    void setrecord12(const ustring &text);
    bool getrecord12(ustring &text) const;
    void set_dirrec19(uint32_t value);
    uint8_t getflag_byte() const;
    bool getrecord20(ustring &text) const;
    bool check21() const;
    bool get21(fileref &out) const;
    void set23(uint8_t type, uint64_t a, uint64_t b);
    bool get23(uint8_t &type, uint64_t &a, uint64_t &b) const;
    bool is23type7() const { return is23type(7); }
    bool is23type8() const { return is23type(8); }
    bool is23type9() const { return is23type(9); }
    // Kind 53: where the data of a sparse file lies (a data-extents image);
    // the holes between and after the extents are not stored. Replaces an
    // earlier record; false (nothing stored) for an empty map or one whose
    // image does not fit a typed record.
    bool set_dataextents(const dataextents &map);
    // The kind-53 map; false (map empty) without a record or for one that is
    // damaged, out of order or overlapping.
    bool get_dataextents(dataextents &map) const;
    // Extents a kind-53 record can hold.
    static const size_t max_dataextents = (65534 - 32) / 16;
    // Kind 25 from the Unix values, for a record kind other than 2.
    void set_inodedata(int recordkind);
    bool getdirstats(uint64_t &size, uint64_t &dirs, uint64_t &files) const;
    void setdirstats(uint64_t size, uint64_t dirs, uint64_t files);
    void set_winrecord();
    bool setpath51();
    bool getpath51(upath &out) const;
    void removepath51() { removedirrec(dirrec::KIND_PATH); }
    bool hasdirrec(int32_t k) const;
    bool removedirrec(int32_t k);
    void removelocrecs();
    void cleardephashes() { removedirrec(dirrec::KIND_DEPHASH); }
    // Appends a dependent hash; its index from 0.
    uint32_t add_dephash(const hashcode &h);
    // Adds a child's statistics to this directory's kind-38 values.
    void add_dirstats(const DIRELEM &child);
    void add_dirstats_values(uint64_t a, uint64_t b, uint64_t c);
    // Writes the records that mirror fields before a packed record of kind.
    void syncdirrecs(int recordkind, bool nometadataid);

    // ---- building ----
    // Clears the element for refilling (the record list too unless keepdirrecs).
    void reset(bool keepdirrecs = false);
    void set_fields(const hashcode &h, uint32_t ctime, uint32_t atime, uint32_t mtime, uint64_t size,
                    uint8_t attr, const ustring &name);
    void set_fields_nohash(uint32_t ctime, uint32_t atime, uint32_t mtime, uint64_t size, uint8_t attr,
                           const ustring &name);
    // What an attribute record carries about one entry.
    struct attrrecord {
        uint32_t mtime;
        hashcode hash;
        uint64_t size;
        uint32_t uid;
        uint32_t gid;
        uint16_t mode;
        uint64_t inode;
        uint32_t nlink;
        uint32_t dev;
        uint32_t rdev;
        int type; // 2 directory, 3 link, other a file
        uint32_t ctime;
        uint32_t atime;
    };
    // Fills the element from an attribute record. The path comes from backup
    // data and is restored to later: a path whose last element is empty, "."
    // or ".." or holds '/' or NUL, or that has "." or ".." anywhere, is
    // refused (false, element left reset).
    bool set_from_record(const upath &p, const attrrecord &r, uint8_t attr);
    // True for a name that can safely become one element of a restore path.
    static bool issafename(const ustring &name);
    // From the entry at p; false when it cannot be found.
    bool initialize_path(const upath &p, bool ismapi = false, bool follow = false);
    // From a stat result of the entry at path; noacl skips the security capture.
    bool initialize_stat(const struct stat &st, bool noacl);
    // Looks the entry up again (stat with follow, else lstat); answers the
    // nodata bit without looking when nodata, dont_stat or an empty path.
    bool restat(bool noacl, bool follow);
    bool restat_from(const struct stat &st, bool noacl);
    // parentpath itself (pathisfull) or parentpath joined with the name.
    upath calculate_file_path(const upath &parentpath, bool pathisfull) const;

    // ---- queries ----
    // The name cut to limit bytes, keeping a short extension, whole characters.
    ustring truncatedname(int limit) const;
    // The element's identity in a file index (with owner, group and mode / without).
    void indexhash(const ustring &parentdir, hashcode &out) const;
    void indexhash_nouid(const ustring &parentdir, hashcode &out) const;
    uint32_t filecache_extflags() const;
    // "drwxr-xr-x" style.
    ustring protection_image() const;
    bool operator==(const DIRELEM &o) const;
    bool operator!=(const DIRELEM &o) const { return !(*this == o); }
    bool sameunixdevice(const DIRELEM &o) const;
    // time is 0 or less than 30 days before the process's first check.
    static bool recentenough(uint32_t time);
    bool recentlymodified() const { return recentenough(base_mtime_); }
    static ustring safename(const ustring &name);
    // Writes the errno text on output channel 6 when errno is set; returns errno.
    int report_error(const char *what, bool warning) const;
    // One extra-metadata entry at offset (u32 length, kind byte, payload).
    static bool extract_extrametadata(const fileref &data, uint32_t &offset, uint8_t &kind, fileref &result);
    // Finds the security stream in Windows backup-stream headers.
    bool locate_security_object(const fileref &metadata);
    // The file-system type name of a device ("" when unknown).
    static ustring fstypename(uint32_t dev);
    // The extended-attribute names to read on a file-system type (NUL after
    // each); empty for types the kernel lists itself.
    static fileref xattrlist(const ustring &fstype);

    // ---- packed records inside a file object (-1: none, or a record whose
    // lengths reach past the data) ----
    static int64_t packed_length(const fileref &f, uint64_t off);
    static int64_t packed_firstrec(const fileref &f, uint64_t off);
    static uint32_t packed_dephashcount(const fileref &f, uint64_t off);
    static int64_t packed_length_count(const fileref &f, uint64_t off, uint32_t &count);
    static int64_t get_hash_off(const fileref &f, uint64_t off, int number);
    static const unsigned char *hash_at(const fileref &f, uint64_t off, int number);
    static const unsigned char *record_bytes(const fileref &f, uint64_t off);
    static uint32_t record_key(const fileref &f, uint64_t off);
    static int64_t patch_size(fileref &f, uint64_t off, uint64_t size, bool longform);
    static bool patch_internal(fileref &f, uint64_t off);
    static bool patch_marker(fileref &f, uint64_t off);

    // ---- packed records (byte layouts in direlem_pack.cpp) ----
    // Appends the long record to out. inode raises kind 1 to 2 for this
    // record; budget 1..65000 bounds the record for the security attribute,
    // any other value counts as 65000. False when the security attribute had
    // to be left out, or when the record would still not fit its 16-bit
    // length: then nothing is written (Error channel) and out is unchanged.
    bool dolayout(fileref &out, bool inode, uint32_t budget = 0);
    // Appends the flat record to out (made when empty). Mode bit 0 raises
    // kind 1 to 2; bit 1 writes the export form.
    void flatten(fileref &out, int mode);
    // Resets the element and reads the long, short or flat record at pos of
    // in, moving pos past it. False when no whole record can be read there
    // (pos left where it was), or when the record names an entry that must
    // not become a path element ("", ".", "..", or holding '/' or NUL) or is
    // a flat record of another version: then pos is past the record.
    bool initialize(const fileref &in, uint64_t &pos, const upath &parent, bool pathisfull);
    // Reads a flat record at pos; the result code says what was found (2 too
    // short, 3 no magic, 4 too long for the data, 5 read, 6 other version,
    // 7 end marker misplaced, 9 run stopped).
    int inflate(const fileref &in, bool noacls, uint64_t &pos);
    // Takes the fields that mirror typed records back from the records.
    void applydirrecs(int recordkind);
    // The data location from the location records (kinds 45, 26 and 36).
    void applylocation();

    // Sort order by data offset; elements without dataloc last.
    static bool compare_by_dataoffset(const refcounter<DIRELEM> &a, const refcounter<DIRELEM> &b);

    // ---- locations, extra metadata and listings (direlem_location.cpp) ----
    // The data location as a value: a copy of dataloc, else media and format
    // "peld" when the hash is set, else an empty location; its metadata id
    // is always the element's hash.
    ::location location() const;
    // The same built from metaloc.
    ::location metalocation() const;
    // Drops the kind 26, 36 and 45 records (so the next packed record carries
    // loc) and holds a copy of loc as dataloc. With check, an inconsistent
    // loc is still attached; a debug line reports it.
    void set_location(const ::location &loc, bool check);
    // set_location(loc, false) of loc = location() with media and abs_offset
    // replaced; the held location is changed in place when no other element
    // shares it.
    void set_location_at(uint32_t media, int64_t offset);
    // Holds a copy of loc as metaloc (the data's records stay), with the same
    // check and a debug line giving the old and new text.
    void set_metalocation(const ::location &loc, bool check);
    // "dataloc:(...)" with the one-line text of location().
    ustring datalocation_image() const;
    // "metaloc:(...)" with the metadata identifier's text, empty without one.
    ustring metalocation_image() const;
    // initialize, then location() placed at offset is attached (checked) and
    // offset grows by its coverage size.
    bool initialize_placed(const fileref &in, uint64_t &pos, const upath &parent, int64_t &offset);
    // Reads the element at the start of in and then looks through the extra
    // metadata after its record for the security stream of a Windows element;
    // found says whether one was taken. False when the record or a section
    // cannot be read.
    bool initialize_oruvelmetadata(const fileref &in, bool &found, const upath &path, bool pathisfull);
    // Reads the element at the start of in and adds up the extra-metadata
    // payloads that go before the data (metadata kind 0) and after it
    // (metadata kind 1). False when the record or a section cannot be read.
    bool get_prepost_metadata(const fileref &in, const upath &path, bool pathisfull, uint64_t &presize,
                              uint64_t &postsize);
    // Stores tag as the kind-20 record; true.
    bool set_backuptag(const ustring &tag);
    // Byte-wise name order of two handles; empty handles sort last.
    static bool compare_by_name(const refcounter<DIRELEM> &a, const refcounter<DIRELEM> &b);

    // Owner, group or device numbers mapped to names for listings.
    typedef std::map<uint32_t, ustring> idnames;
    // The listing element "dir" or "file". base goes in front of the name;
    // detail adds protection, owner, size, date, inode, links and file-system
    // type. users, groups and fstypes may be null (numbers are shown then,
    // and no file-system type).
    xml_messagep listing_xml(const ustring &base, bool detail, const idnames *users, const idnames *groups,
                             const idnames *fstypes) const;
    // What a listing line shows besides the element itself.
    struct listingcolumns {
        ustring path;                  // path text to show
        const idnames *users = nullptr;  // owner names; null shows numbers
        const idnames *groups = nullptr; // group names; null shows numbers
        bool recordform = false;       // the "record:" form in place of a column line
        bool statistics = false;       // "[l: d: nd:]" column in front
        bool dependency = false;       // "%5d [%4d %5d%s]" column in front
        int depnumber = 0;             // dependency column values
        int depindex = 0;
        int depcount = 0;
        ustring depnote;
        bool sizecolumn = false;       // "%10d" column in front
        int64_t sizevalue = 0;         // its value
        bool percentage = false;       // percentage after the size
        int percent = -1;              // its value; negative shows "--"
        bool exttimes = false;         // change, access and third time column
        ustring linktarget;            // shown after " ->" for a link
        bool privilegecheck = false;   // "Insufficient Privilege" rule applies
    };
    // The record form of a listing with hashes and the change mark: code 1
    // deleted, 2 new, 3 modified (oldmhash, when not empty, shown before it).
    ustring record_text(const ustring &pathtext, const idnames *users, const idnames *groups, int changecode,
                        const ustring &oldmhash) const;
    // One listing line, record form or columns as cols asks; a '+' after the
    // protection marks an element holding captured ACLs or attributes.
    ustring listing_line(const listingcolumns &cols) const;
    // True when the element's path exists (lstat).
    bool exists() const;
    // Changes path and name to the first "stem(n)ext", n from 1, that does not
    // exist in the element's directory; returns the new path.
    upath uniquename();

    // ---- process-wide switches, set before a run ----
    static bool traceelem;   // element trace lines
    static bool tracemeta;   // metadata trace lines
    static bool tracepacked; // packed-record trace lines
    static bool ignoreacls;  // capture no security objects
    static bool ignorerwxmapping; // the run asked not to map permission bits to access lists
    static bool atimezero;   // store no access times
    static bool keepatime;   // store access times even of directories
    static bool noextrecs;   // write no extended records
    static bool oversizetest;    // long records carry a 35000-byte filler record
    static bool ignorelongnames; // kind-27 long names are not read back
    static bool linksecurity;    // keep security attributes of links on reading
    static bool readfilesize;    // nominalsize is read back from kind 39
    static bool attrfailok;      // failed attribute restores still report success
    static bool norestoresecurity; // restore no ACLs or extended attributes
    // Owners set_file_attributes left as the restoring user's because a user
    // who is not root may not give an entry away; that is no failure there.
    static std::atomic<uint64_t> ownerskept;
    static bool noexttimes;      // keep and report no extended time records
    static bool listhexnames;    // listings add "bname" for names XML cannot carry
    static bool listrawnames;    // such names keep their raw bytes in "name" (else escaped)
    static bool liststatistics;  // directory listings carry the kind-38 statistics

    uint32_t cachestate = 0; // file-cache state of this run, set by the file cycles
    std::vector<int32_t> skipped_errors; // error codes met while the element was skipped
    uint16_t change_state = 0;   // 0 new, 1 changed, 2 unchanged, 3 data unchanged but owner or mode changed
    uint8_t known_unchanged = 0; // 1: the change-list walker took the data from the file index
    uint8_t fromwalk = 0;        // 1: listed from the share by a walker (a renamed entry too)
    uint8_t hoststat = 0;        // 1: kind and mode from the host's own lstat of the path in this walk
    // 1: the record's hash takes the inode too: an SMB listing, whose change time may be the
    // write time, shows a file renamed over this one by its new id alone
    uint8_t compareid = 0;

  private:
    friend class dirrec_packbase_storageonly; // the flat record's field packers
    static void setbit(uint8_t &b, uint8_t bit, bool on) { b = on ? (b | bit) : (b & ~bit); }
    void raisekind() { if (kind < kind_unixsp) kind = kind_unixsp; }
    // Hangs a new attribute block on the element and sets every field to
    // its starting value; run once, by the constructors.
    void init_defaults();
    // What operator= and take copy, apart from the records and the path.
    void copyfields(const DIRELEM &o);
    bool is23type(uint8_t t) const;
    // A pooled copy of l as a shared location.
    static std::shared_ptr<::location> newlocation(const ::location &l);
    void indexhashwith(const ustring &parentdir, bool withuid, hashcode &out) const;
    // Security, owner, mode and times of the entry at p: through fd when it
    // is 0 or more, else by p without following a link.
    // Without fd the entry is name in the folder dir; a negative dir: p from the current folder;
    // an empty name: dir is an O_PATH descriptor of the entry itself.
    bool applyattributes(const char *p, int fd, bool setperms, bool bare = false, int dir = -1,
                         const char *name = nullptr);

    hashcode file_hash;                     // content hash; null when unset
    uint32_t base_mtime_ = 0;               // modification time, seconds since 1970
    uint8_t base_attr = 0;                  // first flag byte
    uint8_t kind = kind_unix;               // element kind
    uint8_t winrecbyte = 0;                 // Windows record value (kind 4)
    uint8_t winclass = 0;                   // Windows class byte; non-zero marks a Windows element
    uint8_t spare40 = 156;                  // carried only
    fileref recordfile_;                    // the packed record as read
    std::shared_ptr<::location> dataloc;    // where the data is stored
    std::shared_ptr<::location> metaloc;    // where the metadata is stored
    std::shared_ptr<baselocation> metadataid; // metadata identifier and its medium
    uint64_t recordsize_ = 0;               // size written into the packed record
    ustring file_name;                      // last path element ("/" for a root)
    upath path;                             // full path
    std::vector<uint32_t> attrkinds;        // attribute kind codes met, flag in bits 24-31
    uint32_t prevcontainer = 0;             // previous copy's container
    uint64_t prevoffset = 0;                // previous copy's offset
    uint64_t prevlength = 0;                // previous copy's length
    uint8_t useelemloc = 1;                 // 1: data location from dataloc, 0: from prev fields
    uint8_t extattr2 = 0;                   // second flag byte
    uint8_t extattr3 = 0;                   // third flag byte
    uint8_t aclcaptured = 1;                // cleared when the security capture failed
    uint8_t extattr4 = 0;                   // fourth flag byte
    direlemimpl *impl;                      // platform attributes; owned
    uint64_t nominalsize = 0;               // data size as the backup sees it
    uint8_t spare232 = 0;                   // carried only
    uint8_t hfsflag = 0;                    // tested by the file cycle
    // 1: the walk left the security capture for later; 2: the previous
    // backup's digest (reused_digest) stands for it; 0: captured as usual.
    uint8_t security_left = 0;
    ustring reused_digest;
    // The capture of initialize_stat for the entry at path on device dev.
    void capture_security(uint32_t dev);
};

// Path checks through a path's slash text.
// The file-type bits of the mode (mode & 0xF000), bit 0 set for a directory;
// 0 when the entry cannot be looked up. follow looks through a final link.
uint32_t lstat_path(const upath &path, bool follow);
// The same after following links, bit 0 set for a regular file.
uint32_t stat_isregular(const upath &path);
// True when lstat finds the entry.
bool path_exists(const upath &path);

// The counted handle of an element.
class DIRELEMp : public refcounter<DIRELEM>
{
  public:
    DIRELEMp() = default;
    DIRELEMp(DIRELEM *e) : refcounter<DIRELEM>(e) {}
    DIRELEMp(const DIRELEMp &) = default;
    DIRELEMp &operator=(const DIRELEMp &) = default;
    DIRELEMp &operator=(DIRELEM *e)
    {
        refcounter<DIRELEM>::operator=(e);
        return *this;
    }
    ~DIRELEMp() override;
};

// A reader over consecutive packed records of a file object.
class direlem_unpacker
{
  public:
    explicit direlem_unpacker(const fileref &f) : file(f), end(f.size64()), position(0) {}
    void bounds(uint64_t &e, uint64_t &p) const
    {
        e = end;
        p = position;
    }
    // Fills e from the next record; false at the end of the data or at a
    // record that cannot be read. A refused record whose extent is known
    // (unsafe name, flat record of another version) is skipped.
    bool next(DIRELEM &e);

    fileref file;      // the records
    uint64_t end;      // the file's size when the reader was made
    uint64_t position; // next record
};
