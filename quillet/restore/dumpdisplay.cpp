// The dump directory display: entries of a dump-format directory looked up
// by inode path and printed as listing lines or XML elements.
#include "quillet/restore/dumpdisplay.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/direlem_iter.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/utar_commands.h"

#include <algorithm>
#include <string.h>

using namespace dumpformat;

namespace
{

// Bit 0 of debug slot 11 switches the lookup traces on.
bool tracing()
{
    return (debugslot(11) & 1) != 0;
}

// A name made of one or two dots, or one that ends in a stream suffix.
bool skipped(const ustring &name)
{
    uint32_t n = name.length();
    if (n == 0) return true;
    if (name == ".." || name == ".") return true;
    // The marker has 11 characters and must lie within the last 18, so at most 7 may follow it.
    // "report.txt_ntstreams_1" has 22 characters, is searched from offset 4 and is skipped; a name
    // of 18 characters or fewer is not searched.
    if (n > 18) {
        const char *s = name.c_str();
        const char *hit = strstr(s + (n - 18), "_ntstreams_");
        if (hit != nullptr) return true;
    }
    return false;
}

} // namespace

display::display(bool xmlmode, bool verbose, bool webformat, uint32_t threshold, utar_commands *commands,
                 const DIRELEM &backuproot, const xml_messagep &parent, const fileref &typemap, bool fast)
    : xmlmode(xmlmode), verbose(verbose), webformat(webformat), threshold(threshold), commands(commands),
      backuproot(backuproot), parent(parent), typemap(typemap), fast(fast)
{
}

// While the threshold is not passed the entries are still waiting, so in XML mode parent is filled
// only by this or an explicit flush.
display::~display()
{
    flush();
}

bool display::lookup(const upath &path, DIRELEM &found, ustring &error)
{
    return lookup(commands, backuproot, path, found, error);
}

// Finds path below backuproot, starting from a location the command object has cached if there is
// one. found is written on success alone.
bool display::lookup(utar_commands *commands, const DIRELEM &backuproot, const upath &path, DIRELEM &found,
                     ustring &error)
{
    if (commands == nullptr) {
        error = "no backup to look in";
        return false;
    }
    ::location loc;
    DIRELEMp start;
    // A directory's children are found through its metadata location.
    ::location root = backuproot.location();
    if (std::shared_ptr<baselocation> meta = backuproot.getmetadataid())
        static_cast<baselocation &>(root) = *meta;
    bool cached = commands->get_starting_location(path, loc, start, root.metadataid.tohash());
    upath rest = path;
    // A cached start already stands at the directory that holds the last element, so just that
    // element is left to find: of "a/b/c" remains "c".
    if (cached && path.numelems() > 0) rest = upath(path.elem(path.numelems() - 1));
    // Carries the start element into get_direlem and the result out of it.
    DIRELEM e(backuproot);
    if (cached && !start.isnull()) e = *start;
    // Not cached: the walk starts at the backup's root element itself, which
    // also serves backups whose catalogue is read from their containers.
    if (!cached) loc = root;
    if (!commands->get_direlem(loc, rest, e, error, upath(), false)) return false;
    found = e;
    return true;
}

bool display::load_typemap(utar_commands *commands, const DIRELEM &backuproot, fileref &map)
{
    // Cleared first, so each return of false leaves the caller with an empty map. The display then
    // works without one and takes every inode for a file at first.
    map = fileref();
    const char *name = ".system_info/inode.type.map";
    DIRELEM found;
    ustring error;
    if (!lookup(commands, backuproot, upath(ustring(name)), found, error)) {
        uapp::outputprint(2, "<8513>Path \"%s\" not found in backup (%s), browsing may be slower", name,
                          error.c_str());
        return false;
    }
    uapp::outputprint(3, "<8514>Reading typemap file \"%s\".", name);
    hfs_info *hfs = commands->account().hfs;
    fileref data;
    if (found.isdir() || hfs == nullptr || hfs->data == nullptr || !hfs->data->read(found, data)) {
        debug::print("%s cannot read %s", KP_FUNC, name);
        return false;
    }
    data.ensure_inmemory();
    map = data;
    uapp::outputprint(3, "<8516>Typemap file \"%s\" read successfully.", name);
    return true;
}

