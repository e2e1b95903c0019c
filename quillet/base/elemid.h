// ELEMID and dirstats: small value records of the directory cycles. An ELEMID
// names an element of a backup by its path and a kind the user chose, with a
// few optional bytes; dirstats counts directories, files and bytes and writes
// itself as stream lines or as an XML element.
//
// Thread safety: plain values, used by one thread at a time. Copies of an
// ELEMID never share their data bytes.
#pragma once

#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

#include <iosfwd>
#include <stdint.h>

typedef struct _xmlNode *xmlNodePtr;

class ELEMID
{
  public:
    // kind and a copy of path; no data.
    ELEMID(const upath &path, int kind);
    // Kind 2, a copy of path and, as data, the first length bytes (0 to 4,
    // more are cut to 4) of value as it lies in memory.
    ELEMID(const upath &path, uint32_t length, uint32_t value);
    // The data is copied into a new buffer object of the same length.
    ELEMID(const ELEMID &o);
    ELEMID &operator=(const ELEMID &) = delete;
    ~ELEMID();

    // True when the path is empty and there is no data or it is empty.
    bool isempty() const;
    int kind() const { return elemkind; }
    // A copy of the path.
    upath id() const { return path; }
    // The data buffer object (an empty handle when there is none).
    const fileref &data() const { return bytes; }
    fileref &data() { return bytes; }
    // Replaces the path by a copy of other.
    void setid(const upath &other) { path = other; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

  private:
    int elemkind;  // the user's kind (the directory cycles use 1 and 2)
    upath path;    // the element's path
    fileref bytes; // optional data
};

class dirstats
{
  public:
    dirstats() : numdirs(0), numfiles(0), numbytes(0) {}

    // Reads numdirs, numfiles and numbytes, whitespace-separated.
    void read(std::istream &in);
    // Writes the three counts, each followed by a line end.
    void write(std::ostream &out) const;
    // A new libxml2 element "dirstats" with "numdirs", "numfiles" and
    // "numbytes" (the byte count without its fraction); the caller frees it
    // (xmlFreeNode) unless it links it into a tree.
    xmlNodePtr toxmlelement() const;
    // A new element "dirstats": "numdirs" and "numfiles" as "%d", "numbytes" as "%.0f".
    xml_messagep tomessage() const;

    int numdirs;     // directories
    int numfiles;    // files
    double numbytes; // bytes
};
