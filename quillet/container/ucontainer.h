// ucontainer: the backup container, one stream of a backup into which the
// backup cycles write directory levels, files and metadata objects, and from
// which restore and listing read them back.
//
// Three interfaces meet in ucontainer::base: builder (what the backup cycles
// call), consumer (what restore, listing and the file index call) and format
// (what a stream form, QMSF or raw, implements underneath). base keeps the
// state every form shares and the sticky error: the first non-zero code of a
// container is kept, and every later operation returns it. Operations answer
// int codes (see ucontainer_errortext) and never throw: exceptions raised by
// the transport are caught at this boundary and become the sticky error.
//
// Thread safety: a container is used by one thread at a time and takes no
// locks of its own; only the reference count, the handle's pointer swap and
// the container file cache (which has its own mutex) are safe across threads.
// The read-back ahead of the walk (regionahead) runs threads of its own that
// touch only the pool's state, under its lock, and readers of their own.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/container/checkedrecord.h"
#include "quillet/container/object_cache.h"
#include "quillet/direlem/dataextents.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdint.h>
#include <utility>
#include <vector>

class DIRELEM;
class qmsf_filedigest;
class location;
class udirelem;
typedef refcounter<udirelem> udirelemp;

// "%d - %s": the code and its text; "unknown error" for -1.
ustring ucontainer_errortext(int code);

