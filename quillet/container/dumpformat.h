// Dump-format backups: the header check of dump records, the decoder of the
// directory records that a dump-format backup keeps as one object per
// directory, the object names of dump items by inode number, and the inode
// bit map and inode type map kept with such a backup.
//
// The byte order belongs to each stream: a decoder keeps its own dumporder,
// set by the first header it checks, so a foreign-order stream never changes
// how another one is read.
//
// Thread safety: a decoder and a map are used by one thread at a time; the
// count of out-of-range map tests is atomic.
#pragma once

#include "quillet/base/dumporder.h"
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

namespace dumpformat
{
enum : int32_t { MAGIC_NEW = 60012, MAGIC_OLD = 60011 };
enum : int32_t { TS_INODE = 2, TS_ADDR = 4 };
enum : uint32_t { RECORD = 1024 };
// Header fields this layer reads, by their dump-format names (byte offsets).
enum : uint32_t { c_type = 0, c_magic = 24, c_count = 160 };
// Item kinds of object names and type maps.
enum : int { KIND_NONE = 0, KIND_DIRECTORY = 1, KIND_FILE = 2, KIND_ACL = 3 };

// The magic check: the word at magic in order; a word that matches neither
// magic flips order to big-endian and is read again. Prints <5753>, <5765>,
// <5755> or <5756> as the case is; false for a bad magic.
bool checkmagic(const unsigned char *magic, dumporder &order);

// Object path of a dump item: "directory/2", "acl3/3", else
// "%s/%02x/%03x/%03x" with the kind word. aclsection chooses "acl" for kind 3.
upath inode_to_objectpath(uint32_t inode, int kind, bool aclsection);
// The inode number of an object path and its kind (0 for an unknown first element).
uint32_t objectpath_to_inode(const upath &path, int &kind);
} // namespace dumpformat

// Decoder of a directory object of a dump-format backup. The subclass gets
// every entry through process_entry.
class dumpformat_directory
{
  public:
    dumpformat_directory();
    virtual ~dumpformat_directory();
    dumpformat_directory(const dumpformat_directory &) = delete;
    dumpformat_directory &operator=(const dumpformat_directory &) = delete;

    // One entry, in record order; set keepgoing false to stop; false on an error.
    virtual bool process_entry(uint32_t inode, const ustring &name, bool &keepgoing) = 0;

    // Checks the record header offset bytes into the data held.
    bool check_header(uint32_t offset);
    // Walks the entries of the record at offset.
    bool parse_directs(bool &keepgoing, uint32_t offset);
    // The next piece of the object's bytes; decodes at most one record.
    bool append_chunk(const fileref &chunk, bool &keepgoing);
    // Decodes what is left after the last piece.
    bool finished();

    // The byte order found by the first header (native until then).
    dumporder order() const { return byteorder; }
    uint64_t heldbytes() const { return data.size64(); }

  private:
    void newdata();

    fileref data;             // bytes received and not yet decoded
    bool haveheader = false;  // the header at the start of data passed the check
    int32_t headertype = 0;   // c_type of that header
    int32_t direct_bytes = 0; // (c_count + 1) * 1024
    dumporder byteorder;
};

// Finds the inode of one name (exact bytes, letter case counts) in a
// directory object; decoding stops at the first match.
class search_dir : public dumpformat_directory
{
  public:
    explicit search_dir(const ustring &name) : sought(name) {}
    bool process_entry(uint32_t inode, const ustring &name, bool &keepgoing) override;
    // The inode of the name, 0 until found.
    uint32_t found() const { return inode; }

  private:
    ustring sought;
    uint32_t inode = 0;
};

// One bit per inode (inode 1 is bit 0 of byte 0), least significant bit first.
class inodemap
{
  public:
    inodemap() = default;
    explicit inodemap(const fileref &bits) : bits(bits) {}

    bool isset(uint32_t inode) const;
    // Sets or clears the bit; an inode beyond the map is ignored.
    void set(uint32_t inode, bool on);
    uint32_t count() const;
    void print() const;
    const fileref &image() const { return bits; }

    // Out-of-range tests of this process so far (for the log limit).
    static int outofrange();

  private:
    fileref bits;
};

// Two bits per inode in interleaved byte pairs; a map of n bytes covers
// inodes 1 to 4n.
class inodetypemap
{
  public:
    inodetypemap() = default;
    explicit inodetypemap(const fileref &bits) : bits(bits) {}

    int kind(uint32_t inode) const;
    // Writes both bits; an inode beyond the map is ignored.
    void setkind(uint32_t inode, int kind);
    const fileref &image() const { return bits; }

  private:
    fileref bits;
};
