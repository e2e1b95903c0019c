// Naming of the dedup server's account tree: the 64-byte block name with its
// text, binary and numeric forms, account paths (block names from the top of
// the tree joined by '/'), the user record and block link carried in account
// messages and block headers, and the 708-byte header at the start of every
// 61,440-byte account block.
//
// Byte order: the header and links are host-order images copied in and out
// unchanged; a header read from outside is checked whole (setraw) before any
// of its offsets is used.
//
// Thread safety: plain values; one thread at a time per object.
#pragma once

#include "quillet/base/parentid.h"
#include "quillet/base/useridentity.h"
#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The user record of account messages: user name, domain id, privilege bits.
typedef useridentity BN_SEC_T;

// Stores text (at most 31 bytes) NUL-terminated into a 32-byte name field; a
// longer or null text leaves the field zero and reports
// "BN_SEC_T::set  Invalid parameters". Returns whether the text was stored.
bool bnsec_setname(char (&field)[32], const char *text);

class blkname
{
  public:
    enum : size_t { size = 64 };

    blkname() { clear(); }

    void clear();
    void setmax();
    // At most 63 bytes of text; false when text is null or longer than 63 bytes.
    bool settext(const char *text);
    // Exactly len bytes (at most 64); null bytes or len > 64 report
    // "blkname::setbin  Invalid parameters" and leave the name empty.
    bool setbin(const void *bytes, size_t len);
    // The numeric form "%#63lx" of n.
    bool setnumber(uint64_t n);
    // Numeric stepping: value plus / minus one.
    void next();
    void previous();
    // Binary stepping of bytes 0-62 as one big-endian number; byte 63 untouched.
    void increment();
    void decrement();

    // The bytes as C text (byte 63 is always 0 for text names; a binary name
    // is cut at 64 bytes by length()).
    const char *text() const { return reinterpret_cast<const char *>(bytes); }
    size_t length() const;
    uint64_t tonumber() const;
    bool contains(unsigned char c) const;
    bool isempty() const;
    // No '/' among the 64 bytes and the text is a valid account path name.
    bool isvalid() const;
    // Printable characters of the first 8 bytes, then " (" and " %02x" for each, ")".
    ustring shortimage() const;

    static const blkname &empty();
    static const blkname &maximum();

    static int compare(const blkname &a, const blkname &b);
    bool operator==(const blkname &o) const { return compare(*this, o) == 0; }
    bool operator!=(const blkname &o) const { return compare(*this, o) != 0; }
    bool operator<(const blkname &o) const { return compare(*this, o) < 0; }
    bool operator>(const blkname &o) const { return compare(*this, o) > 0; }
    bool operator<=(const blkname &o) const { return compare(*this, o) <= 0; }
    bool operator>=(const blkname &o) const { return compare(*this, o) >= 0; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

    unsigned char bytes[size];
};
static_assert(sizeof(blkname) == 64, "block name image");

// Account paths: "/a/b/c", the top of the tree being the empty text. Kept
// as free functions over ustring.
namespace acctpath
{
void setempty(ustring &path);
// Appends text with ':' and '\' turned into '/', a '/' put between, trailing
// '/' removed and a lone '/' made empty. Null or empty text changes nothing.
void appendpath(ustring &path, const char *text);
// Null text changes nothing; else path := empty, then appendpath.
void setpath(ustring &path, const char *text);
ustring frompath(const char *text);
ustring frompath(const ustring &text);
int countseparators(const ustring &path);
// The n-th name (1 = top-most), or the empty name.
blkname pathcomponent(const ustring &path, int n);
blkname leafname(const ustring &path);
ustring parentpath(const ustring &path);
ustring pathprefix(const ustring &path, int n);
// Only '-', '.', '/', digits, letters, '_' and (in valid UTF-8) bytes of
// 0x80 and above.
bool isvalidname(const ustring &path);
// SHA-1 of the path's bytes.
hashcode pathhash(const ustring &path);
} // namespace acctpath

#pragma pack(push, 1)
// A link from one block to another (80 bytes).
struct BN_LINK_T {
    unsigned char location[20];    // hashcode of the linked block
    BN_SEC_T user;                 // the user of the link
    unsigned char credentials[20]; // null hashcode when none

    // "location: %s,  %s" with the user text and ",  credentials: %s" when set.
    ustring image() const;
};

// The header of an account block (708 bytes, host byte order).
struct blkhdr_image {
    uint32_t sob;
    uint32_t version;
    uint32_t hdrSize;
    uint32_t totalSize;
    uint32_t type;
    uint32_t flags;
    ParentId id;
    unsigned char blkidHash[20];
    blkname name;
    uint64_t blknameStamp;
    unsigned char uniqueid[20];
    BN_LINK_T parent;
    BN_LINK_T treetop;
    uint64_t createTime;
    uint64_t childCntr;
    uint32_t ulBlkListOffset, ulBlkListSize;
    uint32_t userListOffset, userListSize;
    uint32_t statListOffset, statListSize;
    uint32_t nlBlkListOffset, nlBlkListSize;
    uint32_t nameListOffset, nameListSize;
    uint32_t rhlBlkListOffset, rhlBlkListSize;
    uint32_t hashListOffset, hashListSize;
    uint32_t textListOffset, textListSize;
    uint32_t ReservedOffset[4][2];
    uint32_t SpareOffset, SpareSize;
    unsigned char unused[256];
};
#pragma pack(pop)
static_assert(sizeof(BN_LINK_T) == 80, "block link image");
static_assert(sizeof(blkhdr_image) == 708, "block header image");

class blkhdr
{
  public:
    enum : uint32_t { SOB = 0x12ABCDEFu, VERSION = 4, HDRSIZE = 708, BLOCKSIZE = 61440 };

    blkhdr() { clear(); }
    void clear();
    // A new header laying out the lists by their sizes in bytes; returns
    // SpareSize as a signed number (negative: the lists do not fit).
    int32_t init(uint32_t ul, uint32_t nl, uint32_t rhl, uint32_t user, uint32_t stat, uint32_t text,
                 uint32_t name, uint32_t hash);
    void setname(const blkname &name, const BN_LINK_T &parent);
    void newuniqueid();
    // Copies in a 708-byte image and checks it; null or invalid: all zero, false.
    bool setraw(const void *bytes);
    bool getraw(void *buffer) const;
    bool isvalid() const;
    bool flagbit0() const { return (h.flags & 1) != 0; }
    // Offset / size of list kind 1-8; listsize(9) is the header size; else 0.
    uint32_t listoffset(int kind) const;
    uint32_t listsize(int kind) const;
    // To the debug trace, or with a stream to that stream.
    void print() const;
    void print(FILE *out) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

    blkhdr_image h;

  private:
    void lines(FILE *out) const;
};
