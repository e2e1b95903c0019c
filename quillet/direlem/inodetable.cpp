// inode_table: the per-inode record of what a backup stored, its image and
// the reading of a base backup's image.
#include "quillet/direlem/inodetable.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xslots.h"
#include "quillet/io/filedisk.h"
#include "quillet/options/uapp.h"

#include <string.h>
#include <string>

using location_types::MetadataId;

namespace
{

ustring u64(uint64_t v)
{
    return ustring::sprintf("%llu", (unsigned long long)v);
}

ustring s64(int64_t v)
{
    return ustring::sprintf("%lld", (long long)v);
}

uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

void put64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out.push_back((char)(v >> (8 * i)));
}

// Bytes of an entry before its children, by version, in the form that
// reads it (tree: whether the tree part is present).
uint64_t fixedbytes(uint64_t version, bool treepart, bool auxpart)
{
    uint64_t n = 8 + 20 + 8;
    if (version >= 3) n += 1;
    if (version >= 4) n += 1;
    if (treepart) n += 16;
    if (auxpart) n += 32;
    return n;
}

} // namespace

inode_table::inode_table()
    : use_inode_tree(false), base_dir_offset(0), TEST_TREE_FORMAT(false), all_knowngood(false)
{
}

uint32_t inode_table::currentversion() const
{
    if (TEST_TREE_FORMAT) return use_inode_tree ? version_tree_test : version_flat_test;
    uint32_t v = use_inode_tree ? version_tree : version_flat;
    debug::print("%s: currentversion=%d, use_inode_tree=%d, TEST_TREE_FORMAT=%d", KP_FUNC, (int)v,
                 use_inode_tree ? 1 : 0, 0);
    return v;
}

ustring inode_table::entrytext(const inode_table_entry &e) const
{
    ustring text =
        ustring::sprintf("%llu -> %s:size %lld:cou %d:dir %d:kg %d:td %d", (unsigned long long)e.inode,
                         e.metadataid.hexdigest().c_str(), (long long)e.size, e.created_or_updated ? 1 : 0,
                         e.isdir ? 1 : 0, e.knowngood ? 1 : 0, e.todelete ? 1 : 0);
    if (use_inode_tree) {
        const inode_tree_entry &t = static_cast<const inode_tree_entry &>(e);
        text += ustring::sprintf(":doff %llu:chld %llu", (unsigned long long)t.dir_offset,
                                 (unsigned long long)t.child_dir_list.size());
    }
    return text;
}

const inode_table_entry *inode_table::find(uint64_t inode) const
{
    if (use_inode_tree) return findtree(inode);
    auto it = table.find(inode);
    return it == table.end() ? nullptr : &it->second;
}

const inode_tree_entry *inode_table::findtree(uint64_t inode) const
{
    auto it = tree.find(inode);
    return it == tree.end() ? nullptr : &it->second;
}

std::vector<uint64_t> inode_table::inodes() const
{
    std::vector<uint64_t> out;
    out.reserve(size());
    if (use_inode_tree) {
        for (const auto &kv : tree)
            out.push_back(kv.first);
    } else {
        for (const auto &kv : table)
            out.push_back(kv.first);
    }
    return out;
}

inode_table_entry *inode_table::findentry(uint64_t inode)
{
    return const_cast<inode_table_entry *>(find(inode));
}

bool inode_table::parse_file(const ustring &path)
{
    if (path.empty()) return false;
    fileref f;
    try {
        create_filedisk(f, path, false, true);
    } catch (...) { // the failure is carried: false
        return false;
    }
    if (f.get() == nullptr || f->iserror(0) || f.size() == 0) return false;
    return parse(f);
}

