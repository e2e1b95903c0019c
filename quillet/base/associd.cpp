// Id-to-name maps of users and groups, stored with a backup.
#include "quillet/base/associd.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/unixuser.h"
#include "quillet/base/ustringlist.h"

#include <atomic>

associd::associd() : resolve(1), map(32, true) {}

associd::~associd() = default;

void *associd::operator new(size_t size)
{
    return memman::getspace(size, "associd");
}

void associd::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "associd");
}

ustring associd::nameof(int id) const
{
    ustring name;
    map.lookup(scalar<int>(id), name);
    return name;
}

void associd::add(int id, const ustring &name)
{
    if (map.contains(scalar<int>(id))) return;
    ustring existing;
    map.add(scalar<int>(id), name, existing);
}

void associd::learn(int id)
{
    if (map.contains(scalar<int>(id))) return;
    ustring existing;
    map.add(scalar<int>(id), lookupname(id), existing);
}

namespace
{
// Appends "%d:%s\n" of each element to the list file.
class dumpcallback : public tassoc<scalar<int>, ustring>::iterator
{
  public:
    explicit dumpcallback(fileref &f) : f(f) {}
    void visit(const scalar<int> &key, const ustring &value) override
    {
        f.append_ustring(ustring::sprintf("%d:%s\n", (int)key, value.c_str()));
    }

  private:
    fileref &f;
};
} // namespace

fileref associd::to_file() const
{
    debug::print("%s: creating fileref for %d elements", KP_FUNC, map.count());
    fileref f;
    f.create_filelist(16, true);
    dumpcallback cb(f);
    map.foreach (cb);
    return f;
}

int associd::from_file(const fileref &file)
{
    debug::print("%s: loading from fileref", KP_FUNC);
    ustring text;
    file.getdata(text);
    stringlist lines = text.tokenize('\n', true);
    for (unsigned i = 0; i < lines.size(); i++) {
        if (lines[i].empty()) continue;
        stringlist parts = lines[i].tokenizequoted(':');
        if (parts.size() == 0) continue;
        int id = (int)strtol(parts[0].c_str(), nullptr, 10);
        add(id, parts.size() > 1 ? parts[1] : ustring());
    }
    debug::print("%s: loaded %d elements", KP_FUNC, map.count());
    return 1;
}

void associd::clear()
{
    debug::print("%s: clearing all entries", KP_FUNC);
    map.clear();
}

namespace
{
// Made on first use: an engine mutex must not be built before the engine's own statics.
mtex &usermutex()
{
    static mtex m;
    return m;
}
mtex &groupmutex()
{
    static mtex m;
    return m;
}
std::atomic<userid *> users{nullptr};
std::atomic<groupid *> groups{nullptr};

template <class T> T *makeinstance(std::atomic<T *> &slot, mtex &m)
{
    T *p = slot.load();
    if (p != nullptr) return p;
    m.lock();
    p = slot.load();
    if (p == nullptr) {
        p = new T;
        slot.store(p);
    }
    m.unlock();
    return p;
}

template <class T> void dropinstance(std::atomic<T *> &slot, mtex &m)
{
    m.lock();
    T *p = slot.exchange(nullptr);
    m.unlock();
    delete p;
}
} // namespace

ustring userid::lookupname(int id) const
{
    return resolve ? unixdb::username(id) : ustring();
}

userid *userid::instance()
{
    return makeinstance(users, usermutex());
}

void userid::shutdown()
{
    dropinstance(users, usermutex());
}

ustring groupid::lookupname(int id) const
{
    return resolve ? unixdb::groupname(id) : ustring();
}

groupid *groupid::instance()
{
    return makeinstance(groups, groupmutex());
}

void groupid::shutdown()
{
    dropinstance(groups, groupmutex());
}
