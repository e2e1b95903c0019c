// mediadesc: where a backup or restore stream goes or comes from (a file on
// disk, a pipe, a socket, a stream-descriptor text, a container stream of a
// backup on the appliance, a share of the cloud gateway), kept as one "media"
// XML element whose attributes are the description's fields. A description
// is given as one text (parse), inspected, and turned into an open engine
// file object (open).
//
// The record, its construction and its field names are the engine's
// (quillet/io/mediadesc.cpp); reading the fields, opening the stream and
// managing folders on the media belong to the appliance layer
// (zqrmgr/mediadesc.cpp), so those need the zqrmgr library.
//
// Reading a text field decodes XML character entities; a boolean field is
// true for "yes", "true" or "1" in any case; an absent numeric field read as
// long is -1. Names of a name=value text that are not field names are no
// error: the whole text then names a pipe.
//
// The "password" field is a credential: never log or print the element
// (maskedCopy shows it as "XXX").
//
// Thread safety: one description belongs to one thread; the process-wide
// media directory is set once before descriptions are opened.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

#include <stdint.h>

// The attribute name of a media field kind (0 to 23); "unassigned" otherwise.
ustring mediafield_name(int kind);

class mediadesc
{
  public:
    // Field kinds, in the order of their names.
    enum field {
        f_none = 0,
        f_error,
        f_type,
        f_base,
        f_path,
        f_intfd,
        f_sockfd,
        f_ipaddr,
        f_port,
        f_streamdesc,
        f_serverside,
        f_timeout_secs,
        f_zqrhandle,
        f_clientid,
        f_backupid,
        f_streamindex,
        f_lsu,
        f_dirpath,
        f_server,
        f_share,
        f_user,
        f_password,
        f_serverDiscoveryHostnames,
        f_end_of_attr_enum
    };

    // An empty "media" element.
    mediadesc();
    // An empty element, then parse of text.
    explicit mediadesc(const ustring &text);
    // Around an existing element (shared).
    explicit mediadesc(const xml_messagep &element);
    // Deep copy of the element; the file object is shared.
    mediadesc(const mediadesc &o);
    mediadesc &operator=(const mediadesc &o);
    ~mediadesc();

    bool has(int kind) const;
    void setType(int mediakind);
    void setText(int kind, const ustring &value);
    void setInt(int kind, int value);
    void setULong(int kind, unsigned long value);
    void setBool(int kind, bool value);
    // Decoded text; empty when absent.
    ustring getText(int kind) const;
    // The element's integer lookup (0 when absent or empty); -1 without an element.
    int getInt(int kind) const;
    // Decimal after decoding; -1 when absent.
    int64_t getLong(int kind) const;
    bool getBool(int kind) const;
    // The media kind of "type" (0 when it names none).
    int getType() const;

    void setDisk(const ustring &path);
    void setPipeFd(int fd);
    void setPipePath(const ustring &path);
    void setSocketFd(int fd, bool serverside, int timeout);
    void setSocketAddress(const ustring &address, int port, bool serverside, int timeout);
    void setAppliance(int handle, const ustring &clientid, uint64_t backupid, unsigned streamindex);
    // Only for appliance media.
    void setApplianceHandle(int handle);
    void setPath(const ustring &text) { setText(f_path, text); }
    void setBase(const ustring &text) { setText(f_base, text); }

    ustring path() const { return getText(f_path); }
    ustring dirpath() const { return getText(f_dirpath); }
    ustring server() const { return getText(f_server); }
    ustring lsu() const { return getText(f_lsu); }
    // For appliance media: "path" split at its last slash; empty otherwise.
    ustring applianceDirectory() const;
    ustring applianceFileName() const;

    // False without a valid element; a cloud-gateway share needs server and share.
    bool isValid() const;
    // The type when valid, else 0.
    int validType() const;
    // Fills the element from a description text (see the .cpp for the forms).
    void parse(const ustring &text);
    // Opens the file the description names into f, for writing when
    // direction is 1; false on failure.
    bool open(fileref &f, int direction);
    // The raw container's opener of media descriptions: register it with
    // raw_container::setmediaopener.
    static bool openraw(const ustring &description, bool forwriting, fileref &file);
    // The element for display, with any password shown as "XXX".
    xml_messagep maskedCopy() const;

    // Disk media only: every missing folder of path made with mode 0755.
    bool createdirectories(const ustring &path);
    // Disk media only: whether "dirpath" joined with relative exists.
    bool subdirectory_exists(const ustring &relative);
    // Disk media only: moves path to newname in the same folder.
    bool rename(const ustring &path, const ustring &newname);
    // True for every valid description that is not a cloud-gateway share.
    bool authenticate();
    // Makes one folder when it does not exist.
    static bool createlogcachedir(const ustring &path);
    // The folder under which appliance media opened for writing are created.
    static void setMediaDirectory(const ustring &folder);
    static ustring mediaDirectory();

    xml_messagep media;                     // the description's element
    fileref stream;                         // the appliance write file of an open for writing
    velmo::shared_ptr<unsigned char> owner; // keeps a buffer the stream reads alive
};
