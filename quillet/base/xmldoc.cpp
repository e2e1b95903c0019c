// libxml2 documents: set-up with the memory and error hooks, documents,
// node operations and the engine's serializer.
#include "quillet/base/xmldoc.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

const xmlChar *xc(const char *s)
{
    // xmlChar is unsigned char, so the cast changes only the type; the bytes are passed on as they
    // are, and nothing is copied.
    return (const xmlChar *)s;
}

// libxml2's messages arrive in pieces; each thread gathers its own until a
// line is complete, so reports of two threads never mix.
thread_local std::string pendingerror;

// The memory functions in place before libinit.
xmlFreeFunc savedfree = nullptr;
xmlMallocFunc savedmalloc = nullptr;
xmlReallocFunc savedrealloc = nullptr;
xmlStrdupFunc savedstrdup = nullptr;
// Guards the saved functions above. If hooks were installed twice, the second xmlMemGet would
// fetch the hooks themselves, and libterm would then put those back instead of the earlier
// functions.
bool hooksinstalled = false;

// The four hooks replace libxml2's allocator as a set: a block obtained by one may be released or
// resized by another, so they must share the same memman call family and the "libxml" tag.
void *xmldoc_malloc(size_t size)
{
    return memman::getspace_sized(size, "libxml");
}

void xmldoc_free(void *block)
{
    if (block != nullptr) memman::freespace_sized(block, "libxml");
}

// Always moves: takes a new block, copies the smaller of the two sizes, then frees the old one.
// Growing 40 to 100 bytes copies 40; shrinking 100 to 40 also copies 40. A null block makes it a
// plain allocation.
void *xmldoc_realloc(void *block, size_t size)
{
    void *out = memman::getspace_sized(size, "libxml");
    if (block != nullptr) {
        // The old length comes from memman's own record, since libxml2 passes only the new size.
        // It has to be read before the block is freed.
        size_t old = memman::sizeof_sized(block);
        memcpy(out, block, old < size ? old : size);
        memman::freespace_sized(block, "libxml");
    }
    return out;
}

char *xmldoc_strdup(const char *text)
{
    size_t n = strlen(text);
    char *out = (char *)memman::getspace_sized(n + 1, "libxml");
    // The extra byte carries the terminating zero along with the text.
    memcpy(out, text, n + 1);
    return out;
}

// Formats one piece, appends it to the thread's pending text and logs whatever lines are now
// complete. The pieces "bad ", "tag\nnext" give one warning, "bad tag", and leave "next" waiting
// for its newline.
void xmldocerrorhandler(void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    // A piece longer than 1023 characters is cut here; vsnprintf still terminates the buffer.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pendingerror += buf;
    size_t nl;
    // A loop, because a single piece can finish several lines.
    while ((nl = pendingerror.find('\n')) != std::string::npos) {
        debug::warning("xmldocerrorhandler: %s", pendingerror.substr(0, nl).c_str());
        pendingerror.erase(0, nl + 1);
    }
}

// A libxml2 string as a ustring; the copy is freed.
ustring taken(xmlChar *v)
{
    // Null becomes an empty string, so callers of this function cannot tell a missing value from
    // an empty one.
    if (v == nullptr) return ustring();
    ustring out((const char *)v);
    xmlFree(v);
    return out;
}

// No network, no external entities or DTDs, no entity expansion beyond the
// predefined ones: the text is outside input.
const int readoptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The serializer's buffer.
class xmldocwriter
{
  public:
    explicit xmldocwriter(int perline) : perline(perline) {}

