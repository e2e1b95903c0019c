// hardlink_path_table: for every hard-linked inode of a volume, the set of
// paths under which it is linked, a modified mark and the kinds of change
// seen for it (16 data "M", 32 attributes "A", 64 extended attributes "X").
// The change-journal backup loads a base backup's table
// ("hardlinkinode2path", an XML document), applies the journal's events to it
// and then walks the paths of the modified records. Also here: the journal
// event record and the names of event codes, subtypes and node kinds.
//
// Paths of one inode are ordered element by element, byte-wise and with
// letter case, so two paths that differ only in case are two paths.
//
// Thread safety: none; the owner serialises every call. The iteration cursor
// is valid only while no record or path is removed.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"

#include <list>
#include <map>
#include <set>
#include <stdint.h>

// The path order of a record: element by element (an absolute path's root
// counting as the first element), byte-wise; a path that is the start of
// another comes first.
struct hardlink_path_order {
    bool operator()(const upath &a, const upath &b) const;
};

typedef std::set<upath, hardlink_path_order> hardlink_pathset;

struct inode_record {
    hardlink_pathset paths;     // where the inode is linked
    bool modified = false;      // changed by events or the run
    uint32_t event_subtype = 0; // change kinds seen; bits only added
};

// One event of the change journal.
struct journal_event {
    uint32_t event_code = 0; // an event code plus subtype bits
    uint32_t node_kind = 0;  // a node kind (filetype_name)
    bool hardlink = false;   // the node is hard-linked

    journal_event() = default;
    journal_event(uint32_t code, uint32_t kind, bool hardlink)
        : event_code(code), node_kind(kind), hardlink(hardlink)
    {
    }
    journal_event(uint32_t code, uint32_t subtype, uint32_t kind, bool hardlink)
        : event_code(code + subtype), node_kind(kind), hardlink(hardlink)
    {
    }
};

// "None", "b:Inserted Directory Begin", ... for codes 0 to 11; empty otherwise.
ustring event_code_name(uint32_t code);
// The code's letter, followed by M, A, X for the subtype bits 16, 32, 64, for
// the combinations that have a name; empty otherwise.
ustring event_code_letters(uint32_t value);
// "None", "M:Data Modified", ... for the subtype masks 0 to 112; empty otherwise.
ustring event_subtype_name(uint32_t subtype);
// "None", "Regular File", ... for node kinds 0 to 7; empty otherwise.
ustring filetype_name(uint32_t kind);

class hardlink_path_table
{
  public:
    hardlink_path_table();

    size_t table_size() const { return table.size(); }
    // The document version parse accepts.
    static int currentversion() { return 1; }
    // Puts the cursor on the first path of the lowest inode.
    void start_iteration();
    // The next path of a modified record, with its inode, subtype mask and path count.
    bool get_next_modified(uint64_t &inode, upath &path, uint32_t &subtype, uint64_t &count);
    // Adds path (cut by strip_elems when strip) to inode's record, making the record when needed.
    bool add_path(uint64_t inode, const upath &path, uint32_t subtype, bool setmodified, bool strip);
    bool add_paths(uint64_t inode, const std::list<upath> &paths, uint32_t subtype, bool setmodified,
                   bool strip);
    // Removes path; without keeprecord a record left with fewer than 2 paths goes.
    bool remove_path_entry(uint64_t inode, const upath &path, uint32_t subtype, bool keeprecord);
    void remove_table_entry(uint64_t inode);
    // Removes the paths at or under sub.
    bool prune_subtree_paths(uint64_t inode, const upath &sub);
    // Moves the paths at or under oldsub to newsub.
    bool update_paths(uint64_t inode, const upath &oldsub, const upath &newsub);
    bool set_modified(uint64_t inode, uint32_t subtype, bool value);
    bool set_modified_all(const std::list<uint64_t> &inodes, uint32_t subtype, bool value);
    // Appends the record's paths, in path order.
    bool get_paths(uint64_t inode, std::list<upath> &out);
    bool get_subtype(uint64_t inode, uint32_t &subtype);
    uint64_t path_list_size(uint64_t inode);
    // Reads a document; false only for a wrong root element or version.
    bool parse(const fileref &document);
    // Appends the document; linkedonly leaves out records with fewer than 2 paths.
    void image(fileref &out, int version, bool linkedonly) const;
    void dump() const;
    // Whether the record of inode is modified; false when there is none.
    bool ismodified(uint64_t inode) const;

    int32_t strip_elems; // leading elements add_path cuts when asked to

  private:
    typedef std::map<uint64_t, inode_record> recordmap;
    // The record of inode, from the cache or the map; null when none.
    inode_record *cachedfind(uint64_t inode);
    inode_record *mapfind(uint64_t inode);
    void cache(uint64_t inode, inode_record *r);
    // The record of inode (r) and the run [first, last) of its paths at or
    // under sub: -1 without a record, 0 when no path lies there, else 1.
    int subtree(const char *who, uint64_t inode, const upath &sub, inode_record *&r,
                hardlink_pathset::iterator &first, hardlink_pathset::iterator &last);

    recordmap table;                       // records by inode
    uint64_t cached_inode;                 // inode of the cached record
    inode_record *cached;                  // the cached record, null when none
    recordmap::iterator cursor;            // the record the iteration stands at
    hardlink_pathset::iterator pathcursor; // path within it
};