bool inode_table::parse(const fileref &image)
{
    if (image.get() == nullptr) {
        uapp::outputprint(2, "<9986>inode_table::parse cannot parse null fileref");
        return false;
    }
    uint64_t total = image.size();
    if (total < header_bytes) {
        uapp::outputprint(2,
                          "<9987>inode_table::parse cannot parse short fileref, %s bytes < "
                          "sizeof(inode_table_image_headerheader):%zd",
                          u64(total).c_str(), (size_t)header_bytes);
        return false;
    }
    unsigned char head[header_bytes];
    image->getslice(0, header_bytes, head);
    inode_table_image_header h{get64(head), get64(head + 8), get64(head + 16), get64(head + 24)};
    debug::print("%s found inode_table header(magic:%s version:%s devno:%s count:%s)", KP_FUNC,
                 u64(h.magic).c_str(), u64(h.version).c_str(), u64(h.devno).c_str(), u64(h.count).c_str());
    if (h.magic != image_magic) {
        uapp::outputprint(2, "<9988>inode_table::parse found unknown magic number:%s, should be:%s",
                          u64(h.magic).c_str(), u64(image_magic).c_str());
        return false;
    }
    uint32_t current = currentversion();
    if (h.version < 2 || h.version > current) {
        uapp::outputprint(
            2,
            "<9989>inode_table::parse found unknown table version %s, currentversion %d.  Perform level "
            "zero backup or contact support to upgrade to appropriate version.",
            u64(h.version).c_str(), (int)current);
        return false;
    }
    if (h.version < current)
        uapp::outputprint(3, "<9990>Parsing earlier inode_table version:%s, current version:%d",
                          u64(h.version).c_str(), (int)current);

    all_knowngood = true;
    uint64_t offset = header_bytes;
    if (!readentries(image, h.version, h.count, offset)) return false;
    while (offset < total) {
        uint64_t left = total - offset;
        if (!(debugslot(20) & 32) || h.version > 1003) {
            uapp::outputprint(
                1,
                "<9994>Loading inode_table, read header.count:%s entries, %s bytes left in table buffer, "
                "use --x20=32 to attempt to load them as well.",
                u64(h.count).c_str(), u64(left).c_str());
            return true;
        }
        uapp::outputprint(
            2,
            "<9991>Loading inode_table, read header.count:%s entries, %s bytes left in table buffer; "
            "attempting to load them since --x20=32 is set.",
            u64(h.count).c_str(), u64(left).c_str());
        uint64_t recsize = h.version == 2 ? 36 : h.version == 3 ? 37 : h.version == 4 ? 38 : 0;
        if (recsize == 0) {
            uapp::outputprint(1, "<9992>No recordsize set for inode_table version %s",
                              u64(h.version).c_str());
            return false;
        }
        // A remainder shorter than a record asks for nothing more: done.
        uint64_t more = left / recsize;
        if (more == 0) return true;
        uapp::outputprint(3, "<9993>Loading the remaining %s entries...", u64(more).c_str());
        if (!readentries(image, h.version, more, offset)) return false;
    }
    return true;
}

bool inode_table::readentries(const fileref &image, uint64_t version, uint64_t count, uint64_t &offset)
{
    const uint64_t total = image.size();
    const bool treepart = use_inode_tree && version > 1003 && (!TEST_TREE_FORMAT || version > 3003);
    const bool auxpart =
        TEST_TREE_FORMAT && ((use_inode_tree && version > 3003) || (!use_inode_tree && version > 2003));
    // In the tree form the auxiliary words follow the children.
    const uint64_t fixed = fixedbytes(version, treepart, auxpart && !treepart);
    std::vector<unsigned char> buf((size_t)fixed);
    for (uint64_t i = 0; i < count; i++) {
        // Every count from the image is held against the bytes left before it is trusted.
        if (total - offset < fixed) {
            uapp::outputprint(2, "inode_table::parse image ends inside entry %s of %s (%s bytes left)",
                              u64(i).c_str(), u64(count).c_str(), u64(total - offset).c_str());
            return false;
        }
        image->getslice((uint32_t)offset, (uint32_t)fixed, buf.data());
        const unsigned char *p = buf.data();
        inode_tree_entry e;
        e.inode = get64(p);
        e.metadataid = MetadataId(hashcode(p + 8));
        e.size = (int64_t)get64(p + 28);
        p += 36;
        if (version == 2) {
            e.isdir = true;
            all_knowngood = false;
        } else if (version == 3) {
            e.isdir = *p++ != 0;
            all_knowngood = false;
        } else {
            e.isdir = *p++ != 0;
            e.knowngood = *p++ != 0;
            if (!e.knowngood) all_knowngood = false;
        }
        offset += fixed;
        uint64_t children = 0;
        if (treepart) {
            e.dir_offset = get64(p);
            children = get64(p + 8);
            p += 16;
        }
        if (auxpart && !treepart) {
            for (int k = 0; k < 4; k++)
                e.aux[k] = get64(p + 8 * k);
        }
        if (treepart) {
            uint64_t need = auxpart ? 32 : 0;
            if (children > (total - offset) / 8 || total - offset - children * 8 < need) {
                uapp::outputprint(2, "inode_table::parse image ends inside the %s children of inode %s",
                                  u64(children).c_str(), u64(e.inode).c_str());
                return false;
            }
            std::vector<unsigned char> kids((size_t)(children * 8 + need));
            if (!kids.empty()) image->getslice((uint32_t)offset, (uint32_t)kids.size(), kids.data());
            for (uint64_t c = 0; c < children; c++)
                e.child_dir_list.insert(get64(&kids[(size_t)(c * 8)]));
            if (auxpart) {
                for (int k = 0; k < 4; k++)
                    e.aux[k] = get64(&kids[(size_t)(children * 8 + 8 * k)]);
            }
            offset += children * 8 + need;
        }
        // An inode already present keeps its entry.
        if (use_inode_tree)
            tree.emplace(e.inode, std::move(e));
        else
            table.emplace(e.inode, static_cast<const inode_table_entry &>(e));
    }
    return true;
}

