// hardlink_path_table: the paths of every hard-linked inode, the journal's
// changes to them, and their XML document.
#include "quillet/direlem/hardlinktable.h"

#include "quillet/base/debug.h"
#include "quillet/base/xml_message.h"

#include <ctype.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Keeps for each inode a record with an ordered set of paths, a modified flag and the event bits
// gathered so far. add_path, remove_path_entry, update_paths and prune_subtree_paths change the
// set; start_iteration and get_next_modified then walk the flagged records path by path. parse
// fills the table from XML without flagging anything, and image writes it out. The methods share a
// one-entry cache of the last record and a pair of cursors that point into the table, so removing
// a record has to reset them first. No lock is taken here.
ustring u64(uint64_t v)
{
    return ustring::sprintf("%llu", (unsigned long long)v);
}

// Indexed by event code, in step with codeletters below: code 8 is the entry for d in both. The
// bounds tests in event_code_name and event_code_letters rely on there being 12 entries.
const char *const codenames[12] = {"None",
                                   "b:Inserted Directory Begin",
                                   "B:Directory Begin",
                                   "E:Directory End",
                                   "D:Directory or File Delete",
                                   "C:Directory or File Create",
                                   "r:Directory Move (source)",
                                   "R:Directory Move (destination)",
                                   "d:File Move (source), or Hardlink Delete",
                                   "c:File Move (destination), or Hardlink Create",
                                   "M:File Modify",
                                   "O:Orphaned Hardlink"};
const char *const codeletters[12] = {"None", "b", "B", "E", "D", "C", "r", "R", "d", "c", "M", "O"};

// The path as elements, an absolute path's root first.
std::vector<ustring> elements(const upath &p)
{
    // The root counts as an element of its own, so /a gives "/" and "a" while the relative a gives
    // just "a"; without it the two would compare as equal.
    std::vector<ustring> out;
    if (p.isabsolute()) out.push_back(ustring("/"));
    for (int i = 0; i < p.numelems(); i++)
        out.push_back(p.elem(i));
    return out;
}

// Whole elements are compared, so /a/bc is not under /a/b. A path counts as under itself.
bool under(const upath &p, const upath &sub)
{
    std::vector<ustring> a = elements(p), b = elements(sub);
    if (a.size() < b.size()) return false;
    for (size_t i = 0; i < b.size(); i++) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

ustring text(const upath &p)
{
    return p.image('/');
}

} // namespace

bool hardlink_path_order::operator()(const upath &a, const upath &b) const
{
    std::vector<ustring> x = elements(a), y = elements(b);
    size_t n = x.size() < y.size() ? x.size() : y.size();
    for (size_t i = 0; i < n; i++) {
        int c = strcmp(x[i].c_str(), y[i].c_str());
        if (c != 0) return c < 0;
    }
    return x.size() < y.size();
}

ustring event_code_name(uint32_t code)
{
    return code < 12 ? ustring(codenames[code]) : ustring();
}

// A value from 12 up is split into a code in the low four bits and modifier bits 16, 32 and 64,
// written as M, A and X. 40 is 32 + 8 and gives "dA"; 57 is 48 + 9 and gives "cMA". Combinations
// that are not accepted give an empty string.
ustring event_code_letters(uint32_t value)
{
    if (value < 12) return ustring(codeletters[value]);
    uint32_t code = value & 15, bits = value & ~15u;
    if (code >= 12 || (bits & ~0x70u) != 0) return ustring();
    bool named = false;
    // Bit 16 is accepted with three codes, whatever the other two bits are: 26 is 16 + 10 and
    // stays unnamed.
    if ((bits & 16) && (code == 8 || code == 9 || code == 11)) named = true;
    // Without bit 16, more codes are accepted: 42 is 32 + 10 and gives "MA", where the M is the
    // letter of code 10 and not the modifier.
    if ((bits == 32 || bits == 64 || bits == 96) &&
        (code == 2 || code == 7 || code == 8 || code == 9 || code == 10 || code == 11))
        named = true;
    if (!named) return ustring();
    ustring out(codeletters[code]);
    if (bits & 16) out += "M";
    if (bits & 32) out += "A";
    if (bits & 64) out += "X";
    return out;
}

