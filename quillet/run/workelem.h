// workelem: what one backup cycle works on ("info" in the logs): the path in
// the file system, the directory element stored for it, the container that
// receives it, data already read, the result hash and flags. A parent builds
// one for each child it starts and hands it to the child's constructor; the
// child deletes it in its destructor unless keep is set.
//
// Thread safety: not locked; a workelem belongs to one cycle at a time and so
// to that cycle's thread.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/queue.h"
#include "quillet/base/ustring.h"
#include "quillet/container/streamtransform.h"
#include "quillet/container/ucontainer.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"
#include "quillet/io/filestats.h"
#include "quillet/base/lowhash.h"

#include <map>
#include <stdint.h>

class savesetinfo;

class workelem : public component
{
  public:
    // "inherit" below: the parent's use_container and container, assetname
    // and subasset are copied. Every constructor but the copy resets the
    // flags to hashtoparent alone.
    // 1: path, element and statistics given; inherit when parent is set.
    workelem(const workelem *parent, const upath &path, const DIRELEMp &element, const filestatsref &stats,
             savesetinfo *asset);
    // 2: as 1 with the parent's statistics (none without a parent).
    workelem(const workelem *parent, const upath &path, const DIRELEMp &element, savesetinfo *asset);
    // 3: as 1 with data held for the item.
    workelem(const workelem *parent, const upath &path, const DIRELEMp &element, const filestatsref &stats,
             const fileref &data, savesetinfo *asset);
    // 4: an empty path and a new empty element with data; only the names are
    // inherited (no container).
    workelem(const workelem *parent, const fileref &data, savesetinfo *asset);
    // 5: path and a new empty element; inherit.
    workelem(const workelem *parent, const upath &path, savesetinfo *asset);
    // 6: the element with its own path; inherit.
    workelem(const workelem *parent, const DIRELEMp &element, savesetinfo *asset);
    // 7: a copy without container2, mark and location. It takes over the
    // read-ahead queue pointer, so only an element without one may be copied.
    workelem(const workelem &o);
    workelem &operator=(const workelem &) = delete;
    // Wakes and frees the read-ahead queue, then releases what it holds.
    ~workelem() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    upath path;                   // the item's path ("info.path")
    ustring assetname;            // key of the context's asset map
    ustring subasset;             // key of the asset's sub-asset table
    DIRELEMp direlemp;            // the element stored for the item
    filestatsref stats;           // per-file statistics; null when none
    fileref data;                 // data already read for the item
    int64_t datapos;              // handed with data to the append cycle
    int64_t size;                 // size of the item as known here
    int64_t spare;                // 0
    waitqueue *prefetchdata;      // owned read-ahead buffers; null until a read-ahead thread makes it
    hashcode resulthash;          // hash of the content found by a previous step
    uint8_t keep : 1;             // the holding cycle does not own the element
    uint8_t isdir : 1;            // the item is a directory
    uint8_t hold_data : 1;        // copied, never set by a run
    uint8_t changeblock : 1;      // copied, never set by a run
    uint8_t append : 1;           // copied, never set by a run
    uint8_t hashtoparent : 1;     // the finished cycle copies its hash into its parent
    uint8_t secdata : 1;          // the directory cycle backs up security data
    uint8_t backedup : 1;         // the file cycle backs up the file
    uint8_t use_container : 1;    // the item goes into a container
    uint8_t mark : 1;             // clear
    uint8_t isapi : 1;            // an application's data stream, not a file-system path
    ucontainer::basep container;  // receives the item; may be null
    ucontainer::basep container2; // null
    pStreamtransform transform;   // transform of the item's data; null
    pStreambuffer buffer;         // buffered stream of the item's data; null
    std::map<uint32_t, int64_t> pairs;
    ::location location; // location of stored data; empty
    savesetinfo *asset;  // the asset's state; not owned
    // The open folder that holds the item and the item's name there, while
    // the parent's walk keeps the folder open: the file is opened by that
    // name, without the kernel walking its whole path again. -1: by path
    // (every copy goes by path).
    int atfolder = -1;
    ustring atname;
    // Where atfolder is -1: the root of the walk's tree (a share's mount
    // point) and atname the item's path below it, opened from the root
    // through no link that leaves it; empty: by path.
    ustring atroot;

  private:
    workelem(savesetinfo *asset);
    // Flags back to hashtoparent alone, counters, read-ahead queue, transform,
    // buffer, names and use_container cleared.
    void reset();
    // Takes the parent's use_container, container and names (when withcontainer).
    void inherit(const workelem *parent, bool withcontainer);
};
