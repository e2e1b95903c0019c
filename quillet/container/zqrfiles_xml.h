// zqrfiles_xml: a backup's catalogue, the file "zqr_files.xml" that lists
// its streams (container files): the parsed document and a map from stream
// index to the stream's "emd" element. Entries are read into emd_element
// objects each time a caller asks for one. The document comes from the
// appliance, so everything in it is outside input: missing or malformed
// attributes read as 0 or empty, and nothing here trusts the names further.
//
// Thread safety: the map is filled once (under its mutex) before the
// catalogue is shared, then only read; GetZQRFileNameForStream takes the
// mutex. The entry cursor is for one thread at a time.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/emd_element.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

#include <map>
#include <stdint.h>

class zqrfiles_xml : public countptr
{
  public:
    zqrfiles_xml();
    ~zqrfiles_xml() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Parses the document held by file and fills the map; false when it is
    // not a "zqr_files" document.
    bool loadXmlBackupFileList(const fileref &file);
    // Fills the map from root's "emd" children (the first of a stream index wins).
    bool loadXmlEMDs(const xml_messagep &root);
    // The container file name of a stream; false (name unchanged) when the
    // catalogue has no entry for it.
    bool GetZQRFileNameForStream(uint32_t index, ustring &name);
    // The entry of a stream; null when there is none.
    emd_elementp getEmdElementForStream(uint32_t index) const;
    // Iteration in stream order; false (out an empty entry) at the end.
    bool getFirstEmdElement(emd_elementp &out);
    bool getNextEmdElement(emd_elementp &out);
    // The entry whose path is the longest leading part of path; exact tells
    // whether it is the whole path (untouched when nothing is found).
    emd_elementp getEmdElementForPath(const upath &path, bool nocase, bool &exact) const;
    // True when every stream with an element is of the type "raw"; an empty
    // catalogue answers true. Each call looks at the entries, whatever the path.
    bool isAllRawContainer(const upath &path) const;
    int emdCount() const { return (int)xmlBackupStreamEMDs.size(); }
    // The loaded document as indented text (empty when none is loaded).
    ustring simage() const;

    uint32_t version;

  private:
    static bool tracing();
    mutable mtex lock; // error-checking; guards xmlBackupStreamEMDs while it is filled and read by index
    xml_messagep xmlBackupFileList;
    std::map<uint32_t, xml_messagep> xmlBackupStreamEMDs;
    std::map<uint32_t, xml_messagep>::const_iterator cursor;
};
typedef refcounter<zqrfiles_xml> zqrfiles_xmlp;
