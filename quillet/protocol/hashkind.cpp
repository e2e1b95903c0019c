// Hash kind words: text, XML, conversion and the raw chunk attribute.
#include "quillet/protocol/hashkind.h"

#include <stdlib.h>

namespace
{

// Translates the one-byte kind word into text, XML attributes and the engine's hash type, and
// moves it in and out of raw chunk nodes. Kind bits and flag bits are split with KINDMASK; a kind
// without a word yields null here, and image and toxml then print the number.
const char *kindword(uint8_t kind)
{
    switch (kind) {
    case 0: return "empty";
    case 1: return "atomic";
    case 2: return "rwheader";
    case 3: return "recipe8";
    case 4: return "extatomic";
    case 6: return "recipe2";
    case 7: return "recipe4";
    default: return nullptr;
    }
}

void setbool(xmlNodePtr node, const char *name, bool on)
{
    xmlSetProp(node, (const xmlChar *)name, (const xmlChar *)(on ? "true" : "false"));
}

} // namespace

namespace hashkind
{

ustring image(uint8_t word)
{
    const char *w = kindword(word & KINDMASK);
    // The number is the whole byte, flags included: 0x25 gives "unknown(25)(dir)", while toxml
    // writes 37.
    ustring out = w ? ustring(w) : ustring::sprintf("unknown(%x)", word);
    if (word & DIR) out += "(dir)";
    if (word & ENCRYPTED) out += "(encrypted)";
    if (word & HINTS) out += "(hints)";
    return out;
}

void toxml(xmlNodePtr node, uint8_t word)
{
    const char *w = kindword(word & KINDMASK);
    ustring name = w ? ustring(w) : ustring::sprintf("unknown(%d)", word);
    xmlSetProp(node, (const xmlChar *)"name", (const xmlChar *)name.c_str());
    setbool(node, "is-dir", word & DIR);
    setbool(node, "is-encrypted", word & ENCRYPTED);
    setbool(node, "has-hints", word & HINTS);
}

hashtype tohashtype(uint8_t word)
{
    uint8_t kind = word & KINDMASK;
    // Returned before the directory test, so these two never carry the mark.
    if (kind == 2) return hashtype(hashtype::RWHEADER);
    if (kind == 0) return hashtype(hashtype::EMPTY);
    hashtype t;
    switch (kind) {
    case 1: t = hashtype(hashtype::ATOMIC); break;
    case 3: t = hashtype(hashtype::RECIPE8); break;
    case 4: t = hashtype(hashtype::EXTATOMIC); break;
    case 6: t = hashtype(hashtype::RECIPE2); break;
    case 7: t = hashtype(hashtype::RECIPE4); break;
    default: return hashtype(0);
    }
    // 0x23 becomes recipe8 with the mark, 0x24 plain extatomic.
    if ((word & DIR) && kind != 4) t.setdirflag();
    return t;
}

bool isvalidrawchunktype(uint8_t word)
{
    uint8_t kind = word & KINDMASK;
    return kind <= 4 || kind == 6 || kind == 7;
}

bool readrawchunktype(xmlNodePtr node, uint8_t &word)
{
    xmlChar *v = xmlGetProp(node, (const xmlChar *)"rawchunktype");
    if (v == nullptr) return false;
    char *end = nullptr;
    long x = strtol((const char *)v, &end, 10);
    // Refuses empty text, trailing characters and values beyond a byte; word then stays unchanged.
    // The kind itself is left to isvalidrawchunktype. This must precede xmlFree, as end points
    // into v.
    bool ok = end != (char *)v && *end == 0 && x >= 0 && x <= 255;
    xmlFree(v);
    if (ok) word = (uint8_t)x;
    return ok;
}

void writerawchunktype(xmlNodePtr node, uint8_t word)
{
    xmlSetProp(node, (const xmlChar *)"rawchunktype", (const xmlChar *)ustring::sprintf("%d", word).c_str());
}

} // namespace hashkind
