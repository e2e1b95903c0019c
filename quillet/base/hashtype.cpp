// The two encodings of a hash's kind, their names and conversions.
#include "quillet/base/hashtype.h"

// Keeps a hash's kind in one byte or in 16 bits and converts between the two. The shared helpers
// take a kind number whose marks are already masked off, and they decide element sizes, which
// kinds may carry the directory mark, and which 16-bit kinds are known. The forms disagree on 0,
// which means encrypted in the byte and empty in the 16-bit form, so values must pass through
// fromhashtype and tohashtype rather than be copied across.
const hashtype hashtype::encrypted(hashtype::ENCRYPTED);
const hashtype hashtype::atomic(hashtype::ATOMIC);
const hashtype hashtype::rwheader(hashtype::RWHEADER);
const hashtype hashtype::recipe8(hashtype::RECIPE8);
const hashtype hashtype::extatomic(hashtype::EXTATOMIC);
const hashtype hashtype::empty(hashtype::EMPTY);
const hashtype hashtype::recipe2(hashtype::RECIPE2);
const hashtype hashtype::recipe4(hashtype::RECIPE4);
const hashtype hashtype::diratomic(hashtype::DIRATOMIC);

namespace
{

// The composite element sizes by kind number (3, 6, 7); -1 for the rest.
int elementsizeof(unsigned kind)
{
    switch (kind) {
    case hashtype::RECIPE2:
        return 22;
    case hashtype::RECIPE4:
        return 24;
    case hashtype::RECIPE8:
        return 28;
    default:
        return -1;
    }
}

bool hasdirform(unsigned kind)
{
    return kind == hashtype::ATOMIC || kind == hashtype::RECIPE8 || kind == hashtype::RECIPE2 ||
           kind == hashtype::RECIPE4;
}

// The name of an extended kind number, null for an unknown one.
const char *extkindname(unsigned kind)
{
    // Kind 0 is a literal because the constant with that value is hashtype::ENCRYPTED; 5 falls to
    // the default, which makes isvalid reject it.
    switch (kind) {
    case 0:
        return "empty";
    case hashtype::ATOMIC:
        return "atomic";
    case hashtype::RWHEADER:
        return "rwheader";
    case hashtype::RECIPE8:
        return "recipe8";
    case hashtype::EXTATOMIC:
        return "extatomic";
    case hashtype::RECIPE2:
        return "recipe2";
    case hashtype::RECIPE4:
        return "recipe4";
    default:
        return nullptr;
    }
}

} // namespace

void hashtype::setdirflag()
{
    // The mask lets an already marked byte pass the test unchanged: 9 & 7 is 1, and 9 | 8 stays 9.
    // Kind 6 becomes 14.
    if (hasdirform(byte & 7)) byte |= DIRMARK;
}

int hashtype::elementsize() const
{
    return elementsizeof(byte & 7);
}

ustring hashtype_text(hashtype t)
{
    // The masked tests also accept directory bytes, so 14 gives recipe2(dir); 8, 10, 12 and 13
    // match no test and stay unknown.
    const char *name = "unknown";
    if (t.isencrypted())
        name = "encrypted";
    else if (t.isatomic())
        name = "atomic";
    else if (t.isrwheader())
        name = "rwheader";
    else if (t.isempty())
        name = "empty";
    else if (t.isextatomic())
        name = "extatomic";
    else if (t.isrecipe2())
        name = "recipe2";
    else if (t.isrecipe4())
        name = "recipe4";
    else if (t.isrecipe8())
        name = "recipe8";
    ustring text(name);
    if (t.isdir()) text.append("(dir)");
    return text;
}

exthashtype exthashtype::frompacked(uint8_t packed)
{
    // 0x61 holds kind 1 plus bits 5 and 6, giving 0x301. Unknown kinds pass through here; isvalid
    // tells them apart.
    uint16_t v = packed & 0x1f;
    if (packed & 0x20) v |= DIRMARK;
    if (packed & 0x40) v |= ENCRYPTEDMARK;
    if (packed & 0x80) v |= HINTSMARK;
    return exthashtype(v);
}

exthashtype exthashtype::fromhashtype(hashtype t)
{
    uint16_t v = t.value() & 7;
    // Byte 0 must be rewritten, or it would read as empty: it becomes 0x201. Byte 14 splits into
    // kind 6 and the mark, 0x106.
    if (t.isencrypted()) v = (uint16_t)(ENCRYPTEDMARK | (uint16_t)hashtype::ATOMIC);
    if (t.isdir()) v |= DIRMARK;
    if (t.isempty()) v = 0;
    return exthashtype(v);
}

hashtype exthashtype::tohashtype() const
{
    if (kind() == hashtype::RWHEADER) return hashtype::rwheader;
    if (kind() == 0) return hashtype::empty;
    hashtype t;
    switch (kind()) {
    case hashtype::ATOMIC:
    case hashtype::RECIPE2:
    case hashtype::RECIPE4:
    case hashtype::RECIPE8:
    case hashtype::EXTATOMIC:
        t.setkind(kind());
        break;
    default:
        break;
    }
    // The mark survives only on kinds that have a directory form: 0x106 gives 14, while 0x104
    // gives plain 4.
    if (isdir() && hasdirform(kind())) t.setdirflag();
    return t;
}

void exthashtype::setdirforcomposite()
{
    if (hasdirform(kind())) bits |= DIRMARK;
}

int exthashtype::elementsize() const
{
    return elementsizeof(kind());
}

bool exthashtype::isvalid() const
{
    // 0xf800 covers bits 11 to 15, those above the hints mark.
    return extkindname(kind()) != nullptr && (bits & 0xf800) == 0;
}

void exthashtype::toxml(xmlNodePtr element) const
{
    const char *name = extkindname(kind());
    // The number shown is the whole value, marks included: 0x105 prints as unknown(261).
    ustring text = name != nullptr ? ustring(name) : ustring::sprintf("unknown(%d)", (int)bits);
    xmlSetProp(element, BAD_CAST "name", BAD_CAST text.c_str());
    xmlSetProp(element, BAD_CAST "is-dir", BAD_CAST(isdir() ? "true" : "false"));
    xmlSetProp(element, BAD_CAST "is-encrypted", BAD_CAST(isencrypted() ? "true" : "false"));
    xmlSetProp(element, BAD_CAST "has-hints", BAD_CAST(hashints() ? "true" : "false"));
}

ustring exthashtype_text(exthashtype t)
{
    const char *name = extkindname(t.kind());
    ustring text = name != nullptr ? ustring(name) : ustring::sprintf("unknown(%d)", (int)t.value());
    if (t.isdir()) text.append("(dir)");
    if (t.isencrypted()) text.append("(encrypted)");
    if (t.hashints()) text.append("(hints)");
    return text;
}
