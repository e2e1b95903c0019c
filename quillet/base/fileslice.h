// File slices: file objects that show a window (offset, length) of another
// file object, their parent, without copying a byte. The engine cuts chunks
// out of file data, strips and adds headers and hands parts of buffers around
// as slices. A slice keeps its parent alive through a handle and forwards
// every content operation to it with its offset added; a slice of a slice
// made through slice() or slice64() is a slice of the parent, never a chain.
//
// fileslice32 holds a 32-bit offset, fileslice64 a 64-bit offset with a
// 32-bit length, fileslice6464 a 64-bit offset and length; filezqrslice is the
// appliance layer's 64-bit slice of a file it reads. The fileref factories
// choose the class from the offset and length.
//
// A slice made over an empty parent handle has length 0: there is nothing to
// show, and its content operations do nothing.
//
// Thread safety: a slice adds no locking; concurrent use of slices of one
// parent is as safe as concurrent use of the parent.
#pragma once

#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"

class fileslice : public filebase {
public:
    // Keeps parent (moved in when the caller hands its reference over).
    explicit fileslice(fileref parent);
    ~fileslice() override;

    // Offset in the parent, narrowed to 32 bits (check_fileoffset).
    virtual uint32_t sliceoffset() const = 0;
    fileoffset getoffset() const override = 0;
    // The parent (may be empty).
    const fileref &getparent() const { return parent; }

    // Graph: label "slice %d %s" (length, offset), colour "yellow", one
    // black edge to the parent.
    void label(ustring &out) const override;
    void color(ustring &out) const override;
    void dotchildren(graphstate &state) const override;

    // The parent's answer; true without a parent.
    bool isinmemory() const override;
    // The parent's data plus the offset; null without a parent.
    unsigned char *data() override;
    const unsigned char *cdata() const override;
    fileoffset getabsoffset() const override;
    void addtohash(lowhashimpl *ctx) const override;
    void getdata(void *dst) const override;
    void setdata(const void *src) override;
    void zeroall() override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    void zeroslice(uint32_t off, uint32_t n) override;
    void getslice64(fileoffset off, uint32_t n, void *dst) const override;
    void setslice64(fileoffset off, uint32_t n, const void *src) override;
    void setslice64(fileoffset off, const fileref &src) override;
    void signalNtfsSourceToNonNtfsTarget(bool on) override;
    void signalMacOSXSourceToNonMacOSXTarget(bool on) override;
    unsigned char *dataptr(uint32_t off) override;
    bool iszero() const override;
    // The slice itself for the whole range, else a slice of the parent.
    fileref slice(uint32_t off, uint32_t n) override;
    fileref slice64(fileoffset off, fileoffset n) override;

protected:
    // The parent's description, "<null>" without a parent.
    ustring parentdesc() const;
    // True when the slice's bytes lie within the parent's memory.
    bool inparentmemory() const;

    fileref parent; // the object shown; may be empty
};

class fileslice32 : public fileslice {
public:
    // n bytes of parent from off.
    fileslice32(fileref parent, int32_t off, uint32_t n);
    ~fileslice32() override;

    uint32_t sliceoffset() const override { return (uint32_t)offset; }
    fileoffset getoffset() const override { return offset; }
    // "fileslice32[offset=%d,size=%d, data=%s]".
    ustring desc() const override;
    // Gives the parent and the offset; true.
    bool getsliceinfo(fileref &parentout, uint32_t &offsetout) const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    int32_t offset; // offset in the parent
};

class fileslice64 : public fileslice {
public:
    fileslice64(fileref parent, fileoffset off, uint32_t n);
    ~fileslice64() override;

    uint32_t sliceoffset() const override;
    fileoffset getoffset() const override { return offset; }
    // "fileslice64[%s,%0.0f,%d]" (parent, offset, length).
    ustring desc() const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    fileoffset offset; // offset in the parent
};

class fileslice6464 : public fileslice {
public:
    fileslice6464(fileref parent, fileoffset off, fileoffset n);
    ~fileslice6464() override;

    uint32_t sliceoffset() const override;
    fileoffset getoffset() const override { return offset; }
    // The length narrowed by check_fileoffset / the full 64-bit length.
    uint32_t size() const override;
    uint64_t size64() const override { return (uint64_t)length; }
    // "fileslice6464[%s,%0.0f,%0.0f]" (parent, offset, length).
    ustring desc() const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

protected:
    fileoffset offset; // offset in the parent
    fileoffset length; // bytes shown
};

// The appliance layer's slice of a file it reads: a fileslice6464 that also
// keeps the reader, the status it was asked with and two values of the reader.
class filezqrslice : public fileslice6464 {
public:
    // status may be null (no status supplied).
    filezqrslice(const fileref &parent, fileoffset off, fileoffset n, const fileref &reader,
                 const uint32_t *status, int32_t first, int32_t second);
    ~filezqrslice() override;

    const fileref &getreader() const { return reader; }
    // The status it was made with; false when none was supplied.
    bool getstatus(uint32_t &out) const;
    // The offset at creation (the reader may move the slice's start on).
    fileoffset getstartoffset() const { return startoffset; }
    // The writer that copies the slice into a new container records where it landed.
    void setstartoffset(fileoffset at) { startoffset = at; }
    bool getreadinfo(int32_t &firstout, int32_t &secondout) const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    fileoffset startoffset; // equal to the offset at creation
    bool hasstatus;         // a status was supplied
    uint32_t status;        // the status supplied, 0 when none
    int32_t first;          // first value taken from the reader
    int32_t second;         // second value taken from the reader
    fileref reader;         // the appliance reader
};
