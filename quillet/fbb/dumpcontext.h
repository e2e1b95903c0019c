// dumpcontext: regenerates a dump stream (BSD dump records with NetApp ACL
// words) from backed-up directory elements, so that backed-up NAS data can be
// restored as a dump stream. It renumbers the inodes, writes the tape header,
// the inode bitmaps, every directory as dump directory records, the file
// headers for the caller's file data, the NetApp ACLs (as an ACL section or as
// the data of inode 3) and the end records, each at the running stream offset
// of its output.
//
// The caller's order: construct (the tape header is written), add the
// directories (parents first), gen_inodes when elements lack numbers, do_maps,
// do_directories, the files in ascending written-inode order (write_file, or
// do_file_header and its data), the ACL section, the end record.
//
// Thread safety: one thread; the ACL table and the name maps are locked.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/dumpstream.h"

#include <stdint.h>
#include <vector>

class context;

// A directory element with the NetApp records the dump writer reads: kind 10
// (NetApp ACL: ACL inode and ACL data) and kind 16 (the ACL inode that applies).
class dumpDIRELEM : public DIRELEM
{
  public:
    dumpDIRELEM() = default;
    explicit dumpDIRELEM(const DIRELEM &o) : DIRELEM(o) {}

    bool netapp_acl(uint32_t &aclinode, fileref &data) const;
    bool netapp_aclinode(uint32_t &aclinode) const;
};

// ... and the LARA list (kind 13): alternate raw directory-entry names.
class DIRELEM_netapp : public dumpDIRELEM
{
  public:
    DIRELEM_netapp() = default;
    explicit DIRELEM_netapp(const DIRELEM &o) : dumpDIRELEM(o) {}

    void reset_netapp_LARA(uint32_t n);
    void add_netapp_LARA(uint32_t length, const void *data);
    bool netapp_LARA(std::vector<fileref> &items) const;
};

// Child name -> own inode number of one directory.
class dumpdirtable : public tassoc<ustring, int>
{
  public:
    explicit dumpdirtable(uint32_t buckets) : tassoc<ustring, int>(buckets, false) {}
};

// One directory to write.
struct dirlistelem {
    dirlistelem(const DIRELEM &dir, const fileref &children, dirlistelem *parent);
    ~dirlistelem();
    dirlistelem(const dirlistelem &) = delete;
    dirlistelem &operator=(const dirlistelem &) = delete;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    DIRELEM_netapp element;  // the directory
    fileref children;        // its children as consecutive packed records
    dirlistelem *parent;     // none for the top
    dirlistelem *next = nullptr;
    dumpdirtable *table;     // child name -> own inode number
};

// Where the directory entries are reported in NDMP catalog mode (the
// catalog stream of the run); the writer only calls add.
class dumpcatalog
{
  public:
    virtual ~dumpcatalog() = default;
    virtual void add(int32_t directory, const ustring &name, int32_t inode) = 0;
};

class dumpcontext
{
  public:
    enum : uint32_t { SLICE = 0x80000, DIRBLOCK = 512 };

    // owner: the run's context whose options are read (null: none set).
    // hostorder false writes big-endian. catalog: the NDMP catalog stream,
    // used when the ndmpcontrol option is set (may be null; not owned).
    dumpcontext(context *owner, const fileref &output, bool hostorder, const ustring &target,
                dumpcatalog *catalog = nullptr);
    ~dumpcontext();
    dumpcontext(const dumpcontext &) = delete;
    dumpcontext &operator=(const dumpcontext &) = delete;