// isdir goes in as the guess and comes out as the kind last tried, which on success is the kind
// that was found.
bool display::fetch(uint32_t inode, const ustring &name, bool &isdir, DIRELEM &found)
{
    upath path = inode_to_objectpath(inode, isdir ? KIND_DIRECTORY : KIND_FILE, false);
    if (tracing())
        debug::print("display::process_entry  ino_num:%x(%d) name:%s (%s)", inode, (int)inode, name.c_str(),
                     path.image('/').c_str());
    ustring error;
    if (lookup(path, found, error)) return true;
    // The map may not know the inode: then the guess may be wrong.
    if (typemap.image().size64() == 0 || typemap.kind(inode) == KIND_NONE) {
        // The object path depends on the kind, so the other kind means another path to look up. A
        // kind the map does know is not tried the other way.
        isdir = !isdir;
        path = inode_to_objectpath(inode, isdir ? KIND_DIRECTORY : KIND_FILE, false);
        if (tracing())
            debug::print("display::process_entry  ino_num:%x(%d) name:%s (%s)", inode, (int)inode,
                         name.c_str(), path.image('/').c_str());
        // The message below then tells of the second attempt and not of the first.
        error = ustring();
        if (lookup(path, found, error)) return true;
    }
    uapp::outputprint(1, "<5186>\"%s\" not found in backup. (%s)", path.image('/').c_str(), error.c_str());
    return false;
}

void display::add(const DIRELEMp &e)
{
    entries.push_back(e);
    // flush does not reset this count. With a threshold of 100, the first 100 entries wait, the
    // 101st prints all 101 unsorted, and from then on each entry is printed as it comes, so memory
    // stays bounded.
    count++;
    if (count > threshold) flush();
}

void display::ordinary(uint32_t inode, const ustring &name, bool guess, bool &keepgoing)
{
    DIRELEMp e(new DIRELEM());
    bool isdir = guess;
    // Entries beyond the threshold skip the lookup and carry just the name, the guessed kind and
    // the inode.
    if (count < threshold) {
        DIRELEM found;
        if (!fetch(inode, name, isdir, found)) {
            // A missing element ends the listing here; missing() reports it to the caller.
            lost = true;
            keepgoing = false;
            return;
        }
        *e = found;
    }
    // The element found is named after its place in the inode tree, so the directory entry's own
    // name replaces that.
    e->setname(name);
    e->set_isdir(isdir);
    e->set_inode_low(inode);
    add(e);
}

bool display::process_entry(uint32_t inode, const ustring &name, bool &keepgoing)
{
    keepgoing = true;
    if (skipped(name)) return true;
    if (inode == 0) {
        if (name == "/") {
            debug::print("%s found lara section I think", KP_FUNC);
            keepgoing = false;
        }
        return true;
    }
    // Without a map, or for an inode the map does not call a directory, the guess is a file; fetch
    // may correct it.
    bool guess = typemap.image().size64() != 0 && typemap.kind(inode) == KIND_DIRECTORY;
    if (fast) {
        // Two entries with one inode share this slot, and the later name replaces the earlier.
        byinode[inode] = wanted{name, guess};
        if (inode > maxinode) maxinode = inode;
        return true;
    }
    ordinary(inode, name, guess, keepgoing);
    return true;
}

void display::flush()
{
    // Once the threshold is passed the entries leave in arrival order, since the earlier ones are
    // already printed. The stable sort keeps names that differ only in case in that order too.
    if (count <= threshold)
        std::stable_sort(entries.begin(), entries.end(), [](const DIRELEMp &a, const DIRELEMp &b) {
            return a->getname().lessnocase(b->getname());
        });
    for (const DIRELEMp &e : entries) {
        if (xmlmode) {
            if (parent.isnull()) continue;
            xml_messagep x = e->listing_xml(ustring(), true, nullptr, nullptr, nullptr);
            if (!x.isnull()) parent->children.push_back(x);
            continue;
        }
        ustring text;
        if (!verbose && !webformat) {
            text = e->getname();
        } else {
            DIRELEM::listingcolumns cols;
            cols.path = e->getname();
            cols.recordform = webformat != 0;
            text = e->listing_line(cols);
        }
        if (!webformat)
            text =
                ustring::concat(ustring::sprintf("%10llu ", (unsigned long long)e->effective_inode()), text);
        uapp::outputprint(4, "%s", text.c_str());
    }
    entries.clear();
}

