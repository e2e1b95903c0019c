#include "quillet/container/ndmphistory.h"

#include "quillet/base/debug.h"
#include "quillet/io/xml_message.h"
#include "quillet/io/xmldoc.h"
#include "quillet/options/uapp.h"

#include <string.h>
#include <strings.h>

typedef ndmp_history::processhist::element_child_list elem;

bool ndmphist_childless::operator()(const ndmphist_childentry &a, const ndmphist_childentry &b) const
{
    if (a.inode != b.inode) return a.inode < b.inode;
    if (a.casesensitive) return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    return a.name.lessnocase(b.name);
}

ustring elem::print() const
{
    return ustring::sprintf("element_child_list:%p (elemname:%s inodenum:%d parentinodenum:%d link_count:%u "
                            "nchildrendone:%d done:%d streamoffset:%s childlist.size():%zd)",
                            (const void *)this, elemname.c_str(), (int)inodenum, (int)parentinodenum, link_count,
                            nchildrendone, (int)done, streamoffset.c_str(), (ssize_t)childlist.size());
}

static const char *printof(const elem *e)
{
    static thread_local ustring text;
    text = e != nullptr ? e->print() : ustring("NULL");
    return text.c_str();
}

ndmp_history::processhist::historytree_class::~historytree_class()
{
    debug::print("historytree_class::~historytree_class with %d entries in off2elem, %zu entries in nodes",
                 (int)off2elem.size(), nodes.size());
    if (fail_offsetset != 0)
        debug::error("<10670>int ndmp_history::processhist::historytree_class::enter_node: "
                     "assert(n->second->streamoffset.isempty()) failed %ld times.", (long)fail_offsetset);
    if (fail_noparent != 0)
        debug::error("<10671>int ndmp_history::processhist::historytree_class::enter_node: "
                     "assert(pr.first != pr.second) failed %ld times.", (long)fail_noparent);
    if (fail_multiparent != 0)
        debug::error("<10672>int ndmp_history::processhist::historytree_class::enter_node: "
                     "assert(tmp == pr.second) failed %ld times.", (long)fail_multiparent);
    off2elem.clear();
    inode2offset.clear();
    for (auto &n : nodes) delete n.second;
    nodes.clear();
    for (elem *e : retired) delete e;
}

// The directory path of num's entry: names up to the root, the last one dropped.
// A damaged history may link parents in a circle; the walk takes at most one
// step per entry.
ustring ndmp_history::processhist::historytree_class::dirpath(uint32_t num)
{
    std::vector<ustring> names;
    uint32_t at = num;
    for (size_t steps = 0; steps <= nodes.size(); steps++) {
        auto it = nodes.find(at);
        if (it == nodes.end() || it->second->elemname == "/") break;
        names.push_back(it->second->elemname);
        if (it->second->parentinodenum == at) break;
        at = it->second->parentinodenum;
    }
    ustring path;
    for (size_t i = names.size(); i > 1; i--) path = ustring::concat_sep(path, names[i - 1], '/');
    return path;
}