bool inode_table::keeps(const inode_table_entry &e, bool all, const char *who) const
{
    if (e.created_or_updated) return true;
    if (e.todelete && (debugslot(20) & 16)) {
        if (who != nullptr) debug::print(who, u64(e.inode).c_str(), entrytext(e).c_str());
        return false;
    }
    return all;
}

uint64_t inode_table::entry_count(bool all) const
{
    const char *who = "inode_table::entry_count not counting %s -> %s since todelete is set";
    uint64_t n = 0;
    if (use_inode_tree) {
        for (const auto &kv : tree)
            n += keeps(kv.second, all, who);
    } else {
        for (const auto &kv : table)
            n += keeps(kv.second, all, who);
    }
    return n;
}

bool inode_table::image(fileref &out, uint32_t version, bool all) const
{
    std::string buf;
    uint64_t count = entry_count(all);
    put64(buf, image_magic);
    put64(buf, version);
    put64(buf, 0);
    put64(buf, count);
    const char *who = "inode_table::image dropping %s -> %s from table since todelete is set";
    int wrote = 0, dropped = 0;
    auto one = [&](const inode_table_entry &e, const inode_tree_entry *t) {
        if (!keeps(e, all, who)) {
            if (!e.created_or_updated && e.todelete && (debugslot(20) & 16)) dropped++;
            return;
        }
        put64(buf, e.inode);
        hashcode h = e.metadataid.size() == hashcode::length ? e.metadataid.tohash() : hashcode::nullhash();
        buf.append((const char *)h.bytes, hashcode::length);
        put64(buf, (uint64_t)e.size);
        if (version > 2) {
            buf.push_back(e.isdir ? 1 : 0);
            if (version != 3) {
                buf.push_back(e.knowngood ? 1 : 0);
                if (t != nullptr && version != 4) {
                    put64(buf, t->dir_offset);
                    put64(buf, t->child_dir_list.size());
                    for (uint64_t c : t->child_dir_list)
                        put64(buf, c);
                    if (version > 3003) {
                        for (uint64_t a : e.aux)
                            put64(buf, a);
                    }
                } else if (t == nullptr && version > 2003) {
                    for (uint64_t a : e.aux)
                        put64(buf, a);
                }
            }
        }
        wrote++;
    };
    if (use_inode_tree) {
        for (const auto &kv : tree)
            one(kv.second, &kv.second);
    } else {
        for (const auto &kv : table)
            one(kv.second, nullptr);
    }
    out.append(buf.data(), (uint32_t)buf.size());
    if ((uint64_t)wrote != count)
        uapp::outputprint(
            2, "<9995>inode_table::image wrote header with count=%zd but actually wrote %d entries",
            (size_t)count, wrote);
    debug::print("%s delcount:%d wrotecount:%d", KP_FUNC, dropped, wrote);
    return true;
}

