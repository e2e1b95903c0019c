// Memory-backed file objects that stand on files of the file system:
//  filemap     - a file mapped whole, read-only or read-write; with dual
//                access the file may be longer than the mapping and the part
//                past it is read and written with positioned calls;
//  filefilemap - a mapping made through an open file handle (file::map).
// Every content operation is filembase's over the mapped bytes. A failed
// construction leaves an object whose iserror is true; its content must not
// be read.
//
// Thread safety: none; a caller that shares one serialises access.
#pragma once

#include "quillet/base/upath.h"
#include "quillet/base/file.h"
#include "quillet/base/filembase.h"

class DIRELEM;

class filemap : public filembase
{
  public:
    // size -1: the file's own size (refused with dual); writable 0 maps
    // read-only; keep: read-write without truncation; extrapage maps 4096
    // more bytes; random advises random access.
    filemap(const upath &path, int64_t size, int writable, bool keep, bool dual, bool extrapage, bool random);
    // The element's path and nominal size.
    filemap(const DIRELEM &element, int writable, bool keep);
    // Unmaps and closes.
    ~filemap() override;

    // "filemap".
    ustring desc() const override;
    // Dual access at or past the mapped size only; else -1.
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    bool iserror(uint32_t) const override { return failed; }
    bool isresourceerror() const override { return resourceerror; }
    // msync; false when nothing is mapped; throws unix_exception (EIO) on failure.
    bool commit() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void init(int64_t size, bool extrapage, bool random);
    // The open failure's report.
    void openfailed(const char *outputfmt);

    bool failed;
    bool resourceerror;
    upath path;
    int writable;
    bool keep;
    bool dual;
    int fd;             // -1 when closed
    uint64_t maplength; // bytes mapped (0: none)
};

class filefilemap : public filembase
{
  public:
    // size bytes of source mapped in kind (0 read-only, 1 read-write, 2 copy-on-write).
    filefilemap(file &source, uint32_t size, int kind, uint32_t offset, bool random);
    // Unmaps through the source.
    ~filefilemap() override;

    // "filefilemap".
    ustring desc() const override;
    bool iserror(uint32_t) const override { return buf == nullptr; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    file *source; // not owned
    maprecord rec;
};

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filemap(fileref &f, const ustring &path, int64_t size, int writable, bool keep, bool dual, bool extrapage, bool random);
void create_filemap_direlem(fileref &f, const ustring &path, const DIRELEM &element, int writable, bool keep);
void create_filefilemap(fileref &f, file &source, uint32_t size, int kind, uint32_t offset, bool random);