int ndmp_history::processhist::historytree_class::enter_hist(uint32_t num, uint32_t parent, const ustring &name)
{
    std::lock_guard<std::mutex> hold(mtex);
    ustring knownoffset;
    auto range = nodes.equal_range(num);
    bool seen = range.first != range.second;
    for (auto it = range.first; it != range.second; ++it) {
        elem *e = it->second;
        if (e->parentinodenum == parent && e->elemname == name) {
            ustring path = dirpath(num);
            debug::warning("Detection of hardlinks in the same directory with non-utf8 file names found. This is "
                           "not supported for this Veltrane Data Manager NDMP backup. Please change hardlink "
                           "names in %s to supported utf8 characters.",
                           path.empty() ? "target directory" : path.c_str());
            ustring msg = ustring::sprintf("<8671>NDMP history processing thread received (hist num=%u name=%s "
                                           "parent=%u) when a node is already present with those values: %s",
                                           num, name.c_str(), parent, printof(e));
            // Without a log the report must not stop the process.
            if (debug::global() != nullptr)
                debug::fatal("%s", msg.c_str());
            else
                uapp::outputprint(0, "%s", msg.c_str());
            return -3;
        }
        e->link_count++;
        knownoffset = e->streamoffset;
    }
    elem *child = new elem(name, num, parent);
    if (seen) child->link_count = range.first->second->link_count;
    if (knownoffset.empty()) {
        std::lock_guard<std::mutex> h(inode2offset_lock);
        auto o = inode2offset.find(num);
        if (o != inode2offset.end()) knownoffset = o->second;
    }
    child->streamoffset = knownoffset;
    nodes.insert(nodes.upper_bound(num), std::make_pair(num, child));

    auto pr = nodes.equal_range(parent);
    if (pr.first == pr.second) {
        debug::error("<8672>NDMP history processing thread attempting to add child %p:%s to parent's list of "
                     "children but unable to find parent with inode %u in tree",
                     (void *)child, name.c_str(), parent);
        return -3;
    }
    if (std::next(pr.first) != pr.second) {
        debug::error("<8673>NDMP history processing thread found multiple nodes for parentinode=%u while "
                     "processing message (hist num=%u name=%s parent=%u)",
                     parent, num, name.c_str(), parent);
        int i = 0;
        for (auto it = pr.first; it != pr.second; ++it, ++i)
            debug::info("<8674>   DEBUG: node %i: %u -> %s", i, it->first, printof(it->second));
        debug::info("<8675>    DEBUG: will put childelem on node 0's childlist, childelem:%s", printof(child));
    }
    elem *p = pr.first->second;
    p->childlist.push_back(child);
    if (!child->streamoffset.empty()) p->nchildrendone++;
    owner->check_complete(p);
    return (int)parent;
}

int ndmp_history::processhist::historytree_class::enter_node(uint32_t inode, const ustring &offset, uint32_t links)
{
    std::lock_guard<std::mutex> hold(mtex);
    {
        std::lock_guard<std::mutex> h(inode2offset_lock);
        if (inode2offset.count(inode) != 0) {
            debug::warning("ndmp_history::processhist::historytree_class::enter_node got inode:%u offset:%s "
                           "links:%u, but already have entry in inode2offset for that, ignoring!",
                           inode, offset.c_str(), links);
            return -2;
        }
        inode2offset[inode] = offset;
    }
    auto range = nodes.equal_range(inode);
    if (range.first == range.second) {
        debug::print("ndmp_history::processhist::historytree_class::enter_node could not find an existing entry "
                     "or reached end of byte stream for inode %d", (int)inode);
        debug::warning("<8546>Can't find existing entry for inode %d or path length for the inode may exceed "
                       "Fennick/QLX limitation. Ignore tree update.", (int)inode);
        return -3;
    }
    if (std::next(range.first) == range.second) {
        std::lock_guard<std::mutex> h(off2elem_lock);
        off2elem[offset] = range.first->second;
    }
    for (auto it = range.first; it != range.second; ++it) {
        elem *e = it->second;
        if (!e->streamoffset.empty()) fail_offsetset++;
        e->streamoffset = offset;
        e->link_count = links;
        owner->check_complete(e);
        auto pr = nodes.equal_range(e->parentinodenum);
        if (pr.first == pr.second) {
            fail_noparent++;
            continue;
        }
        if (std::next(pr.first) != pr.second) fail_multiparent++;
        pr.first->second->nchildrendone++;
        owner->check_complete(pr.first->second);
    }
    return 0;
}

bool ndmp_history::processhist::historytree_class::mark_dir_done(uint32_t inode)
{
    std::lock_guard<std::mutex> hold(mtex);
    auto range = nodes.equal_range(inode);
    if (range.first == range.second) {
        debug::print("historytree_class::mark_dir_done could not find an entry for inode %u", inode);
        return false;
    }
    if (std::next(range.first) != range.second) {
        debug::error("<8681>NDMP history processing thread found multiple node entries for inode %u in "
                     "mark_dir_done", inode);
        int i = 0;
        for (auto it = range.first; it != range.second; ++it, ++i)
            debug::info("<8682>    DEBUG: node %i: %u -> %s", i, it->first, printof(it->second));
        debug::info("<8683>    DEBUG: will set 'done' on the 0th node:%s", printof(range.first->second));
    }
    elem *e = range.first->second;
    if (e == nullptr) {
        debug::error("<8684>NDMP history processing thread found NULL element_child_list for directory inode %u "
                     "in mark_dir_done", inode);
        return false;
    }
    e->done = true;
    owner->check_complete(e);
    return true;
}