inode_tree_entry inode_table::makeentry(uint64_t inode, const MetadataId &id, int64_t size,
                                        bool created_or_updated, bool isdir, bool knowngood,
                                        uint64_t dir_offset, const std::set<uint64_t> *children,
                                        const inode_synth_list *cur, const inode_synth_list *prev) const
{
    inode_tree_entry e;
    e.inode = inode;
    e.metadataid = id;
    e.size = size;
    e.created_or_updated = created_or_updated;
    e.isdir = isdir;
    e.knowngood = knowngood;
    if (use_inode_tree) {
        e.dir_offset = dir_offset;
        if (children != nullptr) e.child_dir_list = *children;
        if (cur != nullptr) e.synth_list_cur = *cur;
        if (prev != nullptr) e.synth_list_prev = *prev;
    }
    return e;
}

void inode_table::store(inode_table_entry *old, inode_tree_entry &&e)
{
    if (old != nullptr) {
        e.todelete = old->todelete;
        if (use_inode_tree)
            *static_cast<inode_tree_entry *>(old) = std::move(e);
        else
            *old = static_cast<const inode_table_entry &>(e);
    } else if (use_inode_tree) {
        tree.emplace(e.inode, std::move(e));
    } else {
        table.emplace(e.inode, static_cast<const inode_table_entry &>(e));
    }
}

bool inode_table::add(uint64_t inode, const MetadataId &id, int64_t size, bool created_or_updated, bool isdir,
                      uint64_t dir_offset, const std::set<uint64_t> *children, const inode_synth_list *cur,
                      const inode_synth_list *prev, uint64_t aux0, uint64_t aux1, uint64_t aux2,
                      uint64_t aux3)
{
    inode_tree_entry e =
        makeentry(inode, id, size, created_or_updated, isdir, true, dir_offset, children, cur, prev);
    if (TEST_TREE_FORMAT) {
        e.aux[0] = aux0;
        e.aux[1] = aux1;
        e.aux[2] = aux2;
        e.aux[3] = aux3;
    }
    inode_table_entry *old = findentry(inode);
    if (old == nullptr) {
        store(nullptr, std::move(e));
        return true;
    }
    if (!old->created_or_updated || (debugslot(18) & 4)) {
        store(old, std::move(e));
        return false;
    }
    old->created_or_updated = created_or_updated;
    if (old->metadataid != id && !(debugslot(18) & 2)) {
        debug::print(use_inode_tree
                         ? "Attempted to stomp on inode_tree_entry(%s, %s, %s) with metadataid %s"
                         : "Attempted to stomp on inode_table entry(%s, %s, %s) with metadataid %s",
                     u64(old->inode).c_str(), old->metadataid.hexdigest().c_str(), s64(old->size).c_str(),
                     id.hexdigest().c_str());
    }
    return false;
}

bool inode_table::add_or_fill(uint64_t inode, const MetadataId &id, int64_t size, bool created_or_updated,
                              bool isdir, uint64_t dir_offset, const std::set<uint64_t> *children,
                              const inode_synth_list *cur, const inode_synth_list *prev)
{
    inode_table_entry *old = findentry(inode);
    if (old == nullptr || old->metadataid.isempty()) {
        store(old, makeentry(inode, id, size, created_or_updated, isdir, use_inode_tree, dir_offset, children,
                             cur, prev));
        if (old == nullptr) return true;
    }
    old->created_or_updated = created_or_updated;
    return false;
}

bool inode_table::lookup(uint64_t inode, MetadataId &id, int64_t &size, bool &isdir, uint64_t &offset) const
{
    const inode_table_entry *e = find(inode);
    if (e == nullptr) return false;
    id = e->metadataid;
    size = e->size;
    isdir = e->isdir;
    offset = use_inode_tree ? base_dir_offset + static_cast<const inode_tree_entry *>(e)->dir_offset : 0;
    return true;
}

bool inode_table::lookup_aux(uint64_t inode, MetadataId &id, int64_t &size, bool &isdir, uint64_t &offset,
                             uint64_t aux[4]) const
{
    if (!lookup(inode, id, size, isdir, offset)) return false;
    const inode_table_entry *e = find(inode);
    for (int k = 0; k < 4; k++)
        aux[k] = e->aux[k];
    return true;
}

