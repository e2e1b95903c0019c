#include "quillet/fbb/ndmphistory.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/streamdesc.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/xmldoc.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/protocol/msgqueue.h"
#include "quillet/run/cycle.h"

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
                            (const void *)this, elemname.c_str(), (int)inodenum, (int)parentinodenum,
                            link_count, nchildrendone, (int)done, streamoffset.c_str(),
                            (ssize_t)childlist.size());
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
                     "assert(n->second->streamoffset.isempty()) failed %ld times.",
                     (long)fail_offsetset);
    if (fail_noparent != 0)
        debug::error("<10671>int ndmp_history::processhist::historytree_class::enter_node: "
                     "assert(pr.first != pr.second) failed %ld times.",
                     (long)fail_noparent);
    if (fail_multiparent != 0)
        debug::error("<10672>int ndmp_history::processhist::historytree_class::enter_node: "
                     "assert(tmp == pr.second) failed %ld times.",
                     (long)fail_multiparent);
    off2elem.clear();
    inode2offset.clear();
    for (auto &n : nodes)
        delete n.second;
    nodes.clear();
    for (elem *e : retired)
        delete e;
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
    for (size_t i = names.size(); i > 1; i--)
        path = ustring::concat_sep(path, names[i - 1], '/');
    return path;
}

int ndmp_history::processhist::historytree_class::enter_hist(uint32_t num, uint32_t parent,
                                                             const ustring &name)
{
    std::lock_guard<std::mutex> hold(mtex);
    ustring knownoffset;
    auto range = nodes.equal_range(num);
    bool seen = range.first != range.second;
    for (auto it = range.first; it != range.second; ++it) {
        elem *e = it->second;
        if (e->parentinodenum == parent && e->elemname == name) {
            ustring path = dirpath(num);
            debug::warning(
                "Detection of hardlinks in the same directory with non-utf8 file names found. This is "
                "not supported for this Veltrane Data Manager NDMP backup. Please change hardlink "
                "names in %s to supported utf8 characters.",
                path.empty() ? "target directory" : path.c_str());
            ustring msg =
                ustring::sprintf("<8671>NDMP history processing thread received (hist num=%u name=%s "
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
        debug::info("<8675>    DEBUG: will put childelem on node 0's childlist, childelem:%s",
                    printof(child));
    }
    elem *p = pr.first->second;
    p->childlist.push_back(child);
    if (!child->streamoffset.empty()) p->nchildrendone++;
    owner->check_complete(p);
    return (int)parent;
}

int ndmp_history::processhist::historytree_class::enter_node(uint32_t inode, const ustring &offset,
                                                             uint32_t links)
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
        debug::print(
            "ndmp_history::processhist::historytree_class::enter_node could not find an existing entry "
            "or reached end of byte stream for inode %d",
            (int)inode);
        debug::warning("<8546>Can't find existing entry for inode %d or path length for the inode may exceed "
                       "Fennick/QLX limitation. Ignore tree update.",
                       (int)inode);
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
                     "mark_dir_done",
                     inode);
        int i = 0;
        for (auto it = range.first; it != range.second; ++it, ++i)
            debug::info("<8682>    DEBUG: node %i: %u -> %s", i, it->first, printof(it->second));
        debug::info("<8683>    DEBUG: will set 'done' on the 0th node:%s", printof(range.first->second));
    }
    elem *e = range.first->second;
    if (e == nullptr) {
        debug::error(
            "<8684>NDMP history processing thread found NULL element_child_list for directory inode %u "
            "in mark_dir_done",
            inode);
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
        debug::error(
            "<8676>NDMP history processing thread attempting to delete children for inode %u but found "
            "no matching records in the nodes tree",
            inode);
        return false;
    }
    if (std::next(range.first) != range.second) {
        debug::error(
            "<8677>NDMP history processing thread attempting to delete children for inode %u but found "
            "multiple matching records in the nodes tree",
            inode);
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
            debug::error(
                "<8547>Path for inode %d may exceed Fennick/QLX limitation.  Please see Fennick/QLX manual",
                (int)c->inodenum);
            debug::error("<8680>ndmp_history::processhist::historytree_class::delete_child_elems ");
            result = false;
            kept.push_back(c);
            continue;
        }
        auto it = cr.first;
        while (it != cr.second && it->second != c)
            ++it;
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
        return tree.enter_node(xmlnode_getprop_uint(n, "num"), xmlnode_getprop(n, "off"),
                               links == 0 ? 1 : links);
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