    // Adds a directory with its packed child records; the new list element,
    // or null when the directory is skipped.
    dirlistelem *add_directory(const DIRELEM &dir, const fileref &children, dirlistelem *parent);
    // Puts the target's ancestors in front of the directory list.
    void insert_target(const ustring &path);
    // Numbers for the elements that have none.
    void gen_inodes();
    // Renumbers every item, then writes TS_CLRI and TS_BITS.
    void do_maps();
    // Writes every directory of the list.
    void do_directories();
    // The header of the slice of element from startoffset (not written; the
    // stream offset moves past header and slice, which the caller writes).
    bool do_file_header(fileref &header, fileoffset &slicesize, const DIRELEM &element, fileoffset startoffset);
    void do_zero_length_file(const DIRELEM &element, fileref &header);
    // The whole file: every slice's header followed by its data (zero padded).
    void write_file(const DIRELEM &element, const fileref &data);
    // The ACL section (NetApp ACL mode): end record, TS_EOM, the ACL records.
    void do_acls();
    // The ACLs as the data of inode 3 (inode-3 ACL mode only).
    void do_netapp_inode3_acls();
    // TS_END.
    void do_end();
    // Runs the context's work loop once under a fresh cycle.
    uint8_t runloop();

    // The written number of element (a child of parent, or a listed directory).
    int32_t get_seq(const DIRELEM &element, dirlistelem *parent);
    fileoffset streamoffset() const { return offset; }
    dirlistelem *directories() const { return head; }
    bool netappacls() const { return netapp; }
    bool inode3acls() const { return inode3; }
    const dumporder &byteorder() const { return order; }

  private:
    class direntry_list;
    struct aclentry {
        uint32_t inode;
        fileref data;
    };

    // The engine option word x15; bit 2 leaves the Windows extras out of the dump.
    int32_t x15() const;
    bool trace() const;
    void write(const fileref &piece);
    void writeheader(unsigned char *h, int32_t attr, bool nested);
    void do_header(unsigned char *h, bool write, int32_t attr, bool nested);
    void setattrs(unsigned char *h, const DIRELEM &element);
    void put32(unsigned char *h, uint32_t off, uint32_t v) const;
    int32_t renumber(int32_t own);
    int32_t fresh_own();
    void markused(fileref &map, uint32_t inode);
    int32_t own_number(const DIRELEM &element, dirlistelem *parent);
    // The ACL record of an element (an empty one for an ACL known only by its data).
    fileref aclrecord(uint32_t aclinode, const fileref &data, bool nested, const DIRELEM &element);
    void mapsrecord(int32_t type, int32_t inode, const fileref &map);
    // The child records, read one by one (a damaged record ends the list).
    // The ACL inodes marked in the ACL inode map, ascending.
    std::vector<uint32_t> markedacls() const;
    // The NT-stream words of a file header (word 968 set here); the
    // attribute word (streamfile for a file inside a stream directory).
    int32_t streamwords(unsigned char *h, const DIRELEM &e, int32_t streamfile, const char *who, const char *tag);
    std::vector<DIRELEMp> childrenof(const fileref &children, const upath &parent) const;

    context *owner;
    bool netapp;                 // dumpnetapp_acls
    bool inode3;                 // and ontap73acls, x22 bit 4194304 clear
    dumporder order;
    fileoffset offset = 0;       // bytes written so far
    fileref out;
    int32_t dumpdate;
    fileref usedmap;             // bit n-1 for every written inode n
    fileref aclmapbits;          // the ACL inodes found
    tassoc<scalar<int>, fileref> *acltable; // ACL inode -> ACL data
    dirlistelem *head = nullptr, *tail = nullptr;
    upath target;
    tassoc<scalar<int>, int> *renumbering; // own -> written
    int32_t nextwritten = 100;
    int32_t nextown = 1;         // generated own numbers are -1, -2, ...
    int32_t rootown = 0;
    bool missingseen = false;    // a child without inode number was met
    bool firstadded = false;
    tassoc<ustring, int> *name_to_inode; // file with NT streams -> its stream directory
    tassoc<scalar<int>, int> *is_attr_file; // stream file -> its stream directory
    fileref zeros;               // 4096 zero bytes
    dumpcatalog *catalog;
};
