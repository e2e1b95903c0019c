// The hash kind word: the one-byte kind of a hashed object on the dedup
// server (bits 0-4 the kind: 0 empty, 1 atomic, 2 rwheader, 3 recipe8, 4
// extatomic, 6 recipe2, 7 recipe4; bit 5 directory, bit 6 encrypted, bit 7
// hints), its text and XML forms, its conversion to the engine's one-byte
// hash type, and its use as the "rawchunktype" attribute of raw chunks.
//
// Thread safety: functions of values only.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/hashtype.h"

#include <libxml/tree.h>
#include <stdint.h>

// The one-byte hash-kind word that tells what a stored hash refers to: the
// kind in bits 0-4 (0 empty, 1 atomic, 2 rwheader, 3 recipe8, 4 extatomic,
// 6 recipe2, 7 recipe4), bit 5 directory, bit 6 encrypted, bit 7 hints.
// A plain value.
class hashkind
{
  public:
    enum : uint8_t {
        empty = 0,
        atomic = 1,
        rwheader = 2,
        recipe8 = 3,
        extatomic = 4,
        recipe2 = 6,
        recipe4 = 7,
        dirbit = 0x20,
        encryptedbit = 0x40,
        hintsbit = 0x80,
        kindmask = 0x1F,
    };

    hashkind() : word(0) {}
    explicit hashkind(uint8_t w) : word(w) {}

    uint8_t value() const { return word; }
    // Bits 0-4.
    int kind() const { return word & 0x1F; }
    bool isempty() const { return kind() == empty; }
    bool isatomic() const { return kind() == atomic; }
    bool isrwheader() const { return kind() == rwheader; }
    bool isrecipe8() const { return kind() == recipe8; }
    bool isextatomic() const { return kind() == extatomic; }
    bool isrecipe2() const { return kind() == recipe2; }
    bool isrecipe4() const { return kind() == recipe4; }
    bool isdir() const { return (word & dirbit) != 0; }
    bool isencrypted() const { return (word & encryptedbit) != 0; }
    bool hashints() const { return (word & hintsbit) != 0; }
    bool isrecipe() const { return isrecipe2() || isrecipe4() || isrecipe8(); }
    bool isdiratomic() const { return isdir() && isatomic(); }
    bool isfileatomic() const { return !isdir() && isatomic(); }
    bool isatomicdata() const { return !isdir() && (isatomic() || isextatomic()); }
    // Bytes of one composite entry of this kind: 22, 24 or 28; -1 for a kind
    // that is not a recipe.
    int recipesize() const;
    // Sets the directory bit for the kinds that may describe a directory
    // (atomic and the recipes); returns the new word.
    hashkind markdir();
    void setencrypted() { word |= encryptedbit; }
    void sethints() { word |= hintsbit; }
    void clearencrypted() { word &= (uint8_t)~encryptedbit; }
    void clearhints() { word &= (uint8_t)~hintsbit; }

    // The word of a one-byte hash type (0 encrypted gives atomic+encrypted,
    // directory types add the directory bit, 5 empty gives 0).
    static hashkind fromhashtype(uint8_t type);
    // The word of a 16-bit packed kind: the low byte, with bit 8 (directory),
    // bit 9 (encrypted) and bit 10 (hints) moved into the word.
    static hashkind frompacked(uint16_t packed);
    // The engine's hash type of the word (see the static form).
    uint8_t tohashtype() const { return tohashtype(word).value(); }
    ustring image() const { return image(word); }

    // The kind word ("atomic", "rwheader", "empty", "extatomic", "recipe2",
    // "recipe4", "recipe8"; "unknown(%x)" with the whole byte otherwise), then
    // "(dir)", "(encrypted)", "(hints)" for the set bits.
    static ustring image(uint8_t word);
    // Attribute "name" (the kind word, "unknown(%d)" otherwise) and the
    // booleans "is-dir", "is-encrypted", "has-hints" on node.
    static void toxml(xmlNodePtr node, uint8_t word);
    // rwheader 2 and empty 5 as they are; atomic 1, recipe8 3, extatomic 4,
    // recipe2 6, recipe4 7, others 0, with the directory mark for a directory
    // atomic or composite. Encryption and hints are not carried.
    static hashtype tohashtype(uint8_t word);
    // Raw chunk types: the kinds 0-4, 6 and 7.
    static bool isvalidrawchunktype(uint8_t word);
    // The integer attribute "rawchunktype": false when missing or not a byte.
    static bool readrawchunktype(xmlNodePtr node, uint8_t &word);
    static void writerawchunktype(xmlNodePtr node, uint8_t word);

    bool operator==(const hashkind &o) const { return word == o.word; }

  private:
    uint8_t word;
};