namespace
{
using namespace msgpack_base;
using namespace msgpack_c;

// The fields of a question as its packer carries them.
struct questionfields {
    ustring offset;
    uint32_t nchildren = 0;
    ndmphist_itable *itable = nullptr;
    ndmphist_hlitable *hlitable = nullptr;
    std::vector<ustring> *hardlinknames = nullptr;
};

bool unpack_question(message m, questionfields &q)
{
    packbase p(m);
    uint64_t itable = 0, hlitable = 0, names = 0;
    try {
        clientonly_getndmphistlist(p, UNPACK, q.offset, q.nchildren, itable, hlitable, names);
    } catch (const server_exception &) {
        return false;
    }
    q.itable = (ndmphist_itable *)(uintptr_t)itable;
    q.hlitable = (ndmphist_hlitable *)(uintptr_t)hlitable;
    q.hardlinknames = (std::vector<ustring> *)(uintptr_t)names;
    return true;
}

// Repacks the question m as its answer and posts it to the cycle that asked,
// as a reply work item of that cycle's context.
void post_answer(message m, const questionfields &q, bool done, uint32_t inode)
{
    packbase p(m);
    ustring offset = q.offset;
    uint64_t itable = (uintptr_t)q.itable, hlitable = (uintptr_t)q.hlitable;
    int32_t dirinode = (int32_t)inode;
    clientonly_getndmphistlist_reply(p, PACK, offset, itable, done, dirinode, hlitable);
    m.setflags(message::FLAG_R, true);
    cycle *c = (cycle *)(uintptr_t)m.localword();
    if (c == nullptr || c->ctx == nullptr || c->ctx->todo_queue == nullptr) {
        debug::print("ndmp_history: no cycle to take the answer %s", m.image().c_str());
        return;
    }
    c->ctx->add_message(context::K_RESPONSE, c, m, 0);
}
} // namespace

using namespace msgpack_base;
using namespace msgpack_c;

std::atomic<int64_t> ndmp_history::handledlines{0};

// ---- ndmp_history ----

ndmp_history::ndmp_history(context *c, const upath &historypath, const upath &savedir)
    : ctx(c), todoqueue(new msgqueue('n', 1, false)), readersignal(new semaphore(0)), reader(nullptr),
      processor(nullptr)
{
    debug::print("%s starting fifopath:%s", KP_FUNC, historypath.unix_image().c_str());
    reader = new readhist(this, historypath, savedir, *readersignal);
    processor = new processhist(*todoqueue, this);
    reader->start();
    processor->start();
}

ndmp_history::~ndmp_history()
{
    debug::print("%s", KP_FUNC);
    todoqueue->terminate();
    readersignal->post(1);
    reader->kick();
    reader->join();
    processor->join();
    delete reader;
    delete processor;
    delete readersignal;
    delete todoqueue;
}

void *ndmp_history::operator new(size_t size)
{
    return memman::getspace(size, "ndmp_history");
}

void ndmp_history::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "ndmp_history");
}

int32_t ndmp_history::throttle() const
{
    return ctx != nullptr && ctx->flags != nullptr ? ctx->flags->ndmpmemthrottlethresh : 0;
}

void ndmp_history::send(cycle *c, message m)
{
    m.setlocalword((uint64_t)(uintptr_t)c);
    m.setlocalindex(-1);
    if (debugslot(2) & 0x2000) debug::print("%s enqueuing message '%s'", KP_FUNC, m.image().c_str());
    todoqueue->enqueue(m);
}

void ndmp_history::data_stream_done()
{
    debug::print("%s, signal the history stream reader...", KP_FUNC);
    readersignal->post(1);
    reader->join();
    if (throttle() <= 0) {
        debug::print("%s terminating todoqueue", KP_FUNC);
        todoqueue->terminate();
    }
    debug::print("%s--", KP_FUNC);
}

bool ndmp_history::delete_child_elems(uint32_t inode)
{
    if (inode == 0) return true;
    if (processor == nullptr) return false;
    return processor->tree.delete_child_elems(inode);
}