bool ndmp_history::processhist::historytree_class::delete_child_elems(uint32_t inode)
{
    std::lock_guard<std::mutex> hold(mtex);
    auto range = nodes.equal_range(inode);
    if (range.first == range.second) {
        debug::error("<8676>NDMP history processing thread attempting to delete children for inode %u but found "
                     "no matching records in the nodes tree", inode);
        return false;
    }
    if (std::next(range.first) != range.second) {
        debug::error("<8677>NDMP history processing thread attempting to delete children for inode %u but found "
                     "multiple matching records in the nodes tree", inode);
        for (auto it = range.first; it != range.second; ++it)
            debug::info("<8678>    DEBUG: node %u, %u -> %s", inode, it->first, printof(it->second));
        debug::info("<8679>    DEBUG: will delete children from 0'th node");
    }
    elem *dir = range.first->second;
    bool result = true;
    std::vector<elem *> kept;
    for (elem *c : dir->childlist) {
        if (c->parentinodenum == c->inodenum) {
            kept.push_back(c);
            continue;
        }
        if (!c->streamoffset.empty()) {
            std::lock_guard<std::mutex> h(off2elem_lock);
            auto o = off2elem.find(c->streamoffset);
            if (o != off2elem.end() && o->second == c) off2elem.erase(o);
        }
        auto cr = nodes.equal_range(c->inodenum);
        if (cr.first == cr.second) {
            debug::error("<8547>Path for inode %d may exceed Fennick/QLX limitation.  Please see Fennick/QLX manual",
                         (int)c->inodenum);
            debug::error("<8680>ndmp_history::processhist::historytree_class::delete_child_elems ");
            result = false;
            kept.push_back(c);
            continue;
        }
        auto it = cr.first;
        while (it != cr.second && it->second != c) ++it;
        if (it == cr.second) {
            result = false;
            kept.push_back(c);
            continue;
        }
        nodes.erase(it);
        if (!c->streamoffset.empty()) dir->nchildrendone--;
        delete c;
    }
    // Destroyed children must not be reached through the list again.
    dir->childlist = kept;
    return result;
}

ndmp_history::processhist::element_child_list *
ndmp_history::processhist::historytree_class::offsetelem(const ustring &offset)
{
    std::lock_guard<std::mutex> h(off2elem_lock);
    auto o = off2elem.find(offset);
    return o != off2elem.end() ? o->second : nullptr;
}

ndmp_history::processhist::processhist() : tree(this) {}

ndmp_history::processhist::~processhist() = default;

int ndmp_history::processhist::read_and_enter_xml(const ustring &line)
{
    xmldoc doc(line);
    xmlnode n = doc.isvalid() ? doc.root() : xmlnode();
    ustring kind = xmlnode_isnull(n) ? ustring() : xmlnode_name(n);
    if (strcasecmp(kind.c_str(), "hist") == 0) {
        uint32_t num = xmlnode_getprop_uint(n, "num"), parent = xmlnode_getprop_uint(n, "parent");
        ustring name = xml_message::unhex(xmlnode_getprop(n, "name"), '@');
        if (num == 2 && parent == 2) name = "/";
        return tree.enter_hist(num, parent, name);
    }
    if (strcasecmp(kind.c_str(), "node") == 0) {
        uint32_t links = xmlnode_getprop_uint(n, "links");
        return tree.enter_node(xmlnode_getprop_uint(n, "num"), xmlnode_getprop(n, "off"), links == 0 ? 1 : links);
    }
    debug::error("<7236>unknown history string: '%s'", line.c_str());
    return -1;
}

int ndmp_history::processhist::handle_ndmphistlistline(const ustring &line)
{
    handled = true;
    int r = read_and_enter_xml(line);
    if (r == -2)
        r = lastresult;
    else
        lastresult = r;
    if (r > 0 && r != currentdir) {
        debug::print("ndmp_history::processhist::handle_ndmphistlistline end dir, was %d now %d", currentdir,
                     lastresult);
        tree.mark_dir_done((uint32_t)currentdir);
        currentdir = lastresult;
    }
    return r;
}