namespace ucontainer {

class regionahead;

// Container error codes. 1 and 35 are ordinary ends (of the stream, of an
// object's data); 80 is a report that never becomes the sticky error.
enum errorcode : int {
    err_success = 0,
    err_endofstream = 1,
    err_streaminit = 2,
    err_headerout = 6,
    err_nodirelem = 8,
    err_direlem = 9,
    err_notdir = 10,
    err_nameempty = 12,
    err_namechar = 13,
    err_nametoolong = 14,
    err_enddirmismatch = 15,
    err_continuemismatch = 16,
    err_endfilemismatch = 17,
    err_noendfile = 18,
    err_nobeginfile = 20,
    err_noobject = 21,
    err_stopping = 23,
    err_missingdata = 24,
    err_toomuchdata = 25,
    err_parse = 26,
    err_invalidflags_both = 27,
    err_sortdirs_parse = 28,
    err_extents_parse = 29,
    err_rootnotdir = 31,
    err_io = 32,
    err_unimplemented = 33,
    err_endoffile = 35,
    err_extentsgetdata = 36,
    err_tarpipe_parse = 40,
    err_sysinfo_generate = 41,
    err_skipascend_generate = 42,
    err_metanamemismatch = 43,
    err_metainfomismatch = 44,
    err_metamissingdata = 46,
    err_nobeginmeta = 47,
    err_inbeginmeta = 48,
    err_beginmetashort = 49,
    err_metatype = 50,
    err_reservenoobject = 51,
    err_reservetoomuch = 52,
    err_metamidstream = 53,
    err_nondirisfile_parse = 54,
    err_unfiltered_parse = 55,
    err_flatten_parse = 56,
    err_sysinfoenc_parse = 70,
    err_contmetainfo = 60,
    err_contmetamidstream = 61,
    err_contmetaname = 63,
    err_unknowncontainer = 64,
    err_appendobj = 65,
    err_unimplementedmedia = 66,
    err_nozqrhandle = 67,
    err_contunknownsize = 68,
    err_nofileref = 69,
    err_nobegindir = 71,
    err_begindircontentname = 72,
    err_dircontentgen = 73,
    err_begindirpending = 74,
    err_beginfilepending = 75,
    err_copyfile = 76,
    err_synthdata = 77,
    err_endofobject = 78,
    err_invalidarg = 79,
    err_paddedzeros = 80,
    err_count = 82 // number of codes in the table (0 to 81)
};

// Construction flags; exactly one of generate and parse is set.
enum constructionflag : uint64_t {
    flag_generate = 0x1,
    flag_parse = 0x2,
    flag_enable_extents = 0x4,
    flag_sort_directories = 0x8,
    flag_pax_tarpipe = 0x20,
    flag_include_sysinfo = 0x40,
    flag_skip_ascend = 0x80,
    flag_path_from_dirstack = 0x100,
    flag_nondir_is_file = 0x200,
    flag_archive_unfiltered = 0x400,
    flag_flatten_on_descend = 0x800,
    flag_full_pathnames = 0x1000,
    flag_third_magic = 0x2000,
    flag_sysinfo_encodings = 0x8000
};

// Media kinds of a container's objects (as in a location record).
enum mediakind : int {
    media_unknown = 0,
    media_storagenode = 1,
    media_zqr = 2,
    media_disk = 3,
    media_pipe = 4,
    media_socket = 5,
    media_saveset = 6,
    media_dfs = 7
};

// The checksum word an appliance hands out for a range it could not sum
// (copied slices come without sums): no checksum, like 0.
const uint32_t badchecksum = 0xbad0bad;

// The metadata object now open: its meta type and number (none: 0, -1).
struct metainfo {
    int type;       // meta type index, 0 for none
    int64_t number; // meta number, -1 for none
};

// The appliance services copy-forward needs. The appliance layer is built on
// this library, so it hands them over at start-up (set_zqrservices); without
// them appliance locations cannot be opened (67).
struct zqrservices {
    // A container file of a backup (catalogue fetched as needed), attached to
    // the writer transport; out stays empty or reports an error state on failure.
    void (*open_container_at)(fileref &out, int handle, const fileref &transport, const ustring &client,
                              uint64_t backupid, unsigned containerid, const ustring &arg1, const ustring &arg2);
    // A file of a previous backup named by path, attached to transport.
    void (*open_path)(fileref &out, int handle, const fileref &transport, const ustring &arg1, const ustring &arg2,
                      const ustring &path);
    // Appliance file calls of the default storage unit; the code goes to *rc.
    bool (*unlink)(int handle, const ustring &path, uint32_t *rc);
    bool (*link)(int handle, const ustring &from, const ustring &to, uint32_t *rc);
    bool (*clone)(int handle, const ustring &from, const ustring &to, uint32_t *rc);
    const char *(*errortext)(uint32_t code);
    // The checksum of the given type over length bytes from offset of file
    // (one open_read gave); false (code in *rc) when it cannot be computed.
    // May be null: nothing is checked then. seen (may be null) is handed
    // every byte summed, in order, with arg: a second check in the same read.
    bool (*checksum)(const fileref &file, uint64_t offset, uint64_t length, uint32_t type, uint32_t *sum,
                     uint32_t *rc, void (*seen)(void *arg, const unsigned char *bytes, uint32_t n), void *arg);
    // The appliance file path opened for reading by positioned reads; out
    // stays empty or reports an error state on failure. May be null.
    void (*open_read)(fileref &out, int handle, const ustring &path);
    // The checksum of the given type of count pieces laid end to end, from
    // each piece's own checksum and length; false (code in *rc) when it
    // cannot be made. May be null: a region is then summed in one read.
    bool (*combine)(uint32_t type, const uint32_t *sums, const uint64_t *lengths, size_t count, uint32_t *sum,
                    uint32_t *rc);
};
void set_zqrservices(const zqrservices *services);
const zqrservices *get_zqrservices();
// Why the container stream in (a reader open_read gave) is not whole: it
// cannot be read, does not parse, or does not end in its top directory's
// footer and the stream terminator; empty when it is. Reads its headers.
// loose: a backup's later container, of objects outside any top directory,
// which only has to parse up to its terminator.
ustring whole_damage(const fileref &in, bool loose = false);

// The writing interface used by the backup cycles.
class builder {
public:
    virtual ~builder() {}
    // Opens a directory level for element.
    virtual int begindir(DIRELEM &element) = 0;
    // Ends a directory's header, so its entries may follow.
    virtual int begindircontent(DIRELEM &element) = 0;
    // Opens a directory level copied from source.
    virtual int synthbegindir(location &source, DIRELEM &element) = 0;
    // Closes the innermost directory level.
    virtual int enddir(DIRELEM &element, int endresult) = 0;
    // Closes a directory level copied from source.
    virtual int synthenddir(location &source, DIRELEM &element, int endresult) = 0;
    // Starts a file of size_of_data_to_read bytes (-1: unknown; a hint when size_is_hint).
    virtual int beginfile(DIRELEM &element, fileoffset size_of_data_to_read, bool size_is_hint) = 0;
    // Starts a sparse file of the given extents (traced as "beginfile extents").
    virtual int beginfile(DIRELEM &element, dataextents &extents, bool extentshint) = 0;
    // Starts another piece of the open file at curoffset.
    virtual int continuefile(DIRELEM &element, fileoffset size_of_data_to_read, fileoffset curoffset) = 0;
    // The second continuefile form.
    virtual int continuefile(DIRELEM &element) = 0;
    // Ends the open file.
    virtual int endfile(DIRELEM &element, int unused, int endresult) = 0;
    // Starts a metadata object of size bytes.
    virtual int beginmeta(DIRELEM &element, fileoffset size, const metainfo &info) = 0;
    // Starts another piece of the open metadata object.
    virtual int continuemeta(DIRELEM &element, fileoffset size, int ignored, const metainfo &info) = 0;
    // Ends the open metadata object.
    virtual int endmeta(DIRELEM &element, int ignored, const metainfo &info, int endresult) = 0;
    // Appends data to the open object at position (-1 appends).
    virtual int appenddata(const fileref &data, fileoffset position) = 0;
    // Reserves size bytes of the open object; region receives them.
    virtual int reservedata(fileoffset size, fileref &region) = 0;
    // Appends part of a stored object from source.
    virtual int synthdata(location &source, int part) = 0;
    // Copies a directory of a previous backup.
    virtual int copydir(DIRELEM &element) = 0;
    // Copies a file of a previous backup from sourcename to targetname.
    virtual int copyfile(DIRELEM &element, const ustring &sourcename, const ustring &targetname) = 0;
    // Marks the element's contents as held elsewhere.
    virtual int beginfile_xcontents(DIRELEM &element) = 0;
    // Synthesises an object from the element's location.
    virtual int synthobj(DIRELEM &element) = 0;
    // The same, handing out the synthesised object.
    virtual int synthobj(DIRELEM &element, udirelemp &out) = 0;
    // The same, with a path prefix and flag.
    virtual int synthobj(DIRELEM &element, udirelemp &out, const ustring &pathprefix, bool flag) = 0;
};

// The reading interface used by restore, listing and the file index.
class consumer {
public:
    virtual ~consumer() {}
    // Whether the stream can seek; 0 here.
    virtual int can_seek() { return 0; }
    // Moves the stream to an object at offset; 33 here.
    virtual int seekobj(fileoffset, int) { return err_unimplemented; }
    // Moves the stream to the object of the element's location; 33 here.
    virtual int seekobj(udirelemp &) { return err_unimplemented; }
    // Moves inside the current object.
    virtual int seek_in_object(fileoffset offset, int how) = 0;
    // Offset inside the current object.
    virtual fileoffset get_objoffset() = 0;
    // Lets a form drop what it keeps for a location.
    virtual void release_location(location &where) = 0;
    // Hands out the next object (element must be empty) and its size.
    virtual int getobj(udirelemp &element, fileoffset &size) = 0;
    // Hands out the next object; end goes to the form's getentry (the QMSF
    // form reads it as "the data may span several sections"); with peek the
    // object's size is left unknown.
    virtual int getobj(udirelemp &element, bool &end, bool peek) = 0;
    // Shows the next object without taking it.
    virtual int peekobj(udirelemp &element, fileoffset &size) = 0;
    // Hands out at most maximum bytes of the object's data.
    virtual int getdata(fileoffset maximum, fileref &data) = 0;
    // Hands out at most maximum bytes at offset in the object.
    virtual int getdata(fileref &data, fileoffset maximum, fileoffset offset) = 0;
    // Passes over the rest of the object's data.
    virtual int skipdata() = 0;
    // Bytes still expected of the current object piece.
    virtual fileoffset get_bytes_remaining() = 0;
    // The extents-aware getdata: offset receives the data's place in the object.
    virtual int getdata(fileoffset maximum, fileref &data, fileoffset &offset) = 0;
};

// The stream format below a container, implemented by each form.
class format {
public:
    virtual ~format() {}
    // Never called by the container core; the forms answer 33.
    virtual int optionalf() = 0;
    // Writes an object header; offset receives the object's absolute start.
    virtual int addobj(const ustring &path, udirelemp &element, fileoffset size, uint32_t addobjflags,
                       fileoffset &offset, const dataextents &extents) = 0;
    // Writes a directory object.
    virtual int adddirobj(udirelemp &element, uint32_t addobjflags, fileoffset &offset,
                          const dataextents &extents) = 0;
    // Ends a directory header.
    virtual int finishdirheader(udirelemp &element) = 0;
    // Appends a whole stored object.
    virtual int appendobj(udirelemp &element, const fileref &data, fileoffset &offset) = 0;
    // Appends stored bytes as they are; 0 or 32.
    virtual int appenddataf(const fileref &data) = 0;
    // Writes object data at position of the object at objoffset.
    virtual bool setdataf(fileoffset objoffset, const fileref &data, fileoffset position) = 0;
    // Reserves size bytes of the object at objoffset; region receives them.
    virtual bool reservedataf(fileref &region, fileoffset objoffset, fileoffset size) = 0;
    // Parses the next entry into element; false (element left empty) at the
    // end of the stream or on failure. end is the caller's flag of getobj.
    virtual bool getentry(udirelemp &element, bool &end) = 0;
    // Reads at most maximum bytes of object data; bytes read, negative on error.
    virtual fileoffset getdataf(fileoffset maximum, fileref &data, int flag) = 0;
    // The location format kind: 2 raw, 3 QMSF.
    virtual int formatkind() = 0;
};

// The common base of the container forms: construction checks, the shared
// state of the builder and consumer operations, the sticky error and the
// close of the transport. Created only by the forms, from the memory
// manager's pool, and held through basep.
class base : public builder, public consumer, public format, public countptr {
public:
    // The code the construction flags give: 0 when they are consistent.
    static int checkflags(uint64_t flags);