// Names the sums of 16, 32 and 64 that the table builds by or-ing subtypes together: 16 | 64 is
// 80. A value with any other bit set has no name.
ustring event_subtype_name(uint32_t subtype)
{
    switch (subtype) {
    case 0:
        return "None";
    case 16:
        return "M:Data Modified";
    case 32:
        return "A:Attributes Modified";
    case 48:
        return "MA:Data and Attributes Modified";
    case 64:
        return "X:Extended Attributes Modified";
    case 80:
        return "MX:Data and Extended Attributes Modified";
    case 96:
        return "AX:Attributes and Extended Attributes Modified";
    case 112:
        return "MAX:Data, Attributes, and Extended Attributes Modified";
    default:
        return ustring();
    }
}

ustring filetype_name(uint32_t kind)
{
    static const char *const names[8] = {"None",         "Regular File",     "Directory", "Softlink",
                                         "Block Device", "Character Device", "Socket",    "Pipe"};
    return kind < 8 ? ustring(names[kind]) : ustring();
}

// cursor starts at the end, so get_next_modified returns false until start_iteration has found a
// record.
hardlink_path_table::hardlink_path_table()
    : strip_elems(0), cached_inode(0), cached(nullptr), cursor(table.end())
{
}

inode_record *hardlink_path_table::mapfind(uint64_t inode)
{
    auto it = table.find(inode);
    return it == table.end() ? nullptr : &it->second;
}

// Reads the cache without filling it; callers call cache once they hold a record. The null test is
// needed because cached_inode is 0 while nothing is cached, and 0 may also be the inode asked for.
inode_record *hardlink_path_table::cachedfind(uint64_t inode)
{
    if (cached != nullptr && cached_inode == inode) return cached;
    return mapfind(inode);
}

void hardlink_path_table::cache(uint64_t inode, inode_record *r)
{
    cached_inode = inode;
    cached = r;
}

bool hardlink_path_table::ismodified(uint64_t inode) const
{
    auto it = table.find(inode);
    return it != table.end() && it->second.modified;
}

void hardlink_path_table::start_iteration()
{
    cursor = table.begin();
    // pathcursor has a meaning only while cursor stands on a record; at the end there is no path
    // set to point into.
    if (cursor != table.end()) pathcursor = cursor->second.paths.begin();
}

// Gives one path per call, so an inode with three paths is returned three times, each time with
// count 3. The outputs stay untouched when it returns false. Between calls the path under
// pathcursor must stay in its set, since the next call continues from there.
bool hardlink_path_table::get_next_modified(uint64_t &inode, upath &path, uint32_t &subtype, uint64_t &count)
{
    for (;;) {
        if (cursor == table.end()) return false;
        inode_record &r = cursor->second;
        // Covers unflagged records, finished ones and flagged ones whose set is empty; the loop
        // then tests the next record the same way.
        if (!r.modified || pathcursor == r.paths.end()) {
            ++cursor;
            if (cursor != table.end()) pathcursor = cursor->second.paths.begin();
            continue;
        }
        inode = cursor->first;
        path = *pathcursor;
        subtype = r.event_subtype;
        count = r.paths.size();
        ++pathcursor;
        return true;
    }
}

// Creates the record when the inode is new. A path already in the set is not added twice, but the
// subtype and the flag are still applied. With strip, the first strip_elems elements are dropped:
// at 2, /a/b/c keeps just c.
bool hardlink_path_table::add_path(uint64_t inode, const upath &path, uint32_t subtype, bool setmodified,
                                   bool strip)
{
    inode_record *r = cachedfind(inode);
    if (r == nullptr) r = &table[inode];
    cache(inode, r);
    if (strip)
        r->paths.insert(path.slice(strip_elems, path.numelems()));
    else
        r->paths.insert(path);
    // Bits accumulate over events: 16 followed by 32 leaves 48. Clearing the modified flag does
    // not reset them.
    r->event_subtype |= subtype;
    if (setmodified) r->modified = true;
    return true;
}

bool hardlink_path_table::add_paths(uint64_t inode, const std::list<upath> &paths, uint32_t subtype,
                                    bool setmodified, bool strip)
{
    bool ok = true;
    // The call stands before && so that a failure does not keep the remaining paths from being
    // added.
    for (const upath &p : paths)
        ok = add_path(inode, p, subtype, setmodified, strip) && ok;
    return ok;
}