void ndmp_history::processhist::handle_getndmphistlist(const ndmphist_request &req)
{
    handled = true;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        if (requests.count(req.offset) != 0)
            debug::warning("<8668>NDMP history processing thread received another message requesting history for "
                           "directory at data stream offset %s", req.offset.c_str());
        else
            requests.emplace(req.offset, req);
    }
    std::lock_guard<std::mutex> hold(tree.mtex);
    elem *e = tree.offsetelem(req.offset);
    if (e != nullptr && req.nchildren == 0) e->done = true;
    check_complete(e);
}

bool ndmp_history::processhist::check_complete(element_child_list *e)
{
    if (e == nullptr || e->streamoffset.empty()) return false;
    ndmphist_request req;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        auto it = requests.find(e->streamoffset);
        if (it == requests.end()) {
            debug::print("no message received for offset %s yet", e->streamoffset.c_str());
            return false;
        }
        uint32_t want = it->second.nchildren;
        if (want != 0 &&
            !(e->done && e->childlist.size() >= want && e->nchildrendone >= 0 && (uint32_t)e->nchildrendone >= want))
            return false;
        req = it->second;
        requests.erase(it);
    }
    if (e->nchildrendone > 0 && (uint32_t)e->nchildrendone > req.nchildren)
        debug::warning("<8670>NDMP history processing thread found %u children done for directory with inode %u "
                       "while data stream indicated we should find only %d: %s",
                       (unsigned)e->nchildrendone, e->inodenum, (int)req.nchildren, printof(e));
    if (req.itable != nullptr && req.hlitable != nullptr)
        get_childname_list3(e, *req.itable, *req.hlitable, req.hardlinknames);
    if (req.answer) req.answer(req, true, e->inodenum);
    return true;
}

void ndmp_history::processhist::get_childname_list3(element_child_list *e, ndmphist_itable &itable,
                                                     ndmphist_hlitable &hlitable,
                                                     const std::vector<ustring> &hardlinknames)
{
    debug::print("get_childname_list3 start %s", printof(e));
    size_t i = 0;
    for (elem *c : e->childlist) {
        if (i++ % 20000 == 0) debug::print("working on the %zd'th childlist element: %s", (ssize_t)i - 1, printof(c));
        bool hardlink = false;
        for (const ustring &h : hardlinknames)
            if (c->elemname == h) hardlink = true;
        if (hardlink) {
            hlitable[csustring(c->elemname)] = c->inodenum;
            continue;
        }
        ndmphist_childentry entry;
        entry.inode = c->inodenum;
        if (!c->streamoffset.empty())
            entry.offset = ustring::sprintf("%s,%u", c->streamoffset.c_str(), c->link_count);
        else
            entry.name = c->elemname;
        itable.insert(entry);
    }
    debug::print("get_childname_list3 done, %zu entries", itable.size());
}

void ndmp_history::processhist::unfinished(const ndmphist_request &req)
{
    elem *e = nullptr;
    {
        std::lock_guard<std::mutex> hold(tree.mtex);
        {
            std::lock_guard<std::mutex> h(tree.off2elem_lock);
            auto o = tree.off2elem.find(req.offset);
            if (o != tree.off2elem.end()) {
                e = o->second;
                tree.off2elem.erase(o);
            }
        }
        if (e != nullptr) {
            auto range = tree.nodes.equal_range(e->inodenum);
            if (range.first != range.second) {
                // Its parent's list may still name it: the tree destroys it at the end.
                tree.retired.push_back(range.first->second);
                tree.nodes.erase(range.first);
            }
        }
    }
    debug::info("<8669>    DEBUG: answering GETNDMPHISTLIST message:%s with done=false and best effort data for "
                "streamoffset:%s nchildrenreq:%d from elem:%s",
                req.offset.c_str(), req.offset.c_str(), (int)req.nchildren, printof(e));
    if (req.answer) req.answer(req, false, e != nullptr ? e->inodenum : 0);
}

void ndmp_history::processhist::finish(bool closecurrent)
{
    if (handled && closecurrent) tree.mark_dir_done((uint32_t)currentdir);
    std::map<ustring, ndmphist_request> left;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        left.swap(requests);
    }
    if (!left.empty())
        debug::error("<8667>NDMP history processing thread has read all file history data and is unable to answer "
                     "remaining %u GETNDMPHISTLIST messages from the data processing thread",
                     (unsigned)left.size());
    for (auto &r : left) unfinished(r.second);
    debug::print("ndmp_history::processhist::body done");
}