    // Closes the transport once; later calls do nothing.
    virtual void close_container();
    // Bytes written by the form beyond what the transport has committed.
    virtual fileoffset reserved_bytes_pending() = 0;
    // Absolute offset of the stream now.
    virtual fileoffset get_curroffset() = 0;

    // Directory levels, written here for every form (the form writes the bytes).
    int begindir(DIRELEM &element) override;
    int begindircontent(DIRELEM &element) override;
    int synthbegindir(location &source, DIRELEM &element) override;
    int enddir(DIRELEM &element, int endresult) override;
    int synthenddir(location &source, DIRELEM &element, int endresult) override;

    // Files and metadata objects, with the byte accounting of their data.
    int beginfile(DIRELEM &element, fileoffset size_of_data_to_read, bool size_is_hint) override;
    int beginfile(DIRELEM &element, dataextents &extents, bool extentshint) override;
    int continuefile(DIRELEM &element, fileoffset size_of_data_to_read, fileoffset curoffset) override;
    int continuefile(DIRELEM &element) override;
    int endfile(DIRELEM &element, int unused, int endresult) override;
    int beginfile_xcontents(DIRELEM &element) override;
    int beginmeta(DIRELEM &element, fileoffset size, const metainfo &info) override;
    int continuemeta(DIRELEM &element, fileoffset size, int ignored, const metainfo &info) override;
    int endmeta(DIRELEM &element, int ignored, const metainfo &info, int endresult) override;
    int appenddata(const fileref &data, fileoffset position) override;
    int reservedata(fileoffset size, fileref &region) override;