// An unknown inode counts as success. A path that is not in the set still leaves the record
// flagged and its subtype updated. Without keeprecord, a record left with fewer than two paths is
// dropped: removing one of two names leaves one, so the inode is no longer hard-linked and
// get_next_modified will not report it.
bool hardlink_path_table::remove_path_entry(uint64_t inode, const upath &path, uint32_t subtype,
                                            bool keeprecord)
{
    inode_record *r = cachedfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::remove_path_entry: No entry in table for inode '%s'",
                     u64(inode).c_str());
        return true;
    }
    cache(inode, r);
    r->paths.erase(path);
    r->modified = true;
    r->event_subtype |= subtype;
    if (keeprecord) return true;
    if (r->paths.size() < 2) {
        debug::print("hardlink_path_table::remove_path_entry: inode '%s' no longer linked (path count = %s). "
                     " Deleting "
                     "entire entry.",
                     u64(inode).c_str(), u64(r->paths.size()).c_str());
        // r points at freed memory after this call, so the message with the path count has to come
        // before it.
        remove_table_entry(inode);
    }
    return true;
}

void hardlink_path_table::remove_table_entry(uint64_t inode)
{
    auto it = table.find(inode);
    if (it == table.end()) {
        debug::print("hardlink_path_table::remove_table_entry: No entry in table for inode '%s'",
                     u64(inode).c_str());
        return;
    }
    // The cache and the cursor are cleared before the erase, as both would be left pointing at a
    // record that is gone. If the walk stood on this record, it ends here and does not go on to
    // the next one.
    if (cached == &it->second) cache(0, nullptr);
    if (cursor == it) cursor = table.end();
    table.erase(it);
}

// Finds the paths at or under sub as the range from first up to, but not including, last. Returns
// -1 without a record, 0 when nothing matches and 1 for a range that is not empty; first and last
// are not set on -1.
int hardlink_path_table::subtree(const char *who, uint64_t inode, const upath &sub, inode_record *&r,
                                 hardlink_pathset::iterator &first, hardlink_pathset::iterator &last)
{
    r = mapfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::%s: No entry in table for inode '%s'", who, u64(inode).c_str());
        return -1;
    }
    // sub sorts before everything below it, so the search lands on sub itself or on its first
    // descendant. For /a in a set of /a, /a/b and /a.b, the range starts at /a and stops at /a.b.
    first = r->paths.lower_bound(sub);
    if (first == r->paths.end()) {
        debug::print("hardlink_path_table::%s: No paths for inode '%s' match sub-path '%s'", who,
                     u64(inode).c_str(), text(sub).c_str());
        return 0;
    }
    // Paths under sub follow it without a gap in the path order.
    last = first;
    while (last != r->paths.end() && under(*last, sub))
        ++last;
    return first == last ? 0 : 1;
}

// Unlike remove_path_entry, it keeps the record even when no path is left, and it adds no subtype
// bits. No match is a success that leaves the flag alone; an unknown inode is a failure.
bool hardlink_path_table::prune_subtree_paths(uint64_t inode, const upath &sub)
{
    inode_record *r;
    hardlink_pathset::iterator first, last;
    int found = subtree("prune_subtree_paths", inode, sub, r, first, last);
    if (found <= 0) return found == 0;
    r->paths.erase(first, last);
    cache(inode, r);
    r->modified = true;
    return true;
}

// Moves a directory's paths to a new place by swapping their leading elements. With /a/b renamed
// to /x, /a/b/c/f keeps its elements from index 2 on, c/f, and becomes /x/c/f.
bool hardlink_path_table::update_paths(uint64_t inode, const upath &oldsub, const upath &newsub)
{
    inode_record *r;
    hardlink_pathset::iterator first, last;
    int found = subtree("update_paths", inode, oldsub, r, first, last);
    if (found <= 0) return found == 0;
    // New paths are collected first and inserted after the erase. With /a moved to /a/n they sort
    // into the very range being walked, and would be visited again or erased with the old ones.
    std::list<upath> moved;
    for (auto p = first; p != last; ++p) {
        upath tail = p->slice(oldsub.numelems(), p->numelems()).normalize();
        moved.push_back(newsub.join(tail));
    }
    r->paths.erase(first, last);
    cache(inode, r);
    bool ok = true;
    // The paths are already in the table's form, so they must not be stripped again. Two that come
    // out equal merge into one entry.
    for (const upath &p : moved)
        ok = add_path(inode, p, 0, true, false) && ok;
    r->modified = true;
    return ok;
}