bool inode_table::synth_lists(uint64_t inode, inode_synth_list &cur, inode_synth_list &prev) const
{
    const inode_tree_entry *e = findtree(inode);
    if (e == nullptr) return false;
    cur = e->synth_list_cur;
    prev = e->synth_list_prev;
    return true;
}

uint64_t inode_table::for_each(const visitor &fn) const
{
    uint64_t n = 0;
    for (const auto &kv : table) {
        const inode_table_entry &e = kv.second;
        if (fn(e.inode, e.metadataid, e.size, e.created_or_updated, e.isdir, e.knowngood)) n++;
    }
    return n;
}

bool inode_table::update_metadataid(uint64_t inode, const MetadataId &id)
{
    debug::print("%s: Changing MetadataId for inode number %s to %s", KP_FUNC, u64(inode).c_str(),
                 id.hexdigest().c_str());
    inode_table_entry *e = findentry(inode);
    if (e == nullptr) {
        debug::print("%s: inode  %s not found in table", KP_FUNC, u64(inode).c_str());
        return false;
    }
    e->metadataid = id;
    return true;
}

bool inode_table::set_created_or_updated(uint64_t inode, bool value)
{
    inode_table_entry *e = findentry(inode);
    if (e == nullptr) {
        debug::print("%s: inode %s not found in table", KP_FUNC, u64(inode).c_str());
        return false;
    }
    e->created_or_updated = value;
    return true;
}

bool inode_table::mark_for_removal(uint64_t inode)
{
    inode_table_entry *e = findentry(inode);
    if (e == nullptr) return false;
    if (e->created_or_updated)
        debug::print("%s setting todelete for %s, bug 20475 prevented", KP_FUNC, entrytext(*e).c_str());
    e->todelete = true;
    return true;
}

void inode_table::prune()
{
    auto sweep = [](auto &map) {
        for (auto it = map.begin(); it != map.end();) {
            if (!it->second.created_or_updated) {
                it = map.erase(it);
            } else {
                it->second.created_or_updated = false;
                ++it;
            }
        }
    };
    if (use_inode_tree)
        sweep(tree);
    else
        sweep(table);
}

bool inode_table::add_to_child_list(uint64_t inode, uint64_t child)
{
    debug::print("%s: Adding %s to child_dir_list for inode number %s", KP_FUNC, u64(child).c_str(),
                 u64(inode).c_str());
    auto it = tree.find(inode);
    if (it == tree.end()) {
        debug::print("%s: inode %s not found in table", KP_FUNC, u64(inode).c_str());
        return false;
    }
    return it->second.child_dir_list.insert(child).second;
}

bool inode_table::update_dir_offset(uint64_t inode, uint64_t new_offset, bool recurse, bool force, bool reset,
                                    const std::pair<uint64_t, int64_t> *region)
{
    auto it = tree.find(inode);
    if (it == tree.end()) {
        debug::print("%s: inode %s not found in table", KP_FUNC, u64(inode).c_str());
        return false;
    }
    if (new_offset == it->second.dir_offset && !force) return true;
    return change_dir_offset(inode, new_offset - it->second.dir_offset, recurse, reset, region);
}

bool inode_table::changeone(uint64_t inode, uint64_t delta, bool reset,
                            const std::pair<uint64_t, int64_t> *region)
{
    auto it = tree.find(inode);
    if (it == tree.end()) {
        debug::print("%s: inode  %s not found in table", KP_FUNC, u64(inode).c_str());
        return false;
    }
    inode_tree_entry &e = it->second;
    if (e.isdir) {
        e.dir_offset += delta;
    } else {
        if (region != nullptr &&
            (e.dir_offset < region->first || e.dir_offset >= region->first + (uint64_t)region->second)) {
            debug::print("%s: Old dir_offset for hardlink %s is not inside the synthesize "
                         "source region (begin=%s, size=%s), do not update hardlink dir_offset",
                         KP_FUNC, u64(inode).c_str(), u64(region->first).c_str(),
                         s64(region->second).c_str());
            return false;
        }
        e.dir_offset = reset ? 0 : e.dir_offset + delta;
    }
    e.created_or_updated = true;
    return true;
}

