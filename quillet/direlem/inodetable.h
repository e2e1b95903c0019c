// inode_table: what was stored for each inode of the volume being backed up:
// the metadata id of the element's stored record, its size and four flags,
// and in the tree form also where the record lies in the directory data, the
// child inodes of a directory and two synthesis lists. A backup uses it to
// recognise the later links of a hard-linked file and, loaded from a base
// backup ("inode2hash"), to consult what the base stored.
//
// The image (little-endian, no padding): magic 0xa5125a34aa675589, version,
// devno (0), count, then count entries: inode, the 20-byte metadata id, size,
// and by version isdir and knowngood bytes, dir_offset, child_count and the
// children (tree versions 1004, 3004), four auxiliary words (test versions
// 2004, 3004). Versions 2 and 3 are earlier flat forms that are still read.
//
// An image comes from outside: every count is checked against the bytes left
// before anything is read, and the child walks keep a visited set and their
// own stack, so a damaged image with a cycle or a deep chain ends.
//
// Thread safety: none; the owner (the per-run context) serialises every call.
#pragma once

#include "quillet/direlem/location.h"
#include "quillet/base/fileref.h"

#include <functional>
#include <map>
#include <set>
#include <stdint.h>
#include <vector>

// One record of a synthesis list: three words whose meaning is the caller's.
struct inode_synth_record {
    uint64_t words[3];
};
typedef std::vector<inode_synth_record> inode_synth_list;

struct inode_table_entry {
    uint64_t inode = 0;                    // the inode number (the map key)
    location_types::MetadataId metadataid; // id of the stored metadata; shares its buffer
    int64_t size = 0;                      // the element's size
    bool created_or_updated = false;       // added or changed during this run
    bool isdir = false;                    // a directory
    bool knowngood = false;                // loaded or added as known good
    bool todelete = false;                 // marked for removal
    uint64_t aux[4] = {0, 0, 0, 0};        // the caller's auxiliary words
};

struct inode_tree_entry : inode_table_entry {
    uint64_t dir_offset = 0;           // record offset, relative to base_dir_offset
    std::set<uint64_t> child_dir_list; // child directories and hard-linked files
    inode_synth_list synth_list_cur;   // the caller's synthesis lists
    inode_synth_list synth_list_prev;
};

// The 32-byte header of an image.
struct inode_table_image_header {
    uint64_t magic;   // inode_table::image_magic
    uint64_t version; // one of the versions below
    uint64_t devno;   // written as 0
    uint64_t count;   // entries that follow
};

class inode_table
{
  public:
    static const uint64_t image_magic = 0xa5125a34aa675589ULL;
    enum : uint32_t {
        version_flat = 4,
        version_tree = 1004,
        version_flat_test = 2004,
        version_tree_test = 3004
    };
    enum { header_bytes = 32 };

    // (inode, metadata id, size, created_or_updated, isdir, knowngood) -> counted when true.
    typedef std::function<bool(uint64_t, const location_types::MetadataId &, int64_t, bool, bool, bool)>
        visitor;

    // An empty flat table.
    inode_table();

    // The version image writes for the table's form.
    uint32_t currentversion() const;
    // Loads the entries of an image; false for a null or short image, a
    // wrong magic or version, or an image that ends inside its entries (the
    // entries read before stay).
    bool parse(const fileref &image);
    // parse of a local file; false for an empty path, an unopenable or empty file.
    bool parse_file(const ustring &path);
    // Appends the image in version's layout; all includes the entries the run
    // did not create or update. Always true.
    bool image(fileref &out, uint32_t version, bool all) const;
    // The number of entries image writes with the same all.
    uint64_t entry_count(bool all) const;

