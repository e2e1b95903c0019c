// xmldoc: the engine's thin wrapper of a libxml2 document, the node
// operations with their typed attribute access, and the engine's own
// serializer of such documents. Session tickets are read and written with it,
// as are several status and list outputs.
//
// Values read back (attributes and content) are the text libxml2 gives:
// libxml2 has already decoded the document's entities once, and nothing here
// decodes them a second time, so "&amp;lt;" in a document reads as "&lt;".
//
// Process set-up: libinit once at start (installs the memory hooks, so that
// all of libxml2's memory is the memory manager's under "libxml", and the
// error handler), libterm once at the end; threadinit on every engine thread,
// since libxml2 keeps its error handler per thread. libxml2's messages are
// gathered per thread until a line is complete and then logged as a warning.
//
// Thread safety: a document and its nodes are used by one thread at a time.
// Different documents may be used on different threads.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

// One node of a document, not owned; copied freely. The empty handle holds null.
class xmlnode
{
  public:
    xmlnode() : node(nullptr) {}
    explicit xmlnode(_xmlNode *n) : node(n) {}
    _xmlNode *get() const { return node; }

  private:
    _xmlNode *node; // the libxml2 node, or null
};

// Nodes read by index.
class xmlnodelist
{
  public:
    explicit xmlnodelist(std::vector<_xmlNode *> nodes) : nodes(std::move(nodes)) {}
    int size() const { return (int)nodes.size(); }
    // The node at index; empty outside the list.
    xmlnode at(int index) const;

  private:
    std::vector<_xmlNode *> nodes; // in document order
};

// The attributes of one element read by index.
class xmlattrlist
{
  public:
    explicit xmlattrlist(_xmlNode *element) : element(element) {}
    int size() const;
    // Name and value of the attribute at index; false outside the list.
    bool at(int index, ustring &name, ustring &value) const;

  private:
    _xmlNode *element; // the element whose attributes are listed
};

class xmldoc
{
  public:
    // No document.
    xmldoc();
    // A new version "1.0" document with a root element called rootname.
    explicit xmldoc(const char *rootname);
    // The document parsed from text; none when it is not well-formed (the
    // parser's messages are logged). No network access, no external entities.
    explicit xmldoc(const ustring &text);
    // A recursive copy of other's document and its attributes-per-line count.
    xmldoc(const xmldoc &other);
    xmldoc &operator=(const xmldoc &other);
    ~xmldoc();

    // ---- process and threads ----
    // Checks the library's version, initialises the parser, saves the current
    // memory functions, installs the engine's hooks and error handler.
    static void libinit();
    // Logs pending error text, puts the saved memory functions back and
    // cleans the parser up.
    static void libterm();
    // Installs the error handler for the calling thread.
    static void threadinit();

    // ---- the document ----
    // There is a document.
    bool isvalid() const { return doc != nullptr; }
    // The root element; empty when there is none.
    xmlnode root() const;
    // A new element of this document, not yet attached anywhere.
    xmlnode newnode(const char *name) const;
    // A copy of node for this document, with attributes and children when recursive.
    xmlnode copynode(xmlnode node, bool recursive) const;
    void setattrsperline(int count) { attrsperline = count; }
    // The name under which an element is looked for: the name itself.
    static ustring elementname(const ustring &plain) { return plain; }
    // A process-wide record referring to node's document, not owning it; null
    // for an empty handle. Valid until the next call.
    static xmldoc *ofnode(xmlnode node);
    // The document as text: the XML declaration unless noheader, then each
    // top-level element from a new line, children indented by two spaces.
    // perline below 1 takes the document's own count (0: all attributes on
    // the element's line; n: at most n on a line).
    ustring tostring(int perline, bool noheader) const;

  private:
    _xmlDoc *doc;     // owned; null when there is no document
    int attrsperline; // attributes per line for tostring
    bool owned;       // false only for the record of ofnode
};