bool inode_table::change_dir_offset(uint64_t inode, uint64_t delta, bool recurse, bool reset,
                                    const std::pair<uint64_t, int64_t> *region)
{
    if (!changeone(inode, delta, reset, region)) return false;
    if (!recurse) return true;
    // The subtree is walked in the same order as a recursion would walk it,
    // from a stack of our own and with each inode changed once, so that a
    // child list leading back up a damaged tree ends the walk.
    std::map<uint64_t, bool> outcome{{inode, true}};
    std::vector<uint64_t> stack;
    auto pushchildren = [&](uint64_t parent) {
        const inode_tree_entry *e = findtree(parent);
        if (e == nullptr) return;
        for (auto c = e->child_dir_list.rbegin(); c != e->child_dir_list.rend(); ++c)
            stack.push_back(*c);
    };
    pushchildren(inode);
    while (!stack.empty()) {
        uint64_t next = stack.back();
        stack.pop_back();
        if (outcome.count(next) != 0) continue;
        bool ok = changeone(next, delta, reset, region);
        outcome[next] = ok;
        if (ok) pushchildren(next);
    }
    // A recursion answers with its last child's answer, all the way down.
    std::set<uint64_t> chain{inode};
    for (uint64_t at = inode;;) {
        if (!outcome[at]) return false;
        const inode_tree_entry *e = findtree(at);
        if (e == nullptr || e->child_dir_list.empty()) return true;
        at = *e->child_dir_list.rbegin();
        if (!chain.insert(at).second) return true;
    }
}

bool inode_table::collect_hardlink_inodes(uint64_t inode, std::set<uint64_t> &out) const
{
    std::set<uint64_t> visited;
    std::vector<uint64_t> stack{inode};
    while (!stack.empty()) {
        uint64_t at = stack.back();
        stack.pop_back();
        const inode_tree_entry *e = findtree(at);
        if (e == nullptr) {
            debug::print("%s: inode %s not found in table", KP_FUNC, u64(at).c_str());
            return false;
        }
        if (!e->isdir) {
            out.insert(at);
            continue;
        }
        if (!visited.insert(at).second) continue;
        for (auto c = e->child_dir_list.rbegin(); c != e->child_dir_list.rend(); ++c)
            stack.push_back(*c);
    }
    return true;
}

void inode_table::debug_dump() const
{
    if (use_inode_tree) {
        debug::print("%s++ %s entries, format inode -> "
                     "metadataid:size:created_or_updated:isdir:knowngood:dir_offset:child_count",
                     KP_FUNC, u64(entry_count(false)).c_str());
        for (const auto &kv : tree) {
            const inode_tree_entry &e = kv.second;
            debug::print("   %s -> %s:%s:%d:%d:%d:%s:%s", u64(e.inode).c_str(),
                         e.metadataid.hexdigest().c_str(), s64(e.size).c_str(), e.created_or_updated ? 1 : 0,
                         e.isdir ? 1 : 0, e.knowngood ? 1 : 0, u64(e.dir_offset).c_str(),
                         u64(e.child_dir_list.size()).c_str());
        }
    } else {
        debug::print("%s++ %s entries, format inode -> "
                     "metadataid:size:created_or_updated:isdir:knowngood",
                     KP_FUNC, u64(entry_count(false)).c_str());
        for (const auto &kv : table) {
            const inode_table_entry &e = kv.second;
            debug::print("   %s -> %s:%s:%d:%d:%d", u64(e.inode).c_str(), e.metadataid.hexdigest().c_str(),
                         s64(e.size).c_str(), e.created_or_updated ? 1 : 0, e.isdir ? 1 : 0,
                         e.knowngood ? 1 : 0);
        }
    }
    debug::print("%s--", KP_FUNC);
}

void inode_table::check_order() const
{
    uapp::outputprint(3, "<7341>Dump");
    uint64_t before = 0;
    auto one = [&](uint64_t inode) {
        uapp::outputprint(3, use_inode_tree ? "  %s" : "<7546>  %s", u64(inode).c_str());
        if (inode <= before) uapp::outputprint(3, use_inode_tree ? "Sort ERROR!" : "<7343>Sort ERROR!");
        before = inode;
    };
    if (use_inode_tree) {
        for (const auto &kv : tree)
            one(kv.first);
    } else {
        for (const auto &kv : table)
            one(kv.first);
    }
    uapp::outputprint(3, "<7344>End Dump");
}
