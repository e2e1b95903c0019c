// file_index_impl: the per-backup file index, an SQLite database that holds
// one record per backed-up element (its identity, parent, metadata and where
// its data lies) and travels with the backup. The backup's cycles write it,
// the next backup reads it to find unchanged elements, the crawl and
// change-list walkers and the recover program read it.
//
// Two implementations serve it: file_index_ex for the current schema
// (user_version 8, 9 and 10; 10 for every new index) and file_index for
// files of any other version. create picks one and hands it out shared.
//
// Record ids are the hex SHA-1 of the element's "/" path image; the top
// element's parent_id is the id of "00000000-0000-0000-0000-000000000000".
// Every value reaches SQLite as a bound parameter. Failures of SQLite throw
// Exception (quillet/base/sqlitedb.h) unless an operation says it answers
// false instead.
//
// Thread safety: an index object is used by one thread at a time.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/restore/file_metadata.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdint.h>
#include <utility>
#include <vector>

// The top sentinel: the parent of a backup's top element.
extern const char *const file_index_top_sentinel;

// The hex SHA-1 of text (a path image); the record id form.
ustring file_index_id(const ustring &text);
// The id of a path: the digest of its "/" image.
ustring file_index_path_id(const upath &path);

// The hex digest of an element's captured extended attributes and ACLs, as
// the index keeps it beside the record; empty when nothing was captured.
// An element that reuses the previous backup's digest gives that digest.
ustring file_index_security_digest(const DIRELEM &element);

// The record's metadata text, the same bytes as file_metadata_to_json
// gives for the same arguments, built without the JSON library: every value
// is a decimal text or hex digits, which need no escaping.
ustring file_index_metadata_text(const file_metadata &md, const std::vector<int32_t> &codes, bool withcodes,
                                 uint16_t statechange);

// The change check's answer for an element against the previous backup's
// record; the numbers are what an element's cachestate keeps.
enum file_index_change : int {
    file_index_absent = 0,        // no record of the path
    file_index_changed = 1,       // the entry is read again
    file_index_unchanged = 2,     // the record stands for the entry as it is
    file_index_owner_changed = 3, // only its owner, group or mode moved: the data are reused
};

// The change check's answer for an element whose record matched (unchanged
// or owner changed from lookup_previous, from an index of version), refined
// by what the record's hash leaves out. A security digest that differs from
// the stored one is a metadata change when security is set: owner changed,
// or changed for an index below version 10, which knows no metadata-only
// entry; without security it is changed, read again, unless the element's
// security was not captured this run (carried over, or its capture failed),
// which is not compared. A change time that moved with no metadata change
// found means the content may have changed with its modification time put
// back: changed, read again. Any other result is answered unchanged.
file_index_change file_index_check_metadata(file_index_change result, int version,
                                            const file_metadata &stored, const DIRELEM &element,
                                            bool security);

// Ids at or above this are single-file containers.
const uint32_t file_index_single_container = 0x40000000;

// One container as list_containers gives it.
struct file_index_container {
    ustring id;         // decimal container id
    ustring name;       // container name
    ustring size;       // decimal size in bytes
    ustring path;       // folder of the container
    int32_t generation; // generation the run gave it
};

// A crawl-data row as the walkers read it: the dirent blob in the first
// half of blobs, the stat blob in the second, or only the name.
struct file_index_crawl_entry {
    unsigned char blobs[8192]; // 4096 bytes dirent, 4096 bytes stat
    int bloblen[2] = {0, 0};   // bytes of each blob read into blobs by the last row read (0: none)
    ustring name;              // file name (names-only reads)
};

// One answer of query_file_locations.
struct file_index_file_location {
    ustring path;     // the path as requested, "/" image
    bool is_folder;   // the record is a folder
    int64_t offset;   // data offset; -1 when the record has no offset row
    int64_t coverage; // bytes covered in the container
};

// The offsets selected in one container, read in ascending order without
// repeats. Each is appended as the selection meets it and they are sorted on
// the first read after: a restore of millions of files selects one a file, 8
// bytes each where a set's node takes 48.
class file_index_offsets
{
  public:
    typedef int64_t value_type;
    typedef std::deque<int64_t>::const_iterator const_iterator;
    typedef const_iterator iterator;

