// direlem_iter: walks the children of one backed-up directory and yields them
// one at a time, each with its location. The children come either from
// server-side directory data (the directory's metadata hash names a chunk of
// packed records, or a composite chunk listing further hashes, expanded depth
// first) or from a catalogue (a metadata interface handing them out one by
// one).
//
// Chunk bytes are outside bytes: each record is read by the packed-record
// reader, which checks it against the bytes left; a composite's entries are
// read only while a whole entry remains, and a composite that comes round
// again (a cycle in damaged data) ends the walk with an error.
//
// Errors are thrown as std::runtime_error with the texts below; a constructor
// that throws leaves nothing behind.
//
// Thread safety: one iterator is used by one thread. Copies share the
// catalogue, its cursor, the parent location and the chunk reader.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/direlem/hfs_info.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdint.h>

class backupmeta;

class direlem_iter
{
  public:
    // Loads the kind and bytes of a chunk named by its hash.
    class chunkreader
    {
      public:
        virtual ~chunkreader();
        // False when the chunk cannot be had (kind and data then untouched).
        virtual bool load(const hashcode &hash, uint8_t &kind, fileref &data) = 0;
    };

    // The server-side reading state.
    struct peld_info {
        int32_t position = 0;                // read position in data
        uint8_t kind = 0;                    // hash kind of the chunk in data
        fileref data;                        // the current chunk's bytes
        std::deque<hashcode> pending;        // hashes still to read, front first
        int32_t lastsize = 0;                // bytes of the last record parsed
        std::shared_ptr<chunkreader> reader; // loads chunks; may be null
        std::set<hashcode> composites;       // composites expanded so far
    };

    // The end iterator.
    direlem_iter();
    // The children of dir; nolocation keeps each child's parsed location.
    direlem_iter(const DIRELEM &dir, hfs_info *hfs, bool nolocation,
                 std::shared_ptr<chunkreader> reader = {});
    // Descending: the children of dir, a child of parent's directory.
    direlem_iter(const DIRELEM &dir, const direlem_iter &parent);
    // The root of a backup.
    direlem_iter(const backupmeta &backup, hfs_info *hfs, std::shared_ptr<chunkreader> reader = {});
    // From a metadata location: media above 1 through the catalogue, else its hash.
    direlem_iter(const baselocation &base, hfs_info *hfs, std::shared_ptr<chunkreader> reader = {});
    // Server-side directory data named by hash.
    direlem_iter(const hashcode &hash, hfs_info *hfs, std::shared_ptr<chunkreader> reader = {});
    // The catalogue the store knows under key.
    direlem_iter(const ustring &key, hfs_info *hfs);
    // A catalogue.
    explicit direlem_iter(std::shared_ptr<hfs_metadatainterface> catalogue);
    direlem_iter(const direlem_iter &o);
    direlem_iter &operator=(const direlem_iter &o);
    ~direlem_iter();

    // Advances to the next child (none at the end).
    void next();
    direlem_iter &operator++()
    {
        next();
        return *this;
    }
    direlem_iter operator++(int)
    {
        direlem_iter before(*this);
        next();
        return before;
    }
    // The current child; an empty handle at the end.
    const DIRELEMp &current() const { return currentde; }
    DIRELEM &operator*() const { return *currentde; }
    DIRELEM *operator->() const { return currentde.get(); }
    // No current child and nothing left to read.
    bool atend() const;
    // Both at the end, or the same reading state and equal current children.
    bool operator==(const direlem_iter &o) const;
    bool operator!=(const direlem_iter &o) const { return !(*this == o); }
    // Drops the current child.
    void end();

    hfs_info *hfs;                                  // server access; not owned
    std::shared_ptr<hfs_metadatainterface> catalog; // catalogue source; null in server mode
    std::shared_ptr<hfs_cursor> cursor;             // the catalogue's position
    std::shared_ptr<peld_info> state;               // server-side state; null in catalogue mode
    std::shared_ptr<::location> parentloc;          // the directory's own location
    bool nolocation;                                // children keep their parsed location
    DIRELEMp parent;                                // carried
    int32_t zqrcount;                               // children on media "zqr"; -1 at first
    std::map<uint32_t, uint64_t> offsets;           // container id to running offset

  private:
    void init(const DIRELEM &dir);
    void init(const backupmeta &backup);
    void init(const baselocation &base);
    void init(const hashcode &hash);
    void fromcatalogue(int code, const char *failure);
    void expand_diratomic_data();
    void set_location_info();
    std::shared_ptr<peld_info> &ensurestate();

    DIRELEMp currentde; // the current child; empty at the end
};
