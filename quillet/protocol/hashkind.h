// The hash kind word: the one-byte kind of a hashed object on the dedup
// server (bits 0-4 the kind: 0 empty, 1 atomic, 2 rwheader, 3 recipe8, 4
// extatomic, 6 recipe2, 7 recipe4; bit 5 directory, bit 6 encrypted, bit 7
// hints), its text and XML forms, its conversion to the engine's one-byte
// hash type, and its use as the "rawchunktype" attribute of raw chunks.
//
// Thread safety: functions of values only.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/io/hashtype.h"

#include <libxml/tree.h>
#include <stdint.h>

namespace hashkind
{
enum : uint8_t { KINDMASK = 0x1F, DIR = 0x20, ENCRYPTED = 0x40, HINTS = 0x80 };

// The kind word ("unknown(%x)" with the whole byte for other kinds), then
// "(dir)", "(encrypted)", "(hints)" for the set bits.
ustring image(uint8_t word);
// Attribute "name" (the kind word, "unknown(%d)" otherwise) and the
// booleans "is-dir", "is-encrypted", "has-hints" on node.
void toxml(xmlNodePtr node, uint8_t word);
// rwheader 2 and empty 5 as they are; atomic 1, recipe8 3, extatomic 4,
// recipe2 6, recipe4 7, others 0, with the directory mark for a directory
// atomic or composite. Encryption and hints are not carried.
hashtype tohashtype(uint8_t word);
// The kinds 0-4, 6 and 7.
bool isvalidrawchunktype(uint8_t word);
// The integer attribute "rawchunktype": false when missing or not a byte.
bool readrawchunktype(xmlNodePtr node, uint8_t &word);
void writerawchunktype(xmlNodePtr node, uint8_t word);
} // namespace hashkind
