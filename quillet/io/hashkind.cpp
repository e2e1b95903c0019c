// Hash kind words: text, XML, conversion and the raw chunk attribute.
#include "quillet/io/hashkind.h"

#include <stdlib.h>

namespace
{

// Splits a hash kind byte into its kind and flag bits to name it, write it to XML or turn it into
// a hash type, and builds the byte back from a hash type or a packed value. The kind names come
// from one table, which has null for kinds without a name, such as 5; image and toxml then print
// the whole byte, flags included. The functions keep no shared state.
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

ustring hashkind::image(uint8_t word)
{
    const char *w = kindword(word & kindmask);
    ustring out = w ? ustring(w) : ustring::sprintf("unknown(%x)", word);
    if (word & dirbit) out += "(dir)";
    if (word & encryptedbit) out += "(encrypted)";
    if (word & hintsbit) out += "(hints)";
    return out;
}

void hashkind::toxml(xmlNodePtr node, uint8_t word)
{
    const char *w = kindword(word & kindmask);
    ustring name = w ? ustring(w) : ustring::sprintf("unknown(%d)", word);
    xmlSetProp(node, (const xmlChar *)"name", (const xmlChar *)name.c_str());
    setbool(node, "is-dir", word & dirbit);
    setbool(node, "is-encrypted", word & encryptedbit);
    setbool(node, "has-hints", word & hintsbit);
}

hashtype hashkind::tohashtype(uint8_t word)
{
    uint8_t kind = word & kindmask;
    // rwheader and empty return before the directory bit is looked at, so 0x22 gives plain
    // RWHEADER.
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
    if ((word & dirbit) && kind != 4) t.setdirflag();
    return t;
}

bool hashkind::isvalidrawchunktype(uint8_t word)
{
    uint8_t kind = word & kindmask;
    return kind <= 4 || kind == 6 || kind == 7;
}

bool hashkind::readrawchunktype(xmlNodePtr node, uint8_t &word)
{
    xmlChar *v = xmlGetProp(node, (const xmlChar *)"rawchunktype");
    if (v == nullptr) return false;
    char *end = nullptr;
    long x = strtol((const char *)v, &end, 10);
    // Refuses empty text, trailing characters and values outside a byte: "7x" and "256" fail and
    // leave word untouched. The test must come before xmlFree, since end points into v.
    bool ok = end != (char *)v && *end == 0 && x >= 0 && x <= 255;
    xmlFree(v);
    if (ok) word = (uint8_t)x;
    return ok;
}

void hashkind::writerawchunktype(xmlNodePtr node, uint8_t word)
{
    xmlSetProp(node, (const xmlChar *)"rawchunktype", (const xmlChar *)ustring::sprintf("%d", word).c_str());
}

int hashkind::recipesize() const
{
    switch (kind()) {
    case recipe2:
        return 22;
    case recipe4:
        return 24;
    case recipe8:
        return 28;
    default:
        return -1;
    }
}

hashkind hashkind::markdir()
{
    if (isatomic() || isrecipe()) word |= dirbit;
    return *this;
}

hashkind hashkind::fromhashtype(uint8_t type)
{
    uint8_t w = type & 7;
    // Type 0 has the kind bits of empty, so it is mapped on its own, to 0x41. tohashtype turns
    // that into ATOMIC, so the round trip does not give 0 back.
    if (type == 0) w = atomic | encryptedbit;
    if (type == 9 || type == 11 || type == 14 || type == 15) w |= dirbit;
    if (type == 5) w = empty;
    return hashkind(w);
}

hashkind hashkind::frompacked(uint16_t packed)
{
    // Flags already in the low byte stay set: 0x301 gives 0x61, and so does 0x61 itself.
    uint8_t w = (uint8_t)packed;
    if (packed & 0x200) w |= encryptedbit;
    if (packed & 0x100) w |= dirbit;
    if (packed & 0x400) w |= hintsbit;
    return hashkind(w);
}
