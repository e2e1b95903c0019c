// udirelem: a directory element as a container takes it in and hands it out,
// the element followed by its own named attributes. The attributes carry what
// the packed record has no field for: the object's data size in its
// container, the stream-structure head flags, the end result, extents
// images, the flattened record and the metadata object's type and number.
//
// Thread safety: the element carries no lock and is used by one thread at a
// time; the attribute set has its own lock for each single operation, so
// compound accessors (getsize, writeattributes) are not atomic as a whole.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"
#include "quillet/container/paxrec.h"
#include "quillet/container/ucontainer.h"
#include "quillet/direlem/direlem.h"

#include <stddef.h>
#include <stdint.h>

class udirelem : public DIRELEM
{
  public:
    // Head flag bits (value of "ORUVEL.headflags").
    static const uint64_t headflag_descend = 0x1;    // opens a directory level
    static const uint64_t headflag_ascend = 0x2;     // closes the current level
    static const uint64_t headflag_continue = 0x400; // data continues the previous object
    static const uint64_t headflag_meta = 0x800;     // a metadata object

    // Number of named meta types (indexes 0..metatypecount-1).
    static const int metatypecount = 6;

    // The type of a metadata object: an index into the meta type names and
    // its number (-1 for none). Members in udirelem_meta.cpp.
    struct meta {
        int32_t type = 0; // 0 "nul" .. 5 "pmt_afterlast_value"
        int64_t num = -1; // -1: no number
        // The type's name; "error" (and a debug line) for one out of range.
        ustring typestr() const;
        // The name alone without a number, else name[num].
        ustring image() const;
        // The type named name; 1 ("error") for any other text.
        static int32_t typefromstr(const ustring &name);
        // Reads "name" or "name[num]" (image's forms) back; a text whose
        // brackets are missing, misordered or open it is all name. Type 1
        // and num -1 unless the text says otherwise.
        static meta parse(const ustring &text);
    };

    // A copy of element; "size" is its nominal size (0 for a directory).
    explicit udirelem(const DIRELEM &element);
    // A copy of the element held by element (an empty handle gives an empty element).
    explicit udirelem(const DIRELEMp &element);
    // A copy of other's element, its attributes (meta type among them)
    // carried over as pax records written and read back; tag 0.
    udirelem(const udirelem &other);
    // A new element of the given name: null hash, times now, mode 0755 for a
    // directory and 0644 for a file, owner and group 0; "size" 0 for a
    // directory, else size.
    udirelem(const ustring &name, bool isdir, int64_t size);
    // An element rebuilt from its attribute record: a copy of element, the
    // pax records of paxrecords (may be empty or null) as its attributes,
    // then, unless "ORUVEL.globalflags" is present, its record from
    // "ORUVEL.de_flatten", path from "path" and name from
    // "ORUVEL.objectname"; a non-empty parent is put in front of the path.
    udirelem(const DIRELEMp &element, const fileref &paxrecords, const upath &parent);
    ~udirelem() override;
    udirelem &operator=(const udirelem &) = delete;

    // Sets "size"; unless attronly, the nominal size becomes size too.
    void setsize(int64_t size, bool attronly = false);
    // The number in "size", else the nominal size (-1 stands for unknown).
    int64_t getsize() const;

    // The head flags, 0 when absent or empty.
    uint64_t getheadflags() const;
    // Sets the head flags.
    void setheadflags(uint64_t flags);
    bool isDescend() const;  // head flag bit 0
    bool isAscend() const;   // head flag bit 1
    bool isContinue() const; // head flag bit 10
    bool isMetadata() const; // head flag bit 11

    // Sets "ORUVEL.globalflags"; its presence suppresses object path and name.
    void setglobalflags(uint64_t flags);
    // Sets "ORUVEL.enable_extents" to "1" or "0".
    void setenableextents(bool on);
    // Sets "ORUVEL.sort_directories" to "1" or "0".
    void setsortdirectories(bool on);
    // Stores the result code of the object's end; 0 leaves an earlier value in place.
    void setendobjresult(int result);
    // The stored end result; 0 when none was stored.
    int getendobjresult() const;

    // Sets "path" to the text.
    void setpath(const ustring &path);
    // Sets "ORUVEL.objectpath" unless "ORUVEL.globalflags" is present or path is empty.
    void setobjectpath(const ustring &path);
    // Stores the extents image itself (shared) under "ORUVEL.extents".
    void setextents(const fileref &extents);
    // The image under "ORUVEL.extents" (shared); false when absent.
    bool getextents(fileref &out) const;
    // The image under "ORUVEL.restoredextents" (shared); false when absent.
    bool getrestoredextents(fileref &out) const;
    // Adds "ORUVEL.objectname" (element's name, unless globalflags is present
    // or the name is empty), then writes every attribute as pax records into
    // a new list file in out. Always true.
    bool writeattributes(fileref &out);
    // Stores the element's flattened packed record (full form) under "ORUVEL.de_flatten".
    void setflatten();
    // The caller's integer tag.
    void settag(int32_t t) { tag = t; }
    int32_t gettag() const { return tag; }

    // Marks the element a metadata object: "ORUVEL.metadata" becomes the meta
    // type's name (nothing for a type out of range) and "ORUVEL.metadatanum"
    // the number (not set for -1).
    void setmetadata(int type, int64_t number);
    // True when head flag bit 11 is set; then, when "ORUVEL.metadata" names a
    // known type other than "error", out receives the type and the number in
    // "ORUVEL.metadatanum" (-1 when absent). out is untouched otherwise.
    bool getmetadata(ucontainer::metainfo &out) const;
    // The same through the meta type.
    void setmetadata(const meta &m) { setmetadata(m.type, m.num); }
    bool getmetadata(meta &out) const;

    // Not a directory, MAPI element, link or special non-link file, and extflag5 clear.
    bool isFile() const;
    // The element's listing image for trace lines; "NULL" when none is produced.
    ustring xmlimage() const;
    using DIRELEM::listing_line;
    // The listing line of the element shown as path (empty: its own path):
    // the path alone, or with verbose the column line with the inode column,
    // followed by " (ascend)", " (continue)" and " (meta:<image>)" as they
    // apply. Members in udirelem_meta.cpp.
    ustring listing_line(const ustring &path, bool verbose) const;
    // "name:%s, isDescend:%c, isAscend:%c, isDir:%c, isFile:%c absPos:%s"
    // for trace lines.
    ustring debug_image() const;
    // Appends the flattened packed record to out (made when empty): the full
    // form when full is set, the export form otherwise. True when out holds bytes.
    bool flatten(fileref &out, bool full) const;

    // The name of meta type index (0..5); null for any other index.
    static const char *metatypename(int index);
    // The index of the meta type named name; -1 when none is.
    static int metatypeindex(const ustring &name);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    paxrec attrs; // named attributes, written as pax records
    int32_t tag;  // caller's tag, 0 at construction

  private:
    // The head flags as last read from attrs, and the attributes' change
    // count then: while it stands, attrs still holds the same value.
    mutable uint64_t headflags = 0;
    mutable uint64_t headchanges = 0;
    mutable bool headknown = false;
};

typedef refcounter<udirelem> udirelemp;