    // Writes one element and, by recursion, its element children. The prefix holds the line break
    // as well as the indentation, so adding it both starts a new line and indents; each level adds
    // two spaces.
    void element(xmlNode *n, const std::string &prefix)
    {
        out += prefix;
        out += '<';
        out += (const char *)n->name;
        int count = 0;
        for (xmlAttr *a = n->properties; a != nullptr; a = a->next)
            count++;
        // With several attributes the tag name takes the first slot of its line. With perline 2
        // and attributes a, b, c the counter starts at 1: a stays beside the name, b meets counter
        // 2 and wraps, c joins b. With perline 1 each goes on its own line, while a lone attribute
        // starts at 0 and stays beside the name.
        int counter = count > 1 ? 1 : 0;
        std::string childprefix = prefix + "  ";
        for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
            if (perline < 1 || counter < perline) {
                out += ' ';
                counter++;
            } else {
                out += childprefix;
                counter = 1;
            }
            out += (const char *)a->name;
            out += "=\"";
            // Joins the attribute's text nodes into one allocated string, with entity references
            // replaced by their text. It is null for an attribute without children, which is then
            // written as name="".
            xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
            escape(n->doc, v);
            if (v != nullptr) xmlFree(v);
            out += '"';
        }
        // The short form depends on there being no children of any type. The loop below writes
        // elements only, so an element holding just text gets an opening and a closing tag without
        // that text.
        if (n->children == nullptr) {
            out += "/>";
            return;
        }
        out += '>';
        for (xmlNode *c = n->children; c != nullptr; c = c->next)
            if (c->type == XML_ELEMENT_NODE) element(c, childprefix);
        out += prefix;
        out += "</";
        out += (const char *)n->name;
        out += '>';
    }

    std::string out; // the text so far

  private:
    // libxml2's escaping for the document, then the two quotes.
    void escape(xmlDoc *doc, const xmlChar *v)
    {
        if (v == nullptr) return;
        // This call handles &, < and > but lets quotes through. They are replaced afterwards,
        // since a bare double quote would end the attribute value; doing it before would have the
        // new ampersands escaped again.
        xmlChar *e = xmlEncodeEntitiesReentrant(doc, v);
        if (e == nullptr) return;
        for (const xmlChar *p = e; *p != 0; p++) {
            if (*p == '"')
                out += "&quot;";
            else if (*p == '\'')
                out += "&apos;";
            else
                out += (char)*p;
        }
        xmlFree(e);
    }

    int perline; // attributes per line (below 1: all on one line)
};

} // namespace

// ---------------------------------------------------------------- process set-up

void xmldoc::libinit()
{
    // Checks that the libxml2 library loaded at run time is compatible with the headers used to
    // build this code.
    LIBXML_TEST_VERSION;
    xmlInitParser();
    if (!hooksinstalled) {
        xmlMemGet(&savedfree, &savedmalloc, &savedrealloc, &savedstrdup);
        xmlMemSetup(xmldoc_free, xmldoc_malloc, xmldoc_realloc, xmldoc_strdup);
        hooksinstalled = true;
    }
    // Set on every call, outside the guard, because libxml2 keeps this handler per thread.
    xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler);
}

void xmldoc::libterm()
{
    // An unfinished last line would otherwise never be logged. Only the calling thread's pending
    // text is reached here.
    if (!pendingerror.empty()) {
        debug::warning("xmldoc::libterm: %s", pendingerror.c_str());
        pendingerror.clear();
    }
    xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler);
    xmlResetLastError();
    if (hooksinstalled) {
        xmlMemSetup(savedfree, savedmalloc, savedrealloc, savedstrdup);
        // Clearing the flag lets a later libinit save and install the functions afresh.
        hooksinstalled = false;
    }
    xmlCleanupParser();
}

// To be called on each further thread that uses libxml2: the handler set by libinit applies to the
// thread that called it.
void xmldoc::threadinit()
{
    xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler);
}

// ---------------------------------------------------------------- documents

xmldoc::xmldoc() : doc(nullptr), attrsperline(0), owned(true) {}

xmldoc::xmldoc(const char *rootname) : doc(xmlNewDoc(xc("1.0"))), attrsperline(0), owned(true)
{
    // The root node is created for this document and then attached to it, so freeing the document
    // frees the root too.
    xmlDocSetRootElement(doc, xmlNewDocNode(doc, nullptr, xc(rootname), nullptr));
}