    file_index_offsets() = default;
    file_index_offsets(std::initializer_list<int64_t> offsets) : items(offsets), ordered(false) {}
    void insert(int64_t offset)
    {
        items.push_back(offset);
        ordered = false;
    }
    // The offsets in order, without repeats.
    const std::deque<int64_t> &sorted() const;
    const_iterator begin() const { return sorted().begin(); }
    const_iterator end() const { return sorted().end(); }
    size_t size() const { return sorted().size(); }
    bool empty() const { return items.empty(); }
    // Hands the offsets over in order, leaving none.
    std::deque<int64_t> take();
    bool operator==(const file_index_offsets &other) const { return sorted() == other.sorted(); }
    bool operator==(const std::set<int64_t> &other) const
    {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

  private:
    mutable std::deque<int64_t> items;
    mutable bool ordered = true; // items are in order, without repeats
};

// container id -> offsets to read there.
typedef std::map<uint32_t, file_index_offsets> file_index_container_offsets;
// a chosen path and whether it is a folder.
typedef std::list<std::pair<upath, bool>> file_index_selection;

// ---- what the backup run hands to write_backup_record and insert_bmr_metadata ----

// A writer of a BMR asset and the files it protects.
class file_index_writer
{
  public:
    virtual ~file_index_writer();
    virtual ustring name() const = 0;
    virtual const std::vector<ustring> &files() const = 0; // protected file paths
    virtual int type() const = 0;                          // type 4 is kept even without files
    virtual bool supports_incremental() const = 0;
    // Reads the writer's metadata file into text; false when it cannot.
    virtual bool read_metadata(ustring &text) const = 0;
};
typedef std::vector<std::shared_ptr<file_index_writer>> file_index_writers;

// The state of one asset of a run that the backup row takes.
struct file_index_asset {
    ustring natural_id;                   // the asset's natural id
    uint64_t backup_size = 0;             // bytes backed up
    int32_t level = 0;                    // 0 full, 1 incremental
    ustring mounted_on;                   // mounted-on path
    ustring mount_type;                   // "BMR" and "SSR" carry system information
    ustring mount_version;                // mount version text
    ustring metadata_folder;              // folder of the metadata file under the device path
    ustring container_folder;             // folder of the containers under the device path
    std::vector<ustring> container_names; // the asset's containers
    ustring system_info_json;             // system information of a BMR or SSR asset
};

// The run's settings and its assets, keyed by transaction id (case ignored).
struct file_index_run {
    ustring client_host;     // client host name
    ustring device_path;     // device path on the appliance
    ustring appliance_host;  // appliance host
    ustring appliance_user;  // appliance user
    ustring job_id;          // job id
    ustring retention;       // retention period in seconds, decimal text
    ustring shadow_copy_set; // shadow-copy set text
    // The asset of a transaction id; null when the run has none.
    const file_index_asset *asset(const ustring &transaction_id) const;
    std::map<std::string, file_index_asset> assets; // lower-cased transaction id -> asset
};

class file_index_impl
{
  public:
    // A file_index_ex on path (a new file) when existing is false; else the
    // implementation the file's user_version asks for. A file that cannot
    // be opened or read throws Exception.
    static velmo::shared_ptr<file_index_impl> create(const ustring &path, int existing);

    virtual ~file_index_impl();