    // Object paths of the files that delivered fewer bytes than declared
    // (they changed during the backup) and were padded with zeros.
    const stringlist &getchangedfiles() const { return changedfiles; }

    // Defaults of the consumer operations a form may refine.
    int seek_in_object(fileoffset offset, int how) override;
    fileoffset get_objoffset() override;
    void release_location(location &where) override;

    // Reading, written here for every form on top of its getentry and
    // getdataf: the directory stack, the byte accounting of each object and
    // the reading through restored extents. getobj answers 1 at the end of the
    // stream; getdata answers 35 at the end of an object's data, and the next
    // getobj clears that 35. An object with restored extents is read only
    // through the extents-aware getdata (the others answer 36).
    int getobj(udirelemp &element, fileoffset &size) override;
    int getobj(udirelemp &element, bool &end, bool peek) override;
    int peekobj(udirelemp &element, fileoffset &size) override;
    int getdata(fileoffset maximum, fileref &data) override;
    int getdata(fileref &data, fileoffset maximum, fileoffset offset) override;
    int skipdata() override;
    fileoffset get_bytes_remaining() override;
    int getdata(fileoffset maximum, fileref &data, fileoffset &offset) override;

    // The sticky error (0: none).
    int get_error() const { return error_returned; }
    // The sticky error, and in name the operation that set it.
    int get_error_caller(ustring &name) const;
    // What a failed close of the transport said (the appliance's cause), empty otherwise.
    const ustring &get_error_detail() const { return error_detail; }
    // True once an operation has failed.
    bool has_error() const { return error_returned != 0; }
    // Stores the container file names of disk, pipe and socket media (entry
    // n - 1 serves container id n); after the entry check in generate direction.
    int set_diskmedia_container_list(const stringlist &names);
    // Pushes the components of each path, last path first, on the directory
    // stack, so a reader starts inside those levels.
    void push_dirnames(const stringlist &paths);
    // Stores the objects prefix path; after the entry check in generate direction.
    int set_objects_prefix_path(const ustring &path);

