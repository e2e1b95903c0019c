// Small helpers over parsed XML trees and XML files: the attributes of an
// element, its children by name, and reading a file only when it starts
// like an XML document.
#pragma once

#include "quillet/base/ustring.h"

#include <libxml/tree.h>
#include <vector>

// out becomes the attributes of node, in order; a null node leaves out alone.
void xmlnode_attributes(xmlNodePtr node, std::vector<xmlAttrPtr> &out);
// out becomes the children of node whose name equals name, letter case
// ignored (every child, whatever its type, for an empty name); a null node
// leaves out alone.
void xmlnode_children(xmlNodePtr node, std::vector<xmlNodePtr> &out, const ustring &name);
// True, with the whole file in out, when the first 256 bytes of path start
// like an XML document (blanks, then '<', a name, up to the next '>');
// false (out unchanged) for a file that does not or cannot be read.
bool xmlfile_read(const ustring &path, ustring &out);
// The test of xmlfile_read on the first n bytes of a file (at most 256 are looked at).
bool xmlfile_looksxml(const unsigned char *bytes, size_t n);