// Parses text into a new document. On failure doc stays null, which callers see as a null root().
xmldoc::xmldoc(const ustring &text) : doc(nullptr), attrsperline(0), owned(true)
{
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return;
    // Errors go to the thread's generic handler, one warning per line.
    xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler);
    doc = xmlCtxtReadMemory(ctxt, text.c_str(), text.length(), nullptr, nullptr, readoptions);
    // Keeps only well-formed documents, so a partial tree is never exposed.
    if (doc != nullptr && !ctxt->wellFormed) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (doc == nullptr) {
        // XML_PARSE_NOERROR keeps the parser from reporting by itself, so the last error is
        // fetched and passed to the handler by hand. The error belongs to the context and must be
        // read before that is freed.
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        if (e != nullptr && e->message != nullptr)
            xmldocerrorhandler(nullptr, "line %d: %s", e->line, e->message);
    }
    xmlFreeParserCtxt(ctxt);
}

// Deep copy: the new object owns its own tree even when the source does not own its document, as
// with the record from ofnode.
xmldoc::xmldoc(const xmldoc &other)
    : doc(other.doc != nullptr ? xmlCopyDoc(other.doc, 1) : nullptr), attrsperline(other.attrsperline),
      owned(true)
{
}

xmldoc &xmldoc::operator=(const xmldoc &other)
{
    // Without this test, self-assignment would free the tree and then copy from it.
    if (this == &other) return *this;
    if (owned && doc != nullptr) xmlFreeDoc(doc);
    doc = other.doc != nullptr ? xmlCopyDoc(other.doc, 1) : nullptr;
    attrsperline = other.attrsperline;
    owned = true;
    return *this;
}

xmldoc::~xmldoc()
{
    if (owned && doc != nullptr) xmlFreeDoc(doc);
}

xmlnode xmldoc::root() const
{
    return xmlnode(doc != nullptr ? xmlDocGetRootElement(doc) : nullptr);
}

// The node is tied to this document but not yet linked into its tree. Until it is added somewhere,
// freeing the document does not free it.
xmlnode xmldoc::newnode(const char *name) const
{
    return xmlnode(xmlNewDocNode(doc, nullptr, xc(name), nullptr));
}

xmlnode xmldoc::copynode(xmlnode node, bool recursive) const
{
    if (node.get() == nullptr) return xmlnode();
    // For libxml2, 1 copies the whole subtree and 2 copies the node with its attributes and
    // namespaces but no children. The copy is unlinked, like the result of newnode.
    return xmlnode(xmlDocCopyNode(node.get(), doc, recursive ? 1 : 2));
}

// Wraps the document a node belongs to without taking ownership. The result points to one record
// per thread, so the next call on the same thread overwrites it; copy the xmldoc to keep it, which
// duplicates the tree.
xmldoc *xmldoc::ofnode(xmlnode node)
{
    static thread_local xmldoc record;
    if (node.get() == nullptr) return nullptr;
    // Keeps the record's destructor from freeing a document that belongs to someone else when the
    // thread ends.
    record.owned = false;
    record.doc = node.get()->doc;
    record.attrsperline = 0;
    return &record;
}

ustring xmldoc::tostring(int perline, bool noheader) const
{
    // A perline below 1 falls back to the document's own setting; if that is below 1 too,
    // attributes do not wrap.
    xmldocwriter w(perline < 1 ? attrsperline : perline);
    w.out.reserve(4096);
    if (!noheader) w.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    // Walks on from the root through its following siblings, skipping comments and other
    // non-elements. The "\n" prefix puts the root on a new line, so with noheader the output
    // begins with a line break.
    for (xmlNode *n = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE) w.element(n, "\n");
    return ustring(w.out);
}