    // ---- copy-forward from previous backups ----
    // The stored object of a location as a slice of its container file
    // (part 1 whole object, 2 body, 3 directory header, 4 directory footer);
    // 0 with an empty file when offset or length is unknown.
    int get_fileref_from_location(location &where, bool usecache, int part, fileref &out, const ustring &path);
    // Where that part lies in its container; -1 for what is unknown.
    static void partspan(const location &where, int part, fileoffset &offset, fileoffset &length);
    int synthdata(location &source, int part) override;
    int synthobj(DIRELEM &element) override;
    int synthobj(DIRELEM &element, udirelemp &out) override;
    int synthobj(DIRELEM &element, udirelemp &out, const ustring &pathprefix, bool flag) override;
    // Objects that lie back to back in a previous container, copied by one
    // append. The first of a run is copied by synthobj; each one after it
    // that starts where the run ends is checked as synthobj checks it and
    // placed where its bytes will lie, and synthflush appends the run's
    // bytes. The caller flushes before anything else is written (every
    // element call and close flush too; a run whose place was taken fails
    // the container).
    int synthrunobj(DIRELEM &element);
    int synthflush();
    // A directory copied whole: source is its region in a previous
    // container (header, entries, footer), entries its entries in their
    // stored order, each with where its object lay there, which must fill the
    // region between header and footer back to back. Appended by one copy,
    // each entry placed where its bytes now lie. err_synthdata (nothing
    // written, not kept as the container's error) when anything differs
    // from what the copies of its header, entries and footer one by one
    // would write, or a read-back of any of it is due: the caller then
    // takes that road.
    int synthwholedir(location &source, DIRELEM &element,
                      const std::vector<std::pair<DIRELEM *, const location *>> &entries);
    // The location synthbegindir gives element when it copies the header of
    // source now (before anything else is written).
    location copiedheader(const location &source, const DIRELEM &element);
    // Whether an object copied now goes in without a record of the stream's
    // own before it (a fresh directory header is closed by the next object).
    virtual bool copiesbare() { return false; }
    int copyfile(DIRELEM &element, const ustring &sourcename, const ustring &targetname) override;
    int copydir(DIRELEM &element) override;
    // Digest of the element's packed record with an empty location.
    static hashcode element_hash_without_location(const DIRELEM &element);
    // The synthesis path prefix of a location's container.
    ustring synthprefix(const location &where) const;
    // Whether the stored object of source (in a previous backup) may be
    // reused: its container is whole (previous_damage) and the object still
    // has the checksum its backup recorded. False, with one Warning naming
    // the backup and what, when it differs or cannot be read; true when no
    // checksum was recorded. A region inside one found intact is intact
    // without a second read. With recorded, source is a file object whose
    // data is also checked, in the same read, against the content hash its
    // closing record holds; *recorded receives that hash when the data
    // matches it (null when none is recorded or nothing could be read).
    // The checked record of the previous backup (previouschecked) vouches
    // for a region without a read: the whole of it, or for a directory
    // (piece_directory) its header and footer, the only bytes copied from
    // it. A caller that needs the recorded hash (piece_hash) has the region
    // read whatever the record says.
    enum piece { piece_object = 0, piece_directory = 1, piece_hash = 2 };
    bool source_intact(location &source, const ustring &what, hashcode *recorded = nullptr,
                       piece kind = piece_object);
    // The appliance path of a previous backup's container a location names:
    // pathin when given, else the path the previous backup's index gives it;
    // empty when it is found by backup id instead.
    ustring previous_path(const location &where, const ustring &pathin) const;
    // Why the previous container at path is not a whole stream (it cannot be
    // opened for reading, does not parse, or ends before its top directory's
    // footer), with one Warning naming the backup; empty when it is whole or
    // when no appliance reads are offered. Kept per path.
    ustring previous_damage(const ustring &path);
    // A previous container the caller found damaged before the run, and
    // named: nothing of it is reused, whatever the previous record vouches for.
    void setdamaged(const ustring &path, const ustring &why);
    // Whether the previous container at path is known to be damaged.
    bool knowndamaged(const ustring &path) const;
    // Whether this run found any previous container or region of one damaged.
    bool founddamage() const;
    // The reader of the previous container at path for the checks, opened once; empty when it cannot be.
    fileref previous_reader(const ustring &path);
    // The lane checksum of [start, start + length) of the previous container
    // at path (in its reader), walk (may be null) fed its bytes in order;
    // a large region is read on several threads.
    bool regionsum(const zqrservices *z, const ustring &path, fileref &in, uint64_t start, uint64_t length,
                   uint32_t type, uint32_t *sum, uint32_t *code, qmsf_filedigest *walk);
    // The read-back ahead of the walk: the stored files of the previous
    // backup, called with each(folder, name, where) for every one (folder
    // the host path of its folder, in the order the walk is expected to
    // meet them). checkahead hands the regions source_intact will read in
    // this run (their turn has come, or the previous record does not vouch
    // for them) to a pool that reads them: at once when the checks name
    // entries by their host paths (hostpaths), else when the walk begins
    // its top directory, whose host path and name here turn a host path
    // into the object path the checks name an entry by. source_intact takes
    // a region's result from the pool (waiting for it while it is read) or
    // reads it itself as before; everything it decides from the bytes stays
    // its own. The pool stops when the container closes. Nothing is queued
    // without the rotating read-back (verifyruns 0) or an appliance session.
    typedef std::function<void(
        const std::function<void(const ustring &folder, const ustring &name, const location &where)> &each)>
        storedfiles;
    void checkahead(const storedfiles &files, bool hostpaths);