// Does not create a record for an unknown inode, unlike add_path. The subtype bits are added even
// when value is false and the flag is being cleared.
bool hardlink_path_table::set_modified(uint64_t inode, uint32_t subtype, bool value)
{
    inode_record *r = cachedfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::set_modified: No entry found for inode '%s'", u64(inode).c_str());
        return false;
    }
    cache(inode, r);
    r->modified = value;
    r->event_subtype |= subtype;
    return true;
}

bool hardlink_path_table::set_modified_all(const std::list<uint64_t> &inodes, uint32_t subtype, bool value)
{
    bool ok = true;
    // As in add_paths, the call comes first so that one unknown inode does not stop the rest.
    for (uint64_t i : inodes)
        ok = set_modified(i, subtype, value) && ok;
    return ok;
}

// Appends to out in path order without emptying it, so a caller can gather several inodes in one
// list.
bool hardlink_path_table::get_paths(uint64_t inode, std::list<upath> &out)
{
    inode_record *r = mapfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::get_paths: No entry in table for inode '%s'", u64(inode).c_str());
        return false;
    }
    cache(inode, r);
    for (const upath &p : r->paths)
        out.push_back(p);
    return true;
}

bool hardlink_path_table::get_subtype(uint64_t inode, uint32_t &subtype)
{
    inode_record *r = mapfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::get_subtype: No entry in table for inode '%s'",
                     u64(inode).c_str());
        return false;
    }
    cache(inode, r);
    subtype = r->event_subtype;
    return true;
}

// 0 stands for an unknown inode as well as for a record whose paths have all been removed.
uint64_t hardlink_path_table::path_list_size(uint64_t inode)
{
    inode_record *r = mapfind(inode);
    if (r == nullptr) {
        debug::print("hardlink_path_table::path_list_size: No entry found for inode '%s'",
                     u64(inode).c_str());
        return 0;
    }
    cache(inode, r);
    return r->paths.size();
}

namespace
{

bool named(const xmlNode *node, const char *name)
{
    return strcasecmp((const char *)node->name, name) == 0;
}

// The attribute's text, decoded; empty when absent.
ustring attr(xmlNode *node, const char *name)
{
    for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        if (strcasecmp((const char *)a->name, name) != 0) continue;
        // libxml2 allocates this copy, which is why it goes into out before xmlFree. An attribute
        // without a value gives a null pointer, read as empty text.
        xmlChar *v = xmlNodeListGetString(node->doc, a->children, 1);
        ustring out(v != nullptr ? (const char *)v : "");
        xmlFree(v);
        return out;
    }
    return ustring();
}

// The document with every '&' that starts no entity reference written as
// "&amp;": such an ampersand in a path stands for itself.
std::string bareamps(const std::string &in)
{
    // In a&b the scan stops after b without finding ';', so the '&' becomes "&amp;"; in &lt; it
    // finds one and the text stays. Just the ampersand is written here, and the outer loop copies
    // what follows it.
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '&') {
            out.push_back(in[i]);
            continue;
        }
        size_t j = i + 1;
        if (j < in.size() && in[j] == '#') {
            j++;
            bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
            if (hex) j++;
            while (j < in.size() && (hex ? isxdigit((unsigned char)in[j]) : isdigit((unsigned char)in[j])))
                j++;
        } else {
            while (j < in.size() &&
                   (isalnum((unsigned char)in[j]) || in[j] == '_' || in[j] == '-' || in[j] == '.'))
                j++;
        }
        bool reference = j > i + 1 && j < in.size() && in[j] == ';';
        out += reference ? "&" : "&amp;";
    }
    return out;
}

} // namespace