    // Prepares the index of a backup and begins its one exclusive transaction.
    virtual bool open_for_backup(bool existing, int cache_mb, bool writer_tables, bool persist_skipped) = 0;
    // Drops records not marked current (existing index) and commits.
    virtual bool commit() = 0;
    // Writes a new element's record, offset and statistics rows.
    virtual bool insert_record(const DIRELEMp &element) = 0;
    // After open_for_backup of a new index: the records insert_record is
    // given may be written behind the caller's back, in the order given; a
    // failure to write one is thrown by the next other call on the index
    // (commit at the latest), which fails the backup. None by default.
    virtual void defer_inserts() {}
    // Adds a container row numbered after the last; id receives the number.
    virtual bool insert_container(const ustring &name, int64_t size, const ustring &path, int generation,
                                  uint32_t &id) = 0;
    // Sets name, path and size of the container numbered id_text.
    virtual bool update_container(const ustring &id_text, const ustring &name, const ustring &path,
                                  int64_t size) = 0;
    // Removes every container row and restarts the numbering.
    virtual bool clear_containers() = 0;
    // Rewrites the record of an element already in the index.
    virtual bool update_record(const DIRELEMp &element) = 0;
    // Writes the backup row and the save-set row; false without the asset.
    virtual bool write_backup_record(const file_index_run &run, const ustring &saveset_name,
                                     const ustring &transaction_id) = 0;
    // Stores writer metadata and links the writers' files to their records.
    virtual bool insert_bmr_metadata(const file_index_writers &writers, int level) = 0;
    // Records id as present in this backup, so the commit of an index
    // carried over from the previous backup keeps its record; nothing for a
    // fresh index.
    virtual void mark_current(const ustring &id) = 0;
    // mark_current of an entry this backup holds; an id marked before is no
    // failure. False, with the cause in why, when no mark could be made: the
    // commit would drop the record, and the backup would miss the entry.
    bool keep_current(const ustring &id, ustring &why);
    // Takes back a mark of id (none: nothing), so the commit drops its
    // record: an entry this backup listed but could not store keeps no
    // record of an earlier copy that this backup's containers do not hold.
    virtual void unmark_current(const ustring &id) = 0;
    // Adds each delta to every offset at or after its position, in order.
    virtual void shift_offsets(const std::map<int64_t, int64_t> &shifts) = 0;
    // Registers an upgraded previous backup as one container.
    virtual bool add_upgrade_container(const ustring &transaction_id, const ustring &path) = 0;
    // Change check of an element against its record.
    virtual file_index_change lookup_previous(const DIRELEMp &element, location &loc, file_metadata &md,
                                              uint8_t &found, ustring &id) = 0;
    // Location of the record of a path.
    virtual bool lookup_by_path(const upath &path, location &loc) = 0;
    // The top element rebuilt from its record.
    virtual bool get_root_element(DIRELEM &element) = 0;
    // The element each container is entered through.
    virtual bool get_root_elements(std::map<uint32_t, DIRELEM> &roots) = 0;
    // Coverage of the top element.
    virtual bool get_root_coverage(int64_t &size) = 0;
    // The asset's size in bytes (the top element's coverage); false without one.
    bool get_asset_size(uint64_t &size);
    // Resolves the selected paths to container offsets (selection) and
    // their folder flags (chosen); adds their sizes to size and leaves in
    // paths those not found. With oruvel, links kept as records are listed in links.
    void find_selected_elements(std::vector<upath> &paths, std::vector<upath> &links,
                                file_index_selection &chosen, file_index_container_offsets &selection,
                                uint64_t &size, bool flag, bool oruvel);
    // Appends the folders recorded at offset of a container.
    void collect_folders_at_offset(int64_t offset, uint32_t container_id, std::vector<ustring> &folders);
    // Creates the index parent_id_idx when it is missing; false when it cannot.
    bool create_parent_id_index();
    // PRAGMA user_version; -1 without a row.
    virtual int get_version() = 0;
    // Container rows (1), plus single-file containers (0), or only those (2).
    virtual std::vector<file_index_container> list_containers(int mode) = 0;
    // Offsets of every record in a container, ascending.
    virtual bool get_container_offsets(uint32_t container_id, std::list<int64_t> &offsets) = 0;
    // Row number of an id.
    virtual bool get_rec_index(const char *id, int64_t &rec_index) = 0;
    // Resolves a restore selection; requested keeps the paths not found.
    virtual bool select_paths(std::vector<upath> &requested, std::vector<upath> &symlinks,
                              file_index_selection &chosen, file_index_container_offsets &offsets,
                              uint64_t &total, bool flag, bool follow_links) = 0;
    // The same for every child of parent_id, recursively.
    virtual bool select_children(const ustring &parent_id, std::vector<upath> &symlinks,
                                 file_index_container_offsets &offsets, uint64_t &total,
                                 bool follow_links) = 0;
    // Paths of the folders stored at offset of a container.
    virtual bool get_folders_at(int64_t offset, uint32_t container_id, std::vector<ustring> &paths) = 0;
    // Records whose stored location (container, offset, coverage) differs
    // from the one their metadata text repeats: the marks a change of the
    // file's bytes leaves in a row. Their paths, at most limit of them, go to
    // paths; returns how many there are. An index whose rows do not repeat
    // their location has none to find.
    virtual size_t unsure_locations(std::vector<ustring> &paths, size_t limit)
    {
        (void)paths;
        (void)limit;
        return 0;
    }
    // Whether every record's container and offset are the ones the last
    // commit sealed (a text that places its data at the record repeats
    // neither): 1 when they are, 0 when they differ, -1 when no commit of
    // this kind of index sealed them (a file of an older agent).
    virtual int locations_sealed() { return -1; }
    // Every entry recorded below the entry of path, at any depth: its path
    // (path, '/' and the names below it) and whether it is a folder. False
    // when the index cannot tell.
    virtual bool entries_below(const upath &path, std::vector<std::pair<std::string, bool>> &entries)
    {
        (void)path;
        (void)entries;
        return false;
    }
    // Every file recorded with a stored object of its own (an offset and a
    // coverage), in the order the backup recorded them: the path of the
    // file's folder, its name and where the object lies. None when the index
    // cannot tell.
    virtual void stored_files(
        const std::function<void(const ustring &folder, const ustring &name, const location &where)> &each)
    {
        (void)each;
    }
    // Container sizes plus files in single-file containers.
    virtual void get_total_size(uint64_t &size) = 0;
    // Locations of requested paths; found paths leave the request.
    virtual bool query_file_locations(std::vector<upath> &requested,
                                      std::vector<file_index_file_location> &entries, uint64_t &total,
                                      bool flag) = 0;
    // All writer names.
    virtual bool get_all_writer_names(stringlist &names) = 0;
    // Stored metadata of a writer.
    virtual bool get_vss_writer_metadata(const ustring &writer, ustring &text) = 0;
    // Closes the SQLite handle; SQLite's result.
    virtual int close() = 0;
    // Paths of the files linked to a writer.
    virtual void get_writer_prot_files(const ustring &writer, std::vector<ustring> &paths) = 0;
    // Dirent and stat blobs of the crawl row idx.
    virtual bool get_dirent_strcuture_metadata(file_index_crawl_entry &entry, int64_t idx) = 0;
    // File name of the n-th (1-based) crawl row.
    virtual bool get_crawl_file_name(file_index_crawl_entry &entry, int64_t n) = 0;
    // get_crawl_file_name with names_only, else get_dirent_strcuture_metadata.
    virtual bool get_crawl_entry(file_index_crawl_entry &entry, int64_t n, bool names_only) = 0;
    // Number of crawl rows.
    virtual int64_t get_crawl_count() = 0;
    // Next number for single-file container ids.
    virtual uint64_t get_max_container_id() = 0;
    // The child of parent_id after the cursor in rec_index order.
    virtual bool next_child_record(const ustring &parent_id, int64_t &cursor, ustring &name,
                                   uint8_t &is_folder) = 0;
    // Size, location and metadata of a record.
    virtual bool get_record_stats(int64_t rec_index, int64_t &size, location &loc, file_metadata &md) = 0;
    // Crawl type letters of a file name.
    virtual void get_crawl_type(const ustring &name, ustring &type) = 0;
    // Adds the crawl rows of the database at path (another slice of the same
    // asset, checked by the caller) to this one's, before the sort.
    virtual bool merge_crawl_data(const ustring &path) = 0;
    // Builds the sorted crawl copy and its parent-path index.
    virtual bool sort_crawl_data() = 0;
    // Temporary child-lookup index on parent_id.
    virtual bool create_parent_index() = 0;
    virtual bool drop_parent_index() = 0;
    // The next sorted crawl row of type N or R under parent after the cursor.
    virtual bool next_crawl_child(const ustring &parent, int64_t &cursor, ustring &name, ustring &type) = 0;
};

typedef velmo::shared_ptr<file_index_impl> file_index_implp;