// Inode 8 is bit 7 of byte 0 and inode 9 is bit 0 of byte 1. Inode 0 is turned away first, because
// subtracting 1 would wrap.
bool display::selected_bit(uint32_t inode) const
{
    if (inode == 0) return false;
    uint64_t byte = (uint64_t)(inode - 1) / 8;
    if (byte >= selected.size64()) return false;
    return (selected.dataptr((uint32_t)byte)[0] >> ((inode - 1) % 8)) & 1;
}

bool display::fast_browse()
{
    // An inode number from the backup's bytes sizes the map: bound it.
    if (maxinode > fast_browse_maxinode) {
        debug::print("%s inode %u beyond %u, no bitmap", KP_FUNC, maxinode, fast_browse_maxinode);
        return false;
    }
    // At least one byte, also for a maxinode of 0; for 16 it gives 3 bytes, of which the bits need
    // 2.
    uint32_t bytes = maxinode / 8 + 1;
    selected = fileref();
    selected.create_filemem(bytes);
    memset(selected.data(), 0, bytes);
    for (const auto &w : byinode) {
        // process_entry keeps inode 0 out of the map, so this does not wrap.
        uint32_t i = w.first - 1;
        selected.dataptr(i / 8)[0] |= (unsigned char)(1u << (i % 8));
    }
    if (commands == nullptr) return false;
    DIRELEM roots[2];
    const char *names[2] = {"directory", "file"};
    // Both roots are found before either is walked. A return of false thus comes before an entry
    // is added, and byinode is still whole for browse_ordinary.
    for (int k = 0; k < 2; k++) {
        ustring error;
        if (!lookup(upath(ustring(names[k])), roots[k], error)) {
            if (tracing()) debug::print("Cannot find path '/%s'", names[k]);
            return false;
        }
    }
    get_selected_direlems(roots[0]);
    get_selected_direlems(roots[1]);
    byinode.clear();
    return true;
}

// Walks the inode tree below element and adds the files whose inodes are wanted. Subtrees whose
// inode range holds no wanted inode are left unread.
void display::get_selected_direlems(const DIRELEM &element)
{
    int kind = 0;
    const upath &path = element.getpath();
    uint64_t bits = selected.size64() * 8;
    uint32_t start = objectpath_to_inode(path, kind);
    if (start < 1) start = 1;
    upath last = path / upath(ustring("ffffffff"));
    uint64_t end = (uint64_t)objectpath_to_inode(last, kind) + 1;
    // end is exclusive. Where the path gives no usable upper bound the bitmap's size serves: 3
    // bytes hold inodes 1 to 24, so end is 25.
    if (end <= 1 || end > bits) end = bits + 1;
    // The wanted inodes are the map's keys: the first one at or after start.
    auto first = byinode.lower_bound(start);
    if (first == byinode.end() || (uint64_t)first->first >= end) {
        if (tracing())
            debug::print("%s, no item in this parent direlem, fullpath: %s", KP_FUNC,
                         path.image('/').c_str());
        return;
    }
    hfs_info *hfs = commands != nullptr ? commands->account().hfs : nullptr;
    try {
        for (direlem_iter it(element, hfs, true); !it.atend(); it.next()) {
            if (!it.current()) continue;
            DIRELEM child(*it.current());
            // The inode is computed from the full path, and the recursion needs it as well, so it
            // is set before either.
            child.setpath(path / upath(child.getname()));
            if (child.isdir()) {
                get_selected_direlems(child);
                continue;
            }
            int k = 0;
            uint32_t inode = objectpath_to_inode(child.getpath(), k);
            if (!selected_bit(inode)) continue;
            auto w = byinode.find(inode);
            if (w == byinode.end()) continue;
            DIRELEMp e(new DIRELEM(child));
            e->setname(w->second.name);
            e->set_isdir(w->second.isdir);
            e->set_inode_low(inode);
            add(e);
        }
    } catch (const std::exception &x) {
        // A read error ends this directory alone; the calling level goes on with its next child.
        debug::print("%s %s: %s", KP_FUNC, path.image('/').c_str(), x.what());
    }
}

void display::browse_ordinary()
{
    std::map<uint32_t, wanted> pending;
    // Emptied before the loop, so the entries are not handled twice. They are taken in inode
    // order, and a missing one ends the run.
    pending.swap(byinode);
    for (const auto &w : pending) {
        bool keepgoing = true;
        ordinary(w.first, w.second.name, w.second.isdir, keepgoing);
        if (!keepgoing) break;
    }
}
