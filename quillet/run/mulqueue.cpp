#include "quillet/run/mulqueue.h"

#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"

MEMMAN_POOLED(mulqueue)

mulqueue::mulqueue(int n, int w)
    : nkinds(n > 0 ? n : 1), limit(nkinds - 1), wakecount(w), hwm(new std::atomic<uint32_t>[nkinds]),
      stopped(false), waiting(false)
{
    for (int i = 0; i < nkinds; i++) {
        queues.emplace_back(new velmo::queue(true));
        events.emplace_back(new semaphore(0));
        hwm[i] = 0;
    }
}

mulqueue::~mulqueue()
{
    while (!queues.empty())
        queues.pop_back();
    while (!events.empty())
        events.pop_back();
}

// The posts of kind .. nkinds-1 make the element visible to a consumer
// waiting on any limit at or above its kind.
void mulqueue::posted(int kind, uint32_t n)
{
    uint32_t seen = hwm[kind].load();
    while (n > seen && !hwm[kind].compare_exchange_weak(seen, n)) {
    }
    for (int j = kind; j < nkinds; j++)
        events[j]->post();
}

void mulqueue::add(int kind, component *e)
{
    kind = clampkind(kind);
    posted(kind, queues[kind]->push(e));
}

void mulqueue::insert(int kind, component *e)
{
    kind = clampkind(kind);
    uint32_t n =
        (debugslot(21) & 0x10) != 0 ? queues[kind]->insertsorted(e) : queues[kind]->insertsortedfromtail(e);
    posted(kind, n);
}

component *mulqueue::dequeue()
{
    int i0 = limit.load();
    waiting = true;
    events[i0]->wait(1000);
    waiting = false;
    for (int i = 0; i < nkinds; i++) {
        component *e = queues[i]->pop();
        if (e == nullptr) continue;
        // The element posted every index from its kind up; the wait above
        // stands for the limit's post (or timed out, leaving one surplus).
        for (int j = i; j < nkinds; j++)
            if (j != i0) events[j]->wait(0);
        return e;
    }
    return nullptr;
}

component *mulqueue::dequeue_or_stopped(bool &stoppedout)
{
    component *e = dequeue();
    stoppedout = e == nullptr && stopped.load();
    return e;
}

void mulqueue::setlimit(int k)
{
    limit = k >= nkinds ? nkinds - 1 : k < 0 ? 0 : k;
    if (waiting.load() && nkinds > 0)
        for (auto &s : events)
            s->post();
}

void mulqueue::resetlimit()
{
    limit = nkinds - 1;
}

void mulqueue::stop()
{
    stopped = true;
    for (auto &s : events)
        s->post(wakecount);
}

uint32_t mulqueue::count(int kind) const
{
    if (kind < 0 || kind >= nkinds) return 0;
    return queues[kind]->size();
}

uint32_t mulqueue::highwater(int kind) const
{
    if (kind < 0 || kind >= nkinds) return 0;
    return hwm[kind].load();
}

namespace
{
// Takes every key it is shown and never refuses, so countif walks the whole queue.
class keycollector : public velmo::queue::predicate
{
  public:
    std::vector<int64_t> keys;
    bool test(component *c) override
    {
        keys.push_back(c->key());
        return true;
    }
};
} // namespace

std::vector<int64_t> mulqueue::keys(int kind) const
{
    keycollector k;
    if (kind >= 0 && kind < nkinds) queues[kind]->countif(k);
    return k.keys;
}

ustring mulqueue::kindname(int kind)
{
    static const char *const names[KINDS] = {"response", "done_sync", "chunk", "file_cache",
                                             "file",     "hard_link", "dir",   "done"};
    if (kind >= 0 && kind < KINDS) return names[kind];
    return ustring::sprintf("unknown(%d)", kind);
}