message ndmp_history::request(const ustring &offset, uint32_t nchildren, ndmphist_itable *itable,
                              ndmphist_hlitable *hlitable, std::vector<ustring> *hardlinknames)
{
    message m = message::newbody(MSGNO_CLIENTONLY_GETNDMPHISTLIST);
    packbase p(m);
    ustring text = offset;
    uint64_t it = (uintptr_t)itable, hl = (uintptr_t)hlitable, names = (uintptr_t)hardlinknames;
    clientonly_getndmphistlist(p, PACK, text, nchildren, it, hl, names);
    m.seterror(MSG_ERR_NONE);
    return m;
}

message ndmp_history::line(const ustring &text)
{
    message m = message::newbody(MSGNO_CLIENTONLY_NDMPHISTLISTLINE);
    packbase p(m);
    ustring t = text;
    clientonly_ndmphistlistline(p, PACK, t);
    m.seterror(MSG_ERR_NONE);
    return m;
}

bool ndmp_history::answer(const message &m, ustring &offset, bool &done, uint32_t &inode)
{
    if (m.isnull() || m.number() != MSGNO_CLIENTONLY_GETNDMPHISTLIST || (m.flags() & message::FLAG_R) == 0)
        return false;
    message copy = m;
    packbase p(copy);
    uint64_t itable = 0, hlitable = 0;
    int32_t dirinode = 0;
    clientonly_getndmphistlist_reply(p, UNPACK, offset, itable, done, dirinode, hlitable);
    inode = (uint32_t)dirinode;
    return true;
}

// ---- readhist ----

ndmp_history::readhist::readhist(ndmp_history *o, const upath &historypath, const upath &dir, semaphore &s)
    : threadbase(ustring("rhist")), owner(o), signal(s), pipe(new namedpipe(namedpipe::readdir, historypath)),
      savedir(dir)
{
}

ndmp_history::readhist::~readhist()
{
    debug::print("%s calling wait()...", KP_FUNC);
    join();
    debug::print("%s done", KP_FUNC);
    delete pipe;
}

void *ndmp_history::readhist::operator new(size_t size)
{
    return memman::getspace(size, "readhist");
}

void ndmp_history::readhist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "readhist");
}

// ---- processhist ----

void *ndmp_history::processhist::operator new(size_t size)
{
    return memman::getspace(size, "processhist");
}

void ndmp_history::processhist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "processhist");
}

ndmp_history::processhist::processhist(msgqueue &q, ndmp_history *o)
    : threadbase(ustring("phist")), tree(this), todo(q), owner(o)
{
}

ndmp_history::processhist::~processhist()
{
    debug::print("%s", KP_FUNC);
    terminate();
    join();
    debug::print("%s done", KP_FUNC);
}

void ndmp_history::processhist::terminate()
{
    debug::print("%s()", KP_FUNC);
    todo.terminate();
    kick();
}

size_t ndmp_history::processhist::pending()
{
    std::lock_guard<std::mutex> h(requests_lock);
    return requests.size();
}

void ndmp_history::processhist::completion(int currentdirectory)
{
    readhist *r = owner != nullptr ? owner->getreader() : nullptr;
    if (r == nullptr || !r->finished.load() || handledlines.load() != r->sent.load()) return;
    debug::print(
        "ndmp_history::processhist::body handled %zd NDMPHISTLISTLINE messages, which is all that readhist "
        "sent",
        (ssize_t)handledlines.load());
    if (throttle() > 0) tree.mark_dir_done((uint32_t)currentdirectory);
}

void ndmp_history::processhist::body()
{
    bool terminated = false;
    while (RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        message m = todo.dequeue(terminated, 10000);
        if (terminated) {
            debug::print("%s todoqueue terminated %d", KP_FUNC, 1);
            break;
        }
        if (m.number() == 0) {
            completion(currentdir);
            continue;
        }
        if (m.error() != MSG_ERR_NONE || (m.flags() & message::FLAG_E) != 0) {
            debug::print("%s bad response %s, code:%s flag:%d", KP_FUNC, m.image().c_str(),
                         m.errorname().c_str(), (m.flags() & message::FLAG_E) != 0);
            continue;
        }
        if (m.number() == MSGNO_CLIENTONLY_GETNDMPHISTLIST) {
            handle_getndmphistlist(m);
        } else if (m.number() == MSGNO_CLIENTONLY_NDMPHISTLISTLINE) {
            handledlines++;
            ustring text;
            packbase p(m);
            clientonly_ndmphistlistline(p, UNPACK, text);
            handle_ndmphistlistline(text);
            completion(currentdir);
        } else {
            debug::print("%s strange message %s", KP_FUNC, m.image().c_str());
        }
        handled = true;
    }
    finish(throttle() <= 0);
}

