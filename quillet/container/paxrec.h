// paxrec: the named attributes of a container object, kept as a map from
// names to file objects and carried as POSIX pax extended-header records
// ("<length> <name>=<value>\n", the length counting the whole record).
//
// Values are never copied: a read value is a slice of the parsed buffer, a
// written record set is a list file that references the value objects, so an
// extents image or a flattened record exists once in memory.
//
// Thread safety: each single operation takes the map's own lock when the map
// was built with one; compound operations (gettext, readpax, writepax) are not
// atomic as a whole. No operation throws.
#pragma once

#include <stdint.h>

#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

class paxrec : public tassoc<ustring, fileref> {
public:
    // An empty attribute set of nbuckets buckets, with its own lock when locked.
    explicit paxrec(uint32_t nbuckets = 32, bool locked = true);
    ~paxrec() override;

    // Stores value as decimal text (no sign, no leading zeros); nothing for an empty name.
    void setulong(const ustring &name, uint64_t value);
    // True and the number when the value's text is not empty; out untouched otherwise.
    bool getulong(const ustring &name, uint64_t &out) const;
    // The number in a value's text as getulong reads it (leading blanks, an
    // optional sign, then decimal digits up to the first other byte; 0 when
    // none, the largest value when too many); false for an empty value.
    static bool parseulong(const fileref &value, uint64_t &out);
    // Stores a copy of value's bytes; nothing for an empty name.
    void setbytes(const ustring &name, const ustring &value);
    // Stores the file object itself, shared; nothing for an empty name.
    void setfile(const ustring &name, const fileref &value);
    // True and the held file object (shared) when present.
    bool getbytes(const ustring &name, fileref &out) const;
    // True and the value's content as text when present (empty for a value of
    // no bytes); out untouched when absent.
    bool gettext(const ustring &name, ustring &out) const;
    // True when the name is present.
    bool has(const ustring &name) const;
    // Drops the name and its value; nothing for an empty name.
    using tassoc<ustring, fileref>::remove;
    void remove(const ustring &name);

    // Makes out a new list file holding every record with a non-empty name.
    // Always true.
    bool writepax(fileref &out) const;
    // Adds every record of buffer (an empty handle reads as nothing); true when
    // the whole buffer was consumed, false at the first malformed record, the
    // records before it kept.
    bool readpax(const fileref &buffer);
    // Writes the records to the debug log under the object's name.
    void log(const ustring &objectname) const;

    // The length of a record whose name and value add up to namevalue bytes.
    static uint32_t recordlength(uint32_t namevalue);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    // Parses the record at p of buffer (size bytes); its length, 0 when malformed.
    int64_t parseone(const fileref &buffer, const unsigned char *bytes, uint32_t size, uint32_t p);
};