    // Inserts a new entry (true) or keeps or overwrites an existing one (false).
    bool add(uint64_t inode, const location_types::MetadataId &id, int64_t size, bool created_or_updated,
             bool isdir, uint64_t dir_offset = 0, const std::set<uint64_t> *children = nullptr,
             const inode_synth_list *cur = nullptr, const inode_synth_list *prev = nullptr, uint64_t aux0 = 0,
             uint64_t aux1 = 0, uint64_t aux2 = 0, uint64_t aux3 = 0);
    // Inserts (true), or fills an existing entry without metadata id (false).
    bool add_or_fill(uint64_t inode, const location_types::MetadataId &id, int64_t size,
                     bool created_or_updated, bool isdir, uint64_t dir_offset = 0,
                     const std::set<uint64_t> *children = nullptr, const inode_synth_list *cur = nullptr,
                     const inode_synth_list *prev = nullptr);
    // The entry's id, size and kind; offset is base_dir_offset + dir_offset
    // in tree form, 0 in flat form. False (outputs untouched) when missing.
    bool lookup(uint64_t inode, location_types::MetadataId &id, int64_t &size, bool &isdir,
                uint64_t &offset) const;
    // lookup, and the four auxiliary words.
    bool lookup_aux(uint64_t inode, location_types::MetadataId &id, int64_t &size, bool &isdir,
                    uint64_t &offset, uint64_t aux[4]) const;
    // Tree only: the entry's two synthesis lists.
    bool synth_lists(uint64_t inode, inode_synth_list &cur, inode_synth_list &prev) const;
    // Flat only: calls fn for each entry in ascending order; how many gave true.
    uint64_t for_each(const visitor &fn) const;
    bool update_metadataid(uint64_t inode, const location_types::MetadataId &id);
    bool set_created_or_updated(uint64_t inode, bool value);
    bool mark_for_removal(uint64_t inode);
    // Drops what the run did not create or update, and clears the mark on the rest.
    void prune();
    // Tree only.
    bool add_to_child_list(uint64_t inode, uint64_t child);
    // Tree only: moves the entry (and with recurse its subtree) to new_offset.
    bool update_dir_offset(uint64_t inode, uint64_t new_offset, bool recurse, bool force, bool reset,
                           const std::pair<uint64_t, int64_t> *region = nullptr);
    // Tree only: adds delta to the entry (and with recurse its subtree).
    bool change_dir_offset(uint64_t inode, uint64_t delta, bool recurse, bool reset,
                           const std::pair<uint64_t, int64_t> *region = nullptr);
    // Tree only: every non-directory inode at or below inode.
    bool collect_hardlink_inodes(uint64_t inode, std::set<uint64_t> &out) const;
    void debug_dump() const;
    void check_order() const;

    // The inodes of the active map, ascending.
    std::vector<uint64_t> inodes() const;
    // Number of entries in the active map.
    size_t size() const { return use_inode_tree ? tree.size() : table.size(); }
    // The entry of inode in the active map (tree entries as their flat part); null when missing.
    const inode_table_entry *find(uint64_t inode) const;
    const inode_tree_entry *findtree(uint64_t inode) const;

    bool use_inode_tree;      // the tree form
    uint64_t base_dir_offset; // added to dir_offset by the lookups
    bool TEST_TREE_FORMAT;    // test versions and auxiliary words
    location loc1, loc2;      // the callers' locations; not used here
    bool all_knowngood;       // every loaded entry was known good

  private:
    inode_table_entry *findentry(uint64_t inode);
    ustring entrytext(const inode_table_entry &e) const;
    // Whether image and entry_count keep e; dropping logs why.
    bool keeps(const inode_table_entry &e, bool all, const char *who) const;
    // Reads count entries from offset on; false when the image ends inside one.
    bool readentries(const fileref &image, uint64_t version, uint64_t count, uint64_t &offset);
    // An entry of the caller's values for the table's form.
    inode_tree_entry makeentry(uint64_t inode, const location_types::MetadataId &id, int64_t size,
                               bool created_or_updated, bool isdir, bool knowngood, uint64_t dir_offset,
                               const std::set<uint64_t> *children, const inode_synth_list *cur,
                               const inode_synth_list *prev) const;
    // Inserts e, or overwrites old with it (old's todelete kept).
    void store(inode_table_entry *old, inode_tree_entry &&e);
    // Applies the change to one entry (no recursion); false when missing or outside region.
    bool changeone(uint64_t inode, uint64_t delta, bool reset, const std::pair<uint64_t, int64_t> *region);

    std::map<uint64_t, inode_table_entry> table; // flat form
    std::map<uint64_t, inode_tree_entry> tree;   // tree form
};
