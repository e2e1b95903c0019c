// emd_element: the catalogue entry of one stream of a backup's file list
// ("zqr_files.xml"), read from its "emd" element; missing or malformed
// attributes read as 0, empty or false. A location keeps a counted handle to
// the entry of the stream that holds its object so that it can name that
// stream's file and print the stream's details.
//
// Thread safety: the fields are plain values, filled by one thread before the
// entry is shared; handles copy and release atomically.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/xml_message.h"

#include <stdint.h>

class emd_element : public countptr
{
  public:
    emd_element() = default;
    // The entry read from a catalogue's "emd" element (any other element, or
    // none, gives an empty entry); element keeps e in both cases.
    explicit emd_element(const xml_messagep &e);
    // The path the entry covers: the server path, else the client folder
    // joined with the client file name; slashes normalised, no trailing one.
    upath path() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint32_t streamIndex = 0;  // stream index: the number of the container file
    int32_t streamType = 0;    // container format number of the stream
    ustring clientFilePath;    // client-side folder of the stream's data
    ustring clientFileName;    // client-side file name within that folder
    ustring peldFullPath;      // server-side full path of the top of the stream
    ustring zqrFileName;       // name of the container file on the appliance
    uint32_t ctime = 0;        // change time, seconds since 1970
    uint32_t mtime = 0;        // modification time, seconds since 1970
    uint32_t atime = 0;        // access time, seconds since 1970
    uint64_t zqrSize = 0;      // bytes of the container file
    double percentNew = 0;     // share of new data, in percent
    ustring contentHandle;     // content handle of the stream
    int32_t crc = 0;           // checksum of the container
    ustring crcType;           // name of the checksum kind
    bool contentOnly = false;  // only content was stored
    xml_messagep element;      // the catalogue element it was read from, or null
};

// The counted handle of a catalogue entry.
class emd_elementp : public refcounter<emd_element>
{
  public:
    emd_elementp() = default;
    // Holds e (may be null), adding a reference.
    emd_elementp(emd_element *e) : refcounter<emd_element>(e) {}
    emd_elementp(const emd_elementp &) = default;
    emd_elementp &operator=(const emd_elementp &) = default;
};