    // ---- fields the per-run context fills ----
    int zqrhandle;                             // appliance session handle, -1 when none
    ustring clientid;                          // client id (hexadecimal text)
    ustring zqrarg1;                           // first appliance argument, passed through
    ustring zqrarg2;                           // second appliance argument, passed through
    ustring backuppath;                        // path of the backup being written
    uint64_t defaultbackupid;                  // backup id used when a location gives 0
    std::map<unsigned, ustring> containerpaths; // sub-path of each container id
    ustring synthbaseprefix;                   // synthesis prefix without a sub-path
    ustring synthrootprefix;                   // root joined with a container's sub-path
    bool finalized;                            // catalogue entry written or not to be written
    ustring savesetid;                         // save set ID of the asset it belongs to
    ustring previousbackupid;                  // the asset's previous backup; empty for a full backup
    ustring previousfolder;                    // folder of the previous backup's containers
    ustring previoussaveset;                   // the previous backup's container file; empty without a folder
    std::map<uint32_t, ustring> previousnames; // previous container id -> file name
    std::map<uint32_t, ustring> previouspaths; // previous container id -> its file's appliance path
    // What the previous backup's record vouches for; null or empty: nothing.
    std::shared_ptr<const checkedrecord> previouschecked;
    // Told each region of a previous container that source_intact finds
    // damaged: its container's path, start, length, checksum kind, recorded
    // lane checksum (0: none) and the object's name, so that the caller can
    // name the backups it leaves unrestorable. May be empty.
    std::function<void(const ustring &path, int64_t start, int64_t length, uint32_t type, uint32_t sum,
                       const ustring &what)>
        lostregion;
    // The rotating read-back: a region the record vouches for is read back
    // all the same in one run of every verifyruns (0: never), the run
    // chosen by what it holds, so that each stored object is read within
    // verifyruns consecutive runs. verifyround is this run's round.
    uint32_t verifyruns = 0;
    uint32_t verifyround = 0;
    // Whether the region of what is read back in the run of round though
    // vouched for: in exactly one of every runs consecutive rounds.
    static bool verifydue(const ustring &what, uint32_t runs, uint32_t round);
    // What an object's turn goes by: a small object (below turnclusterbelow
    // bytes) takes its folder's turn, so that the objects read back in one
    // run lie side by side in the container and one read serves many; a
    // large one keeps its own, so that no run takes every large file of a
    // folder. Both what and coverage are fixed for a stored object's life
    // (a copy keeps its coverage), so its turn stays the same from run to
    // run and verifydue's promise holds for it.
    static const int64_t turnclusterbelow = 262144;
    static ustring turnkey(const ustring &what, int64_t coverage);
    // Whether the turn of the object what (of coverage bytes) has come in
    // this run: verifydue of its turnkey.
    bool turncome(const ustring &what, int64_t coverage) const;
    // This container's own appliance path, under which copies written into
    // it are entered in checked; empty: they are not entered.
    ustring ownpath;
    // The ranges this run found intact, took from previouschecked, or wrote
    // as copies of either; the commit stores them for the next incremental.
    const checkedrecord &getchecked() const { return runchecked; }
    // Sets previousfolder and, from it and previousbackupid, previoussaveset.
    void set_previous_folder(const ustring &folder);
    // The file the container writes to or reads from.
    const fileref &gettransport() const { return transport; }