// Adds to what the table already holds instead of replacing it. An inode element without hl
// children leaves no record, because add_path is what creates them.
bool hardlink_path_table::parse(const fileref &document)
{
    std::string content((size_t)document.size(), '\0');
    if (!content.empty()) document->getslice(0, document.size(), &content[0]);
    content = bareamps(content);
    // No network and no entities from outside the document.
    xmlDoc *doc =
        xmlReadMemory(content.data(), (int)content.size(), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Recovery mode may still yield a tree for damaged input, but an empty document yields none,
    // so both the document and its root are tested.
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !named(root, "hardlink_path_table")) {
        debug::print(
            "hardlink_path_table::parse: Input XML does not contain the 'hardlink_path_table' keyword");
        if (doc != nullptr) xmlFreeDoc(doc);
        return false;
    }
    // A missing version attribute reads as 0, since atoi is given an empty string.
    int version = atoi(attr(root, "version").c_str());
    if (version != currentversion()) {
        debug::print("hardlink_path_table::parse: Unsupported hardlink_path_table version format: %d",
                     version);
        xmlFreeDoc(doc);
        return false;
    }
    for (xmlNode *child = root->children; child != nullptr; child = child->next) {
        // image writes indented XML, so the blanks between elements come back as text nodes that
        // have to be passed over.
        if (child->type != XML_ELEMENT_NODE) continue;
        if (!named(child, "inode")) {
            debug::print("hardlink_path_table::parse: Unsupported entry '%s' found in hardlink_path_table",
                         (const char *)child->name);
            continue;
        }
        uint64_t inode = strtoull(attr(child, "inode_num").c_str(), nullptr, 10);
        for (xmlNode *hl = child->children; hl != nullptr; hl = hl->next) {
            if (hl->type != XML_ELEMENT_NODE) continue;
            if (!named(hl, "hl")) {
                debug::print("hardlink_path_table::parse: Unsupported entry '%s' found in inode_record",
                             (const char *)hl->name);
                continue;
            }
            // Subtype 0 and no flag: loaded paths are the starting state, not changes for
            // get_next_modified to report.
            add_path(inode, upath(attr(hl, "path")), 0, false, false);
        }
    }
    xmlFreeDoc(doc);
    return true;
}

// Appends the document to out. version is written as given, while parse accepts just the value of
// currentversion(). With linkedonly, inodes with fewer than two paths get no element.
void hardlink_path_table::image(fileref &out, int version, bool linkedonly) const
{
    xmlDoc *doc = xmlNewDoc((const xmlChar *)"1.0");
    xmlNode *root = xmlNewNode(nullptr, (const xmlChar *)"hardlink_path_table");
    xmlDocSetRootElement(doc, root);
    xmlNewProp(root, (const xmlChar *)"inode_count", (const xmlChar *)u64(table.size()).c_str());
    xmlNewProp(root, (const xmlChar *)"version", (const xmlChar *)ustring::sprintf("%d", version).c_str());
    for (const auto &kv : table) {
        if (linkedonly && kv.second.paths.size() < 2) continue;
        xmlNode *node = xmlNewChild(root, nullptr, (const xmlChar *)"inode", nullptr);
        xmlNewProp(node, (const xmlChar *)"inode_num", (const xmlChar *)u64(kv.first).c_str());
        for (const upath &p : kv.second.paths) {
            xmlNode *hl = xmlNewChild(node, nullptr, (const xmlChar *)"hl", nullptr);
            // The path is handed over unescaped, as libxml2 escapes attribute values when it
            // writes them: a&b is written as a&amp;b, which bareamps leaves unchanged on reading.
            xmlNewProp(hl, (const xmlChar *)"path", (const xmlChar *)text(p).c_str());
        }
    }
    xmlChar *buf = nullptr;
    int len = 0;
    // libxml2 allocates buf, and it stays null if the dump fails; out then receives nothing.
    xmlDocDumpFormatMemory(doc, &buf, &len, 1);
    if (buf != nullptr) out.append(buf, (uint32_t)len);
    xmlFree(buf);
    xmlFreeDoc(doc);
}

// Works directly on the table, so printing it disturbs neither the cache nor a walk in progress.
void hardlink_path_table::dump() const
{
    debug::print(">>>>> DUMPING CONTENTS OF HARDLINK PATH TABLE (%s Entries) <<<<<",
                 u64(table.size()).c_str());
    for (const auto &kv : table) {
        debug::print("  inode number '%s', event subtype '%s' (%s Paths):", u64(kv.first).c_str(),
                     event_subtype_name(kv.second.event_subtype).c_str(),
                     u64(kv.second.paths.size()).c_str());
        for (const upath &p : kv.second.paths)
            debug::print("    '%s'", text(p).c_str());
    }
}
