// fileref: the counted handle of an engine file object. Copying shares the
// object; the last handle that lets go destroys it. Every concrete object is
// made by one of the factories below, which make the handle hold it (and
// release what it held). Every operation on an empty handle is defined and
// does nothing, or gives 0, null, the shared empty buffer or an empty handle.
//
// Thread safety: as refcounter: the count is atomic and the pointer is swapped
// by atomic exchange, so two threads releasing one handle release the object
// once. Copying a handle that another thread may release needs the holders'
// own synchronisation. The content is the object's business.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/filebase.h"

#include <iosfwd>
#include <stdint.h>
#include <stdio.h>

class hashcode;
class ustring;

class fileref : public refcounter<filebase>
{
  public:
    fileref() = default;
    // Holds o (may be null), adding a reference.
    explicit fileref(filebase *o) : refcounter<filebase>(o) {}
    fileref(const fileref &) = default;
    fileref &operator=(const fileref &) = default;
    // Take over o's reference; o is left empty.
    fileref(fileref &&o) noexcept = default;
    fileref &operator=(fileref &&o) noexcept = default;
    ~fileref() override;

    // Makes the handle hold o, releasing what it held; nothing when it already holds o.
    void reset(filebase *o) { refcounter<filebase>::operator=(o); }

    // ---- factories of memory files and slices ----
    // A filemem of size bytes, content not initialised.
    void create_filemem(uint32_t size);
    // The same, but a buffer the memory manager cannot give leaves a filemem
    // without data (null data(), size still set) and no warning.
    void create_filemem_quiet(uint32_t size);
    // A filemem holding a copy of n bytes of buf (buf may be null when n is 0).
    void create_filemem_copy(const void *buf, uint32_t n);
    // A filemem holding a copy of a NUL-terminated text, without the NUL.
    void create_filemem_cstr(const char *text);
    // A filemem holding a copy of a string's bytes.
    void create_filemem_string(const ustring &s);
    // A filemem holding a copy of another object's content (empty: size 0).
    void create_filemem_clone(const fileref &src);
    // A view of n bytes at buf, which the caller owns and keeps alive.
    void create_filememview(void *buf, uint32_t n);
    // A new, empty growable list file; capacity 0 means 32768. It grows by
    // whole steps of the capacity, or by half of the new size when geometric.
    void create_filelist(uint32_t capacity, bool geometric = false);
    // A zero file of size bytes: reads as zeros, stores nothing.
    void create_filezero(uint32_t size);
    // Slices of parent (parent is told prepareslice first). create_fileslice32
    // always makes a 32-bit slice; the others choose the class by whether the
    // offset (and length) exceed 2147483646.
    void create_fileslice32(const fileref &parent, uint32_t off, uint32_t n);
    void create_fileslice64(const fileref &parent, fileoffset off, uint32_t n);
    void create_fileslice6464(const fileref &parent, fileoffset off, fileoffset n);
    // The same, taking over parent's reference (parent is left empty).
    void create_fileslice32(fileref &&parent, uint32_t off, uint32_t n);
    void create_fileslice6464(fileref &&parent, fileoffset off, fileoffset n);
    // A list file of capacity n holding a copy of n bytes of parent at off.
    void create_slicelist(const fileref &parent, uint32_t off, uint32_t n);

    // Concatenation with room for n members, null file (a hole of size bytes),
    // and a page cache in front of source (filecat.h).
    void create_filecat(uint32_t n);
    void create_filenull(uint32_t size);
    void create_filecache(const fileref &source);
    // The pipes and the files of the file system are made by the functions
    // create_filepipe ... create_filestream of their own headers (quillet/io).