    // Read-only views for the forms and the caller.
    uint64_t getflags() const { return flags; }
    int getmedia() const { return media; }
    unsigned getcontainerid() const { return containerid; }
    bool isclosed() const { return closed; }
    const stringlist &getdirnames() const { return dirnames; }
    const stringlist &getdiskmedia() const { return diskmedia; }
    const upath &getobjectsprefix() const { return objectsprefix; }

protected:
    // Flags choose the direction; observer is only kept. The flag check's
    // result becomes the initial sticky error. The form then sets the
    // transport and calls settransport.
    base(uint64_t flags, int media, unsigned containerid, void *observer);
    ~base() override;

    // Holds transport; the container counts as closed only when the
    // transport can be closed and already is.
    void settransport(const fileref &t);

    // The entry check of the forms (parse direction for consumer operations).
    virtual int check_init(const char *name, bool parse) = 0;

    // Makes code the sticky error unless one is held (0 and 80 never stick);
    // returns the sticky error afterwards.
    int check_set(const char *name, int code);
    // check_set, traced on the way out of an operation.
    int check_exit(const char *name, int code);
    // Replaces the sticky error and its caller, logging the change.
    void set_error_returned(int code, const char *caller);

    // The argument and state check of an element operation: element may be
    // null; required says whether one must be given, mustbedir that it must be
    // a directory, continuing that a file must be open; type is 1 for element
    // operations, 2 begin and 3 continue of metadata, 4 end of metadata, 5
    // begindircontent. Answers 0 or the refusing code (not made sticky here).
    int check_call_direlem(const char *name, bool parse, const DIRELEM *element, bool required, bool mustbedir,
                           bool continuing, int type);
    // The object path of name below the open directory levels, '/'-joined;
    // the root directory's path is "/".
    ustring dirpath(const ustring &name) const;
    // Announces size more bytes of the open file element, named name in the
    // current directory: addobj with flags 0x480 of a copy of it, unless the
    // form needs no copy for that.
    virtual int continueobj(const DIRELEM &element, const ustring &name, fileoffset size, fileoffset &offset);
    // Opens a directory level, copied from source when it is not null.
    int int_begindir(location *source, DIRELEM &element);
    // Queues checkahead's files once the top directory top is open.
    void aheadtop(const DIRELEM &top);
    // Starts the pool and queues the regions of files; top (null: host
    // paths) as checkahead says.
    void queueahead(const storedfiles &files, const DIRELEM *top);
    // Ends the pending directory header, copied from source when not null.
    int int_begindircontent(location *source, DIRELEM &element);
    // Closes the innermost directory level, copied from source when not null.
    int int_enddir(location *source, DIRELEM &element, int endresult);
    // Appends zeros for the bytes the open file still owes: 0 when none were
    // owed, 80 when all were appended, else the failing code (23: stopping).
    int zeropadfile();
    // The element endfile's closing record is made of: a copy of element,
    // made in the opening record's copy where that is safe to reuse.
    udirelemp closingcopy(const DIRELEM &element);
    // The one reading step of both getobj forms and peekobj: size receives
    // the object's size (unknown when peeking), end the form's end flag.
    int int_getobj(udirelemp &element, fileoffset &size, bool &end, bool peek);
    // The plain getdata without its entry and exit steps.
    int int_getdata(fileoffset maximum, fileref &data);
    // skipdata without its entry and exit steps.
    int int_skipdata();
    // Moves fr_offset and curoffset on by n bytes; false, with both left as
    // they were, when either would pass the largest offset (stream damaged).
    bool advance(const char *name, fileoffset n);
    // Call a form's reading operation for the operation name; an exception
    // of the transport becomes the sticky io error and a refusal (false, -1).
    bool guarded_getentry(const char *name, udirelemp &element, bool &end);
    fileoffset guarded_getdataf(const char *name, fileoffset maximum, fileref &data, int flag);

    // The transport's marker calls: a begin marker opens a checksummed range,
    // an end marker closes it and hands out its checksum (0 from plain file
    // objects). 0, or 32 when the transport throws.
    int beginmarker(const char *name);
    int endmarker(const char *name, uint32_t &checksum);

    // The element's location, or an empty one when it has none.
    static location elementlocation(const DIRELEM &element);

    // Container tracing (x11 0x800000) and call tracing (x11 0x1000000).
    static bool tracing();
    static bool calltracing();
    // The skip checksums switch (x29 0x4000).
    static bool skipchecksums();