// Decodes the five predefined entities in one pass, ignoring case, and never rescans its output:
// "&amp;lt;" gives "&lt;", not "<". Other references, such as "&#65;", are copied unchanged.
ustring xmldoc_unentitify(const ustring &text)
{
    if (!text.containschar('&')) return text;
    static const struct {
        const char *name;
        char c;
    } known[] = {{"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"amp", '&'}};
    std::string out;
    const char *s = text.c_str();
    int n = text.length();
    int i = 0;
    while (i < n) {
        const char *amp = (const char *)memchr(s + i, '&', (size_t)(n - i));
        if (amp == nullptr) break;
        out.append(s + i, (size_t)(amp - (s + i)));
        const char *semi = (const char *)memchr(amp, ';', (size_t)(s + n - amp));
        if (semi == nullptr) {
            // No semicolon follows, so nothing more can be decoded; i is left at the ampersand and
            // the final append copies the rest, ampersand included.
            i = (int)(amp - s);
            break;
        }
        std::string entity(amp + 1, (size_t)(semi - amp - 1));
        bool decoded = false;
        for (const auto &k : known)
            if (strcasecmp(entity.c_str(), k.name) == 0) {
                out += k.c;
                decoded = true;
                break;
            }
        if (!decoded) out.append(amp, (size_t)(semi - amp + 1));
        i = (int)(semi - s) + 1;
    }
    if (i < n) out.append(s + i, (size_t)(n - i));
    return ustring(out);
}

// ---------------------------------------------------------------- lists

xmlnode xmlnodelist::at(int index) const
{
    // An index out of range gives a null node, which the xmlnode_ functions here accept.
    if (index < 0 || index >= (int)nodes.size()) return xmlnode();
    return xmlnode(nodes[(size_t)index]);
}

// Counts by walking the linked list, and at() walks it again from the start, so a loop over
// indexes costs quadratic time on elements with many attributes.
int xmlattrlist::size() const
{
    int n = 0;
    for (xmlAttr *a = element != nullptr ? element->properties : nullptr; a != nullptr; a = a->next)
        n++;
    return n;
}

// Returns false for an index out of range, negative ones included, and then leaves name and value
// untouched. An attribute without children yields an empty value.
bool xmlattrlist::at(int index, ustring &name, ustring &value) const
{
    int i = 0;
    for (xmlAttr *a = element != nullptr ? element->properties : nullptr; a != nullptr; a = a->next, i++) {
        if (i != index) continue;
        name = ustring((const char *)a->name);
        value = a->children != nullptr && a->children->content != nullptr
                    ? ustring((const char *)a->children->content)
                    : ustring();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- nodes

xmlnode xmlnode_newchild(xmlnode node, const char *name)
{
    if (node.get() == nullptr) return xmlnode();
    return xmlnode(xmlNewChild(node.get(), nullptr, xc(name), nullptr));
}

// Use the returned node afterwards, not child: libxml2 may merge an added text node into an
// adjacent one and free the original.
xmlnode xmlnode_addchild(xmlnode node, xmlnode child)
{
    if (node.get() == nullptr || child.get() == nullptr) return xmlnode();
    return xmlnode(xmlAddChild(node.get(), child.get()));
}

void xmlnode_remove(xmlnode node, bool freeit)
{
    if (node.get() == nullptr) return;
    // Unlinking comes first because xmlFreeNode does not detach the node from its parent and
    // siblings. With freeit false the detached node stays alive and is the caller's to add
    // elsewhere or free.
    xmlUnlinkNode(node.get());
    if (freeit) xmlFreeNode(node.get());
}

// Searches direct children only and returns the first match, ignoring case: "Item" finds <item>.
xmlnode xmlnode_findchild(xmlnode node, const ustring &name)
{
    if (node.get() == nullptr) return xmlnode();
    for (xmlNode *c = node.get()->children; c != nullptr; c = c->next)
        if (c->name != nullptr && strcasecmp((const char *)c->name, name.c_str()) == 0) return xmlnode(c);
    return xmlnode();
}

ustring xmlnode_name(xmlnode node)
{
    return node.get() != nullptr && node.get()->name != nullptr ? ustring((const char *)node.get()->name)
                                                                : ustring();
}

bool xmlnode_isnull(xmlnode node)
{
    return node.get() == nullptr;
}

bool xmlnode_istext(xmlnode node)
{
    return node.get() != nullptr && node.get()->type == XML_TEXT_NODE;
}

bool xmlnode_iselement(xmlnode node)
{
    return node.get() != nullptr && node.get()->type == XML_ELEMENT_NODE;
}

// Collects the element children into a separate vector, so changing the tree later does not alter
// the list. Its pointers become invalid if those nodes are freed.
xmlnodelist xmlnode_children(xmlnode node)
{
    std::vector<xmlNode *> out;
    for (xmlNode *c = node.get() != nullptr ? node.get()->children : nullptr; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return xmlnodelist(std::move(out));
}

xmlattrlist xmlnode_attributes(xmlnode node)
{
    return xmlattrlist(node.get());
}

void xmlnode_setcontent(xmlnode node, const ustring &text)
{
    if (node.get() == nullptr) return;
    // Plain text: the library escapes it, so markup in it stays text.
    xmlChar *e = xmlEncodeSpecialChars(node.get()->doc, xc(text.c_str()));
    // Expects escaped text, so "a<b" arrives as "a&lt;b" and is stored as "a<b" again. It replaces
    // an element's existing children and keeps its own copy, which is why e can be freed next.
    xmlNodeSetContent(node.get(), e);
    if (e != nullptr) xmlFree(e);
}

// For an element this is the text of the whole subtree joined together, not just its direct text.
ustring xmlnode_getcontent(xmlnode node)
{
    if (node.get() == nullptr) return ustring();
    return taken(xmlNodeGetContent(node.get()));
}

void xmlnode_setprop(xmlnode node, const char *name, const ustring &value)
{
    // Adds the attribute or replaces its value. The value is passed raw, as xmlSetProp takes plain
    // text; escaping happens when the document is written out.
    if (node.get() != nullptr) xmlSetProp(node.get(), xc(name), xc(value.c_str()));
}

void xmlnode_setprop_cstr(xmlnode node, const char *name, const char *value)
{
    // A null value still creates the attribute, with an empty value, so xmlnode_hasprop then
    // returns true.
    if (node.get() != nullptr) xmlSetProp(node.get(), xc(name), xc(value != nullptr ? value : ""));
}

void xmlnode_setprop_bool(xmlnode node, const char *name, bool value)
{
    xmlnode_setprop_cstr(node, name, value ? "true" : "false");
}

void xmlnode_setprop_int(xmlnode node, const char *name, int value)
{
    xmlnode_setprop(node, name, ustring::sprintf("%d", value));
}

void xmlnode_setprop_uint(xmlnode node, const char *name, unsigned value)
{
    xmlnode_setprop(node, name, ustring::sprintf("%u", value));
}

void xmlnode_setprop_long(xmlnode node, const char *name, int64_t value)
{
    // The cast makes the argument match %lld on platforms where int64_t is long; the unsigned
    // version does the same for %llu.
    xmlnode_setprop(node, name, ustring::sprintf("%lld", (long long)value));
}

void xmlnode_setprop_ulong(xmlnode node, const char *name, uint64_t value)
{
    xmlnode_setprop(node, name, ustring::sprintf("%llu", (unsigned long long)value));
}

// Written as a number, not a character: 'A' becomes "65".
void xmlnode_setprop_char(xmlnode node, const char *name, signed char value)
{
    xmlnode_setprop_int(node, name, value);
}

void xmlnode_setprop_uchar(xmlnode node, const char *name, unsigned char value)
{
    xmlnode_setprop_uint(node, name, value);
}

void xmlnode_setprop_short(xmlnode node, const char *name, short value)
{
    xmlnode_setprop_int(node, name, value);
}

void xmlnode_setprop_ushort(xmlnode node, const char *name, unsigned short value)
{
    xmlnode_setprop_uint(node, name, value);
}

// Rounds to a fixed number of decimals: 3.14159 with 2 is stored as "3.14", and that precision is
// all a later read gets back.
void xmlnode_setprop_double(xmlnode node, const char *name, int decimals, double value)
{
    xmlnode_setprop(node, name, ustring::sprintf("%.*f", decimals, value));
}

// Empty both for a missing attribute and for an empty one; xmlnode_hasprop tells them apart.
ustring xmlnode_getprop(xmlnode node, const char *name)
{
    if (node.get() == nullptr) return ustring();
    return taken(xmlGetProp(node.get(), xc(name)));
}

ustring xmlnode_getprop_byname(xmlnode node, const ustring &name)
{
    return xmlnode_getprop(node, name.c_str());
}

bool xmlnode_hasprop(xmlnode node, const char *name)
{
    return node.get() != nullptr && xmlHasProp(node.get(), xc(name)) != nullptr;
}

// Lenient read: a missing or non-numeric value gives 0 and trailing text is ignored, so "12px"
// gives 12. Where 0 must differ from "not there", use xmlnode_tryprop.
int xmlnode_getprop_int(xmlnode node, const char *name)
{
    return (int)strtol(xmlnode_getprop(node, name).c_str(), nullptr, 10);
}

unsigned xmlnode_getprop_uint(xmlnode node, const char *name)
{
    return (unsigned)strtoul(xmlnode_getprop(node, name).c_str(), nullptr, 10);
}

int64_t xmlnode_getprop_long(xmlnode node, const char *name)
{
    return (int64_t)strtoll(xmlnode_getprop(node, name).c_str(), nullptr, 10);
}

uint64_t xmlnode_getprop_ulong(xmlnode node, const char *name)
{
    return (uint64_t)strtoull(xmlnode_getprop(node, name).c_str(), nullptr, 10);
}

double xmlnode_getprop_double(xmlnode node, const char *name)
{
    return strtod(xmlnode_getprop(node, name).c_str(), nullptr);
}

bool xmlnode_getprop_isnumber(xmlnode node, const char *name)
{
    return xmlnode_getprop(node, name).isnumber();
}

// Tells whether xmlnode_getprop_bool would be reading a real boolean. Its list must contain the
// words accepted there, plus their opposites.
bool xmlnode_getprop_isbool(xmlnode node, const char *name)
{
    ustring v = xmlnode_getprop(node, name);
    for (const char *w : {"true", "false", "1", "0", "yes", "no"})
        if (strcasecmp(v.c_str(), w) == 0) return true;
    return false;
}

// Anything but the three true words is false, including a missing attribute.
bool xmlnode_getprop_bool(xmlnode node, const char *name)
{
    ustring v = xmlnode_getprop(node, name);
    for (const char *w : {"true", "1", "yes"})
        if (strcasecmp(v.c_str(), w) == 0) return true;
    return false;
}

// The tryprop overloads check the whole text before converting and write out only on success, so a
// caller can preset a default and ignore the result.
bool xmlnode_tryprop(xmlnode node, const char *name, int &out)
{
    ustring v = xmlnode_getprop(node, name);
    if (!v.isnumber()) return false;
    out = (int)strtol(v.c_str(), nullptr, 10);
    return true;
}

bool xmlnode_tryprop(xmlnode node, const char *name, unsigned &out)
{
    ustring v = xmlnode_getprop(node, name);
    // The unsigned overloads test with isdigits, where the signed ones use isnumber and the double
    // one isdecimal.
    if (!v.isdigits()) return false;
    out = (unsigned)strtoul(v.c_str(), nullptr, 10);
    return true;
}

bool xmlnode_tryprop(xmlnode node, const char *name, short &out)
{
    // Goes through a local int, so out keeps its old value when the read fails.
    int v = 0;
    if (!xmlnode_tryprop(node, name, v)) return false;
    out = (short)v;
    return true;
}

bool xmlnode_tryprop(xmlnode node, const char *name, unsigned short &out)
{
    unsigned v = 0;
    if (!xmlnode_tryprop(node, name, v)) return false;
    out = (unsigned short)v;
    return true;
}

bool xmlnode_tryprop(xmlnode node, const char *name, int64_t &out)
{
    ustring v = xmlnode_getprop(node, name);
    if (v.isnumber()) {
        out = (int64_t)strtoll(v.c_str(), nullptr, 10);
        return true;
    }
    return false;
}

bool xmlnode_tryprop(xmlnode node, const char *name, uint64_t &out)
{
    ustring v = xmlnode_getprop(node, name);
    if (!v.isdigits()) return false;
    out = (uint64_t)strtoull(v.c_str(), nullptr, 10);
    return true;
}

bool xmlnode_tryprop(xmlnode node, const char *name, double &out)
{
    ustring v = xmlnode_getprop(node, name);
    if (!v.isdecimal()) return false;
    out = strtod(v.c_str(), nullptr);
    return true;
}
