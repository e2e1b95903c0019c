// The name list (the child blocks of an account block, kind 1, 108-byte
// records) and the domain list (domain names to ids, kind 9, 40-byte
// records) of the dedup server's account tree.
//
// Thread safety: none; a list belongs to one thread at a time. The
// process-wide domain list is filled once at start-up.
#pragma once

#include "quillet/protocol/blkname.h"
#include "quillet/direlem/listbase.h"
#include "quillet/protocol/listrange.h"

#include <stdint.h>
#include <stdio.h>

#pragma pack(push, 1)
// One child block: flags (bit 0 used, 0x100 machine, 0x200 directory, 0x80
// printed even when unused), name, location and a second digest.
struct namerec {
    uint32_t flags;
    blkname name;
    unsigned char location[20];
    unsigned char pswd[20];
};
struct domainrec {
    uint32_t flags;
    char domainname[32];
    int32_t domainid;
};
#pragma pack(pop)
static_assert(sizeof(namerec) == 108, "name record");
static_assert(sizeof(domainrec) == 40, "domain record");



// Kind number of a record: 1 machine, 2 directory, -1 used without either, 0 unused.
int namerec_kind(const namerec &r);
// One record in a file format (4 goes to the debug log).
void namerec_print(FILE *stream, const namerec &r, int index, int format);

class namelist : public listbase
{
  public:
    enum : int32_t { KIND = 1, VERSION = 2 };
    enum : uint32_t { RECSIZE = 108, MACHINE = 0x100, DIRECTORY = 0x200, PRINTALWAYS = 0x80 };

    namelist() = default;
    explicit namelist(uint32_t capacity);
    namelist(const listbase &o) : listbase(o) {}
    namelist(const void *image, uint32_t length) : listbase(image, length) {}

    void sort() override;
    void print() const override;
    void printto(FILE *stream, int format) const override;

    // add, then sort when the record was stored.
    bool addsorted(const namerec &r);
    // Drops used records that are not of kind 1 (machine) or 2 (directory);
    // any other kind drops all. recCnt is left as it was.
    void filter(int kind);
    bool hide();
    int search(const char *name) const;
    int search(const char *name, const hashcode &digest) const;
    bool select(const MSGX_RANGE_T &range);
    // The k-th used record; 0, or -1 for a bad k, list or output.
    int entry(int k, ustring *name, ustring *pswd, int *kind, hashcode *location) const;
    namerec first() const;

  private:
    namerec *rec(uint32_t i) const { return reinterpret_cast<namerec *>(recordptr(i)); }
};

class domainlist : public listbase
{
  public:
    enum : int32_t { KIND = 9, VERSION = 2 };
    enum : uint32_t { RECSIZE = 40 };

    domainlist() = default;
    explicit domainlist(uint32_t capacity);
    domainlist(const listbase &o) : listbase(o) {}
    domainlist(const void *image, uint32_t length) : listbase(image, length) {}

    void print() const override;
    // The file forms of the list (the virtual printto prints nothing here).
    void printlist(FILE *stream, int format) const;

    int searchname(const char (&name)[32]) const;
    int search(const char *name) const;
    int search(int32_t id) const;
    const domainrec &record(const char *name, bool *found = nullptr) const;
    const domainrec &record(int32_t id, bool *found = nullptr) const;
    ustring nameof(int32_t id) const;

    // The process-wide list, undefined until filled.
    static domainlist &global();

  private:
    domainrec *rec(uint32_t i) const { return reinterpret_cast<domainrec *>(recordptr(i)); }
};
