// hfs_info: the engine's access to one dedup server as the listing and
// restore commands hold it. It hands every directory-element iterator the run
// context's location services and the metadata-interface store (the
// catalogue), and names the synchronisation object of a server, through which
// a request reaches the server and its reply comes back.
//
// Only the interfaces live here; a command that lists or restores fills them
// with its own implementations. In this system no server has a
// synchronisation object: getHfsInfo answers the empty default.
//
// Thread safety: an hfs_info is set up before the command's threads start and
// read by them afterwards; the implementations behind it say what else holds.
#pragma once

#include "quillet/base/ustring.h"

#include <memory>
#include <stdint.h>
#include <vector>

class DIRELEM;
class DIRELEMp;
class fileref;
class location;
class message;
namespace location_types
{
class MetadataId;
}

// What the run context offers for placing a child's location.
class hfs_runcontext
{
  public:
    virtual ~hfs_runcontext();
    // Fills de's location (container id, offsets) from the parent's; caller
    // names the asker in log lines. True when the location could be set.
    virtual bool set_location_info(const char *caller, const ::location &parent, DIRELEM &de) = 0;
    // Missing location data is reported (strict), the strict switch is
    // suspended (relaxed), missing location data is accepted (tolerant).
    virtual bool strictlocation() const = 0;
    virtual bool relaxedlocation() const = 0;
    virtual bool toleratelocation() const = 0;
    // The backup backupid is in the run's table and marked accepted.
    virtual bool backupaccepted(uint64_t backupid) const = 0;
};

// A catalogue's reading position; its content belongs to the catalogue.
class hfs_cursor
{
  public:
    virtual ~hfs_cursor();
};

// A catalogue of one directory's children.
class hfs_metadatainterface
{
  public:
    virtual ~hfs_metadatainterface();
    // Appends up to wanted children to out, going on from cursor (which the
    // catalogue may make or replace); 0 or 6 when it could answer.
    virtual int next(std::vector<DIRELEMp> &out, int wanted, std::shared_ptr<hfs_cursor> &cursor) = 0;
};

// Finds the catalogue of a directory.
class hfs_metadatastore
{
  public:
    virtual ~hfs_metadatastore();
    // 0 and the catalogue for a key text or a metadata id; another code when none.
    virtual int get(const ustring &key, std::shared_ptr<hfs_metadatainterface> &out) = 0;
    virtual int get(const location_types::MetadataId &id, std::shared_ptr<hfs_metadatainterface> &out) = 0;
};

// Reads the data of an element a catalogue handed out back from the backup.
class hfs_datareader
{
  public:
    virtual ~hfs_datareader();
    // Replaces out with the whole data of element; false (out untouched) when
    // the element is not one of the catalogue's or its data cannot be read.
    virtual bool read(const DIRELEM &element, fileref &out) = 0;
};

// Carries a request to the server and brings its reply back.
class hfs_sync
{
  public:
    virtual ~hfs_sync();
    // The reply to request; an empty message when none came. key is passed on.
    virtual message request(message &request, int key) = 0;
};

// The information record of one server.
struct hfs_serverinfo {
    hfs_sync *sync = nullptr; // the server's synchronisation object; not owned
};

class hfs_info
{
  public:
    hfs_info() = default;
    virtual ~hfs_info();
    // The record of the server named name; the empty default here.
    virtual hfs_serverinfo getHfsInfo(const ustring &name) const;

    hfs_runcontext *context = nullptr;  // the run's location services; not owned
    hfs_metadatastore *store = nullptr; // the catalogue store; not owned
    hfs_datareader *data = nullptr;     // reads elements' data back; not owned; may be null
};

// An object that may hold server access (the engine client of a command).
class hfs_owner
{
  public:
    virtual ~hfs_owner();
    // Its server access; null when it has none.
    virtual hfs_info *vaz() const = 0;
};