// The decoded text of a value holding the five predefined entities (lt, gt,
// quot, apos, amp; names compared ignoring case). Other entities and an
// ampersand without a later semicolon are kept as written. Decodes one level.
ustring xmldoc_unentitify(const ustring &text);

// ---- nodes (every operation takes the node first; an empty node gives an
// empty result) ----
xmlnode xmlnode_newchild(xmlnode node, const char *name);
// Appends child as the last child of node; the node in the tree.
xmlnode xmlnode_addchild(xmlnode node, xmlnode child);
// Unlinks node from its tree and, with freeit, frees it.
void xmlnode_remove(xmlnode node, bool freeit);
// The first child of any type whose name equals name ignoring case.
xmlnode xmlnode_findchild(xmlnode node, const ustring &name);
ustring xmlnode_name(xmlnode node);
bool xmlnode_isnull(xmlnode node);
bool xmlnode_istext(xmlnode node);
bool xmlnode_iselement(xmlnode node);
// The child elements of node.
xmlnodelist xmlnode_children(xmlnode node);
xmlattrlist xmlnode_attributes(xmlnode node);
void xmlnode_setcontent(xmlnode node, const ustring &text);
ustring xmlnode_getcontent(xmlnode node);

void xmlnode_setprop(xmlnode node, const char *name, const ustring &value);
void xmlnode_setprop_cstr(xmlnode node, const char *name, const char *value);
void xmlnode_setprop_bool(xmlnode node, const char *name, bool value);
void xmlnode_setprop_int(xmlnode node, const char *name, int value);
void xmlnode_setprop_uint(xmlnode node, const char *name, unsigned value);
void xmlnode_setprop_long(xmlnode node, const char *name, int64_t value);
void xmlnode_setprop_ulong(xmlnode node, const char *name, uint64_t value);
void xmlnode_setprop_char(xmlnode node, const char *name, signed char value);
void xmlnode_setprop_uchar(xmlnode node, const char *name, unsigned char value);
void xmlnode_setprop_short(xmlnode node, const char *name, short value);
void xmlnode_setprop_ushort(xmlnode node, const char *name, unsigned short value);
// "%.*f" with decimals.
void xmlnode_setprop_double(xmlnode node, const char *name, int decimals, double value);

// The attribute's value; empty when it is absent.
ustring xmlnode_getprop(xmlnode node, const char *name);
ustring xmlnode_getprop_byname(xmlnode node, const ustring &name);
bool xmlnode_hasprop(xmlnode node, const char *name);
// Base 10; 0 when absent or not a number.
int xmlnode_getprop_int(xmlnode node, const char *name);
unsigned xmlnode_getprop_uint(xmlnode node, const char *name);
int64_t xmlnode_getprop_long(xmlnode node, const char *name);
uint64_t xmlnode_getprop_ulong(xmlnode node, const char *name);
double xmlnode_getprop_double(xmlnode node, const char *name);
// Optional sign, then hexadecimal digits or a 0x prefix.
bool xmlnode_getprop_isnumber(xmlnode node, const char *name);
// "true", "false", "1", "0", "yes" or "no", ignoring case.
bool xmlnode_getprop_isbool(xmlnode node, const char *name);
// "true", "1" or "yes", ignoring case.
bool xmlnode_getprop_bool(xmlnode node, const char *name);
// Checked reads: out is set only when the value passes its test (number
// text for int, short and int64_t; all digits for the unsigned forms; a
// decimal fraction for double); the result is the test's.
bool xmlnode_tryprop(xmlnode node, const char *name, int &out);
bool xmlnode_tryprop(xmlnode node, const char *name, unsigned &out);
bool xmlnode_tryprop(xmlnode node, const char *name, short &out);
bool xmlnode_tryprop(xmlnode node, const char *name, unsigned short &out);
bool xmlnode_tryprop(xmlnode node, const char *name, int64_t &out);
bool xmlnode_tryprop(xmlnode node, const char *name, uint64_t &out);
bool xmlnode_tryprop(xmlnode node, const char *name, double &out);