    // State shared by the builder and consumer operations of the forms.
    fileref transport;          // file object the stream is written to or read from
    uint64_t flags;             // construction flags
    int media;                  // media kind of the container's own objects
    unsigned containerid;       // id written into locations
    void *observer;             // kept only; every creator passes none
    int error_returned;         // sticky error code, 0 for none
    ustring error_caller;       // operation that set error_returned
    ustring error_detail;       // what the failed close said of its cause, empty when nothing
    stringlist dirnames;        // names of the open directory levels, innermost last
    ustring curfilename;        // open file, empty when none
    std::pair<uint64_t, uint64_t> announced{0, 0}; // the open file's nominal and record size as its opening record gave them
    refcounter<countptr> openrecord; // the copy (a udirelem) the open file's opening record was made of
    ustring curmetaname;        // open metadata object, empty when none
    bool instream;              // set by begindir and beginfile
    bool begindircontent_pending; // set by begindir, cleared by begindircontent
    refcounter<countptr> curelement; // the current element (a DIRELEM); only the destructor trace reads it
    bool extentsmode;           // the current object is read through restored extents
    bool twoappend;             // from size_is_hint of beginfile
    fileoffset fr_bytes_remaining; // bytes still expected of the current piece
    fileoffset fr_offset;       // bytes done in this piece
    fileoffset curoffset;       // position in the object's data
    fileoffset saved_curoffset; // curoffset of the open metadata object
    metainfo saved_metainfo;    // info of the open metadata object, {0, -1} for none
    dataextents restoredextents; // data ranges of the current object, empty when read whole
    int extentindex;            // restored extent being read, -1 for none
    stringlist diskmedia;       // container file names for media 3 to 5
    object_cache<ustring, fileref> filecache; // files of previous backups, at most 5
    // Regions of previous containers found intact (container id -> start -> end,
    // disjoint) and those found damaged (container id -> {start, length}).
    std::map<uint32_t, std::map<int64_t, int64_t>> intactregions;
    std::map<uint32_t, std::map<int64_t, int64_t>> damagedregions;
    std::map<ustring, ustring> wholeverdicts; // previous container path -> previous_damage's answer
    std::map<ustring, fileref> previousreaders; // previous container path -> its reader for the checks
    std::map<uint32_t, std::map<int64_t, hashcode>> checkedfiles; // intact file objects: their recorded hash
    std::map<uint32_t, std::set<int64_t>> mismatchedfiles;        // file objects whose data differs from it
    checkedrecord runchecked;                                     // see getchecked
    std::shared_ptr<regionahead> ahead;                           // the read-back ahead of the walk, or null
    storedfiles aheadfiles; // checkahead's files, until the top directory begins
    // The bytes last copied as they are, without fresh bytes between:
    // [from, from + length) of the previous container at path now lie at
    // [at, at + length) here. A directory whose region is one such copy of
    // its source's region keeps the checksum its source recorded.
    struct copyrun {
        ustring path;
        fileoffset from = -1, at = -1, length = 0;
    };
    copyrun lastcopy;
    // The pending run of synthrunobj: [srcstart, srcend) of the previous
    // container at path goes to dest here.
    struct synthrunstate {
        bool open = false;
        ustring prefix, path;
        std::string checkpath;
        std::shared_ptr<const location> first; // the run's first object where it lay
        fileoffset srcstart = -1, srcend = -1, dest = -1;
        size_t depth = 0;
        bool smalldue = true; // whether the folder's small objects are due for their read-back
        bool adding = false;  // inside synthrunobj's own checks (no flush)
    };
    synthrunstate pendingrun;
    // Where a copy of the object at source lies when its bytes begin at at here.
    location copiedlocation(const location &source, fileoffset at);
    // Extends lastcopy by a copy of [from, from + length) of path to at, or starts it anew.
    void notecopy(const ustring &path, fileoffset from, fileoffset at, fileoffset length);
    // Whether [at, end) here is a copy of source's whole region by lastcopy.
    bool copiedwhole(const location &source, fileoffset at, fileoffset end);
    refcounter<countptr> peeked; // the peeked object (a udirelem; counted as its base so
                                 // this header need not see the element class)
    fileoffset peekedsize;      // its size
    bool closed;                // set by close_container
    upath objectsprefix;        // objects prefix path; nothing reads it
    stringlist changedfiles;    // files padded with zeros, by object path
};

typedef refcounter<base> basep;

} // namespace ucontainer