void ndmp_history::processhist::handle_getndmphistlist(const message &m)
{
    handled = true;
    questionfields q;
    if (!unpack_question(m, q)) return;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        if (requests.count(q.offset) != 0)
            debug::warning(
                "<8668>NDMP history processing thread received another message requesting history for "
                "directory at data stream offset %s",
                q.offset.c_str());
        else
            requests.emplace(q.offset, m);
    }
    std::lock_guard<std::mutex> hold(tree.mtex);
    elem *e = tree.offsetelem(q.offset);
    if (e != nullptr && q.nchildren == 0) e->done = true;
    check_complete(e);
}

bool ndmp_history::processhist::check_complete(element_child_list *e)
{
    if (e == nullptr || e->streamoffset.empty()) return false;
    message m;
    questionfields q;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        auto it = requests.find(e->streamoffset);
        if (it == requests.end()) {
            debug::print("no message received for offset %s yet", e->streamoffset.c_str());
            return false;
        }
        unpack_question(it->second, q);
        uint32_t want = q.nchildren;
        if (want != 0 && !(e->done && e->childlist.size() >= want && e->nchildrendone >= 0 &&
                           (uint32_t)e->nchildrendone >= want))
            return false;
        m = it->second;
        requests.erase(it);
    }
    if (e->nchildrendone > 0 && (uint32_t)e->nchildrendone > q.nchildren)
        debug::warning(
            "<8670>NDMP history processing thread found %u children done for directory with inode %u "
            "while data stream indicated we should find only %d: %s",
            (unsigned)e->nchildrendone, e->inodenum, (int)q.nchildren, printof(e));
    ndmphist_itable noitable;
    ndmphist_hlitable nohlitable;
    std::vector<ustring> nonames;
    get_childname_list3(e, q.itable != nullptr ? *q.itable : noitable,
                        q.hlitable != nullptr ? *q.hlitable : nohlitable,
                        q.hardlinknames != nullptr ? *q.hardlinknames : nonames);
    post_answer(m, q, true, e->inodenum);
    return true;
}

void ndmp_history::processhist::get_childname_list3(element_child_list *e, ndmphist_itable &itable,
                                                    ndmphist_hlitable &hlitable,
                                                    const std::vector<ustring> &hardlinknames)
{
    debug::print("get_childname_list3 start %s", printof(e));
    size_t i = 0;
    for (elem *c : e->childlist) {
        if (i++ % 20000 == 0)
            debug::print("working on the %zd'th childlist element: %s", (ssize_t)i - 1, printof(c));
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

void ndmp_history::processhist::unfinished(message m)
{
    questionfields q;
    unpack_question(m, q);
    elem *e = nullptr;
    {
        std::lock_guard<std::mutex> hold(tree.mtex);
        {
            std::lock_guard<std::mutex> h(tree.off2elem_lock);
            auto o = tree.off2elem.find(q.offset);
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
    debug::info(
        "<8669>    DEBUG: answering GETNDMPHISTLIST message:%s with done=false and best effort data for "
        "streamoffset:%s nchildrenreq:%d from elem:%s",
        m.image().c_str(), q.offset.c_str(), (int)q.nchildren, printof(e));
    post_answer(m, q, false, e != nullptr ? e->inodenum : 0);
}

void ndmp_history::processhist::finish(bool closecurrent)
{
    if (handled && closecurrent) tree.mark_dir_done((uint32_t)currentdir);
    std::map<ustring, message> left;
    {
        std::lock_guard<std::mutex> h(requests_lock);
        left.swap(requests);
    }
    if (!left.empty())
        debug::error(
            "<8667>NDMP history processing thread has read all file history data and is unable to answer "
            "remaining %u GETNDMPHISTLIST messages from the data processing thread",
            (unsigned)left.size());
    for (auto &r : left)
        unfinished(r.second);
    debug::print("ndmp_history::processhist::body done");
}
