// The kind of a stored hash, in its two encodings. hashtype is the one byte
// the backup cycles, the chunker, the directory records and the server
// protocol carry: the low three bits are the kind, bit 3 the directory mark
// (only atomic and the three composites have a directory form: 9, 11, 14,
// 15). exthashtype is the 16-bit form: the low byte is the kind (5 unused;
// encryption is a mark there, not a kind), bit 8 the directory mark, bit 9
// the encrypted mark and bit 10 the hints mark; it converts from the packed
// byte of the hash kind and to and from hashtype.
//
// Values only; the kind constants are set during static initialisation and
// read-only afterwards.
#pragma once

#include "quillet/base/ustring.h"

#include <libxml/tree.h>
#include <stdint.h>

class hashtype
{
  public:
    enum : uint8_t {
        ENCRYPTED = 0, // encrypted object
        ATOMIC = 1,    // one data chunk
        RWHEADER = 2,  // read/write header
        RECIPE8 = 3,   // composite of 28-byte elements
        EXTATOMIC = 4, // extended atomic
        EMPTY = 5,     // empty object
        RECIPE2 = 6,   // composite of 22-byte elements
        RECIPE4 = 7,   // composite of 24-byte elements
        DIRMARK = 8,   // directory mark
        DIRATOMIC = 9  // atomic of a directory
    };

    // The process-wide kinds: the eight plain ones and the directory atomic.
    static const hashtype encrypted, atomic, rwheader, recipe8, extatomic, empty, recipe2, recipe4, diratomic;

    hashtype() : byte(0) {}
    hashtype(uint8_t b) : byte(b) {} // a stored kind byte

    void clear() { byte = 0; }
    void copy(const hashtype &o) { byte = o.byte; }
    // The byte becomes the number's low four bits.
    void setkind(int n) { byte = (uint8_t)(n & 15); }
    uint8_t value() const { return byte; }
    // Adds the directory mark to atomic and composite kinds; others stay.
    void setdirflag();

    bool isdir() const { return byte == 9 || byte == 11 || byte == 14 || byte == 15; }
    bool isdiratomic() const { return byte == DIRATOMIC; }
    bool isplainatomic() const { return byte == ATOMIC; }
    bool isencrypted() const { return byte == ENCRYPTED; }
    bool isatomic() const { return (byte & 7) == ATOMIC; }
    bool isrwheader() const { return byte == RWHEADER; }
    bool isempty() const { return byte == EMPTY; }
    bool isextatomic() const { return byte == EXTATOMIC; }
    bool isrecipe2() const { return (byte & 7) == RECIPE2; }
    bool isrecipe4() const { return (byte & 7) == RECIPE4; }
    bool isrecipe8() const { return (byte & 7) == RECIPE8; }
    bool iscomposite() const { return isrecipe2() || isrecipe4() || isrecipe8(); }
    bool isatomicdata() const { return byte == 0 || byte == 1 || byte == 4 || byte == 9; }
    // Bytes per element of a composite's content (22, 24, 28); -1 for other kinds.
    int elementsize() const;

    bool operator==(const hashtype &o) const { return byte == o.byte; }
    bool operator!=(const hashtype &o) const { return byte != o.byte; }

  private:
    uint8_t byte; // the stored kind byte
};

class exthashtype
{
  public:
    enum : uint16_t {
        KINDMASK = 0xff,
        DIRMARK = 0x100,       // directory
        ENCRYPTEDMARK = 0x200, // encrypted
        HINTSMARK = 0x400      // carries hints
    };

    exthashtype() : bits(0) {}
    explicit exthashtype(uint16_t v) : bits(v) {}

    // From the packed byte of a hash kind: low five bits the kind, bit 5 the
    // directory, bit 6 the encrypted and bit 7 the hints mark.
    static exthashtype frompacked(uint8_t packed);
    // From the one-byte form: encrypted becomes atomic with the encrypted
    // mark, empty becomes 0, a directory kind keeps its mark.
    static exthashtype fromhashtype(hashtype t);
    // The one-byte form; the encrypted and hints marks are not carried.
    hashtype tohashtype() const;

    // Adds the directory mark to atomic and composite kinds.
    void setdirforcomposite();
    void setencrypted() { bits |= ENCRYPTEDMARK; }
    void clearencrypted() { bits &= (uint16_t)~ENCRYPTEDMARK; }
    void sethints() { bits |= HINTSMARK; }
    void clearhints() { bits &= (uint16_t)~HINTSMARK; }

    bool isdir() const { return bits & DIRMARK; }
    bool isencrypted() const { return bits & ENCRYPTEDMARK; }
    bool hashints() const { return bits & HINTSMARK; }
    bool isdiratomic() const { return kind() == hashtype::ATOMIC && isdir(); }
    bool isplainatomic() const { return kind() == hashtype::ATOMIC && !isdir(); }
    bool isempty() const { return kind() == 0; }
    bool isatomic() const { return kind() == hashtype::ATOMIC; }
    bool isrwheader() const { return kind() == hashtype::RWHEADER; }
    bool isrecipe8() const { return kind() == hashtype::RECIPE8; }
    bool isextatomic() const { return kind() == hashtype::EXTATOMIC; }
    bool isrecipe2() const { return kind() == hashtype::RECIPE2; }
    bool isrecipe4() const { return kind() == hashtype::RECIPE4; }
    bool iscomposite() const { return isrecipe2() || isrecipe4() || isrecipe8(); }
    bool isatomicdata() const { return isatomic() || isextatomic(); }
    // 22, 24 or 28 for the composites; -1 otherwise.
    int elementsize() const;
    // A known kind in the low byte and no bit above the three marks.
    bool isvalid() const;
    // Sets "name" (the kind name without marks) and the booleans "is-dir",
    // "is-encrypted" and "has-hints" on element.
    void toxml(xmlNodePtr element) const;

    uint16_t value() const { return bits; }
    uint8_t kind() const { return (uint8_t)(bits & KINDMASK); }
    bool operator==(const exthashtype &o) const { return bits == o.bits; }

  private:
    uint16_t bits; // kind and marks
};

// "encrypted", "atomic", "rwheader", "empty", "extatomic", "recipe2",
// "recipe4" or "recipe8", with "(dir)" for a directory form; "unknown" for
// any other byte.
ustring hashtype_text(hashtype t);
// The kind name or "unknown(%d)", then "(dir)", "(encrypted)", "(hints)" for the marks.
ustring exthashtype_text(exthashtype t);
