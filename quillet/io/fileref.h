// fileref: the counted handle of an engine file object. Copying shares the
// object; the last handle that lets go destroys it. Every operation on an
// empty handle is defined and does nothing (or gives 0, null, empty).
//
// Thread safety: as refcounter: the count is atomic and the pointer is swapped
// by compare-and-swap; the content is the object's business.
#pragma once

#include <stdint.h>

#include "quillet/base/countptr.h"
#include "quillet/io/filebase.h"

class ustring;

class fileref : public refcounter<filebase> {
public:
    fileref() = default;
    // Holds o (may be null), adding a reference.
    explicit fileref(filebase *o) : refcounter<filebase>(o) {}
    fileref(const fileref &) = default;
    fileref &operator=(const fileref &) = default;
    ~fileref() override;

    // Makes the handle hold o, releasing what it held; nothing when it already holds o.
    void reset(filebase *o) { refcounter<filebase>::operator=(o); }

    // A new in-memory file of size bytes (content not initialised).
    void create_filemem(uint32_t size);
    // A new, empty growable list file; capacity 0 means 32768 bytes.
    void create_filelist(uint32_t capacity, bool geometric = false);

    uint32_t size() const { return get() ? get()->size() : 0; }
    uint64_t size64() const { return get() ? get()->size64() : 0; }
    // The content's address when it is in memory; null otherwise or when empty.
    unsigned char *data() const { return get() ? get()->data() : nullptr; }
    // Makes out a copy of the whole content (empty for an empty handle).
    void getdata(ustring &out) const;
    // Appends bytes / the bytes of a string; nothing on an empty handle.
    void append(const void *buf, uint32_t n);
    void append_ustring(const ustring &s);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
