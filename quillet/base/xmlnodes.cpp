// Attribute and child lists of XML elements, and the XML file test.
#include "quillet/base/xmlnodes.h"

#include "quillet/base/file.h"
#include "quillet/base/fileref.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdint.h>

// The pointers gathered still belong to the tree, so they are good only until the node or its
// document is freed.
void xmlnode_attributes(xmlNodePtr node, std::vector<xmlAttrPtr> &out)
{
    if (node == nullptr) return;
    out.clear();
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next)
        out.push_back(a);
}

void xmlnode_children(xmlNodePtr node, std::vector<xmlNodePtr> &out, const ustring &name)
{
    if (node == nullptr) return;
    out.clear();
    // Node types are not checked: libxml2 names its text nodes "text", so a search for that name
    // picks them up too.
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
        if (name.empty() || (c->name != nullptr && name.equalnocase(ustring((const char *)c->name))))
            out.push_back(c);
}

namespace
{

bool blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool namebyte(unsigned char c)
{
    return isalnum(c) || c == '_' || c == '-' || c == '.';
}

} // namespace

// For `<?xml version="1.0"?>` the '?' is passed over, 'x' starts the name and the first '>' gives
// true. A leading byte order mark fails, as it is neither blank nor '<'.
bool xmlfile_looksxml(const unsigned char *b, size_t n)
{
    if (n > 256) n = 256;
    size_t i = 0;
    while (i < n && blank(b[i]))
        i++;
    if (i >= n || b[i] != '<') return false;
    i++;
    if (i >= n || b[i] == '>' || b[i] >= 0x80) return false;
    bool named = false;
    for (; i < n; i++) {
        unsigned char c = b[i];
        // This holds inside attribute values too, so the first tag must be plain ASCII.
        if (c >= 0x80) return false;
        if (c == '>') return named;
        if (!named) {
            if (namebyte(c))
                named = true;
            else if (!blank(c) && c != '?' && c != '!')
                return false;
        } else if (!isgraph(c) && !blank(c)) {
            return false;
        }
    }
    // A first tag whose '>' lies at offset 256 or later is refused as well.
    return false; // no '>' within the bytes looked at
}

bool xmlfile_read(const ustring &path, ustring &out)
{
    file f;
    if (!f.open(path, O_RDONLY)) return false;
    unsigned char head[256];
    uint32_t got = f.read(sizeof head, 0, head);
    // Only the got bytes are tested, because the rest of head is uninitialised after a short read.
    if (!xmlfile_looksxml(head, got)) return false;
    int64_t size = f.maxoff();
    // Sizes are 32-bit below: a larger file is no configuration to read whole.
    if (size < 0 || size > (int64_t)UINT32_MAX) return false;
    fileref content;
    f.read_into((uint32_t)size, 0, content);
    out = ustring(content);
    return true;
}