    // ---- packed content (filepack.h) ----
    // Packs the content in place: compressmode 0-4, encmode 0-4, level the
    // zlib level (0: default), percent the largest packed size in percent of
    // the plain size. compressed is set when a compressor shrank it or the
    // marked form was asked for. False on failure (store nothing then).
    bool compress(int percent, int level, int compressmode, int encmode, bool &compressed,
                  const fileref &key);
    // Unpacks any packed form in place; key only for an encrypted full form.
    // Plain content longer than maxsize (0: packoptions::maxorigsize) is
    // refused. False for damaged or unreadable input.
    bool ucompress(const fileref &key, uint32_t maxsize = 0);
    // AES of the whole source into dst (made when empty, cut to the output):
    // 0 or more on success; -1 dst too small, -2 cipher set-up (also an
    // unknown mode or short key), -3 update, -4 final step, -6 overlong output.
    static int32_t encrypt(const fileref &src, fileref &dst, int encmode, const fileref &key);
    static int32_t decrypt(const fileref &src, fileref &dst, int encmode, const fileref &key);
    // The encryption mode a packed form records (0-4); -1 not in memory or
    // empty, -2 too short, -3 unknown form, -4 mode above 4.
    int32_t is_encrypted() const;

    // ---- forwarders ----
    uint32_t size() const { return get() ? get()->size() : 0; }
    uint64_t size64() const { return get() ? get()->size64() : 0; }
    // The content's address when it is in memory; null otherwise or when empty.
    unsigned char *data() const { return get() ? get()->data() : nullptr; }
    // Address of the byte at off; the shared empty buffer for an empty handle.
    unsigned char *dataptr(uint32_t off);
    const unsigned char *dataptr(uint32_t off) const;
    // Makes out a copy of the whole content (empty for an empty handle).
    void getdata(ustring &out) const;
    // Makes out n bytes long and copies [off, off + n) into it when an object is held.
    void getdata_at(uint32_t off, uint32_t n, ustring &out) const;
    // Writes src's content into this object at off (nothing for an empty handle).
    void setdata_at(uint32_t off, const fileref &src);
    // Slices of the held object; the empty handle for an empty one.
    fileref slice(uint32_t off, uint32_t n) const;
    fileref slice64(fileoffset off, fileoffset n) const;
    fileref slice64ex(fileoffset off, fileoffset n, uint32_t &status) const;
    // Appends; nothing on an empty handle.
    void append(const void *buf, uint32_t n);
    void append_cstr(const char *text);
    void append_byte(uint8_t v);
    void append_u32(uint32_t v);
    void append_ustring(const ustring &s);
    void append_fileref(const fileref &src);
    // The SHA-1 of the content; the null hashcode for an empty handle.
    void hash(hashcode &out) const;
    // XORs n bytes of src into the content at off.
    void xorat(uint32_t off, const void *src, uint32_t n);
    // Writes the object graph to f with the root named "root".
    void dot(FILE *f) const;

    // ---- comparison and content operations ----
    // Equal sizes and, for a non-zero size, equal bytes (two empty handles,
    // or an empty handle and an empty object, are equal).
    bool operator==(const fileref &o) const;
    bool operator!=(const fileref &o) const { return !(*this == o); }
    // Shorter content first; equal lengths by unsigned bytes. An empty or
    // zero-length right side is never greater.
    bool operator<(const fileref &o) const;
    // Replaces an object that is not in memory by an in-memory copy.
    void ensure_inmemory();
    // XORs src's content into this one over the shorter length; a size
    // mismatch is logged ("fileref::operator^=, fbase size %d, src size %d").
    fileref &operator^=(const fileref &src);
    // Logs [off, off + n) (n 0: to the end) as 32-bit words, 16 a line.
    void dumpwords(uint32_t off, uint32_t n) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// The size in decimal, a line end, then the raw bytes ("0" and the line end
// for an empty handle).
std::ostream &operator<<(std::ostream &out, const fileref &f);
// Reads a decimal size, one line end, then that many bytes into a new
// filemem; a size of 0 or less gives an empty filemem. A size beyond what a
// memory file holds, or a short read, sets failbit (the missing bytes read as zero).
std::istream &operator>>(std::istream &in, fileref &f);
