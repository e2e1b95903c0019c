#include "quillet/run/mulqueue.h"

#include "quillet/base/memman.h"

MEMMAN_POOLED(mulqueue)

mulqueue::mulqueue()
    : wake{semaphore(0), semaphore(0), semaphore(0), semaphore(0), semaphore(0), semaphore(0), semaphore(0),
           semaphore(0)},
      limit(KINDS - 1), waiting(0)
{
}

mulqueue::~mulqueue()
{
    for (kindqueue &k : q) {
        component *e = k.head;
        while (e != nullptr) {
            component *next = e->next;
            e->previous = e->next = nullptr;
            delete e;
            e = next;
        }
        k.head = k.tail = nullptr;
        k.n = 0;
    }
}

void mulqueue::kindqueue::link(component *e, component *before)
{
    e->next = before;
    e->previous = before != nullptr ? before->previous : tail;
    if (e->previous != nullptr)
        e->previous->next = e;
    else
        head = e;
    if (before != nullptr)
        before->previous = e;
    else
        tail = e;
    if (++n > hwm) hwm = n;
}

// Every kind from this one up is posted once, so a reader waiting on any
// higher kind (the active limit) sees the new element.
void mulqueue::woken(int kind)
{
    for (int k = kind; k < KINDS; k++)
        wake[k].post();
}

void mulqueue::append(int kind, component *e)
{
    if (kind < 0 || kind >= KINDS) kind = KINDS - 1;
    {
        kindqueue &k = q[kind];
        std::lock_guard<std::mutex> hold(k.lock);
        k.link(e, nullptr);
    }
    woken(kind);
}

void mulqueue::insert(int kind, component *e, bool aheadofequal)
{
    if (kind < 0 || kind >= KINDS) kind = KINDS - 1;
    {
        kindqueue &k = q[kind];
        std::lock_guard<std::mutex> hold(k.lock);
        int64_t key = e->key();
        // before: the element e goes in front of; null means the back.
        component *before = nullptr;
        if (aheadofequal) {
            before = k.head;
            while (before != nullptr && before->key() < key)
                before = before->next;
        } else {
            component *after = k.tail;
            while (after != nullptr && after->key() > key)
                after = after->previous;
            before = after == nullptr ? k.head : after->next;
        }
        k.link(e, before);
    }
    woken(kind);
}

component *mulqueue::dequeue(int waitms, int *kind)
{
    int top = limit.load();
    waiting++;
    wake[top].wait(waitms);
    waiting--;
    for (int i = 0; i < KINDS; i++) {
        kindqueue &k = q[i];
        component *e = nullptr;
        {
            std::lock_guard<std::mutex> hold(k.lock);
            e = k.head;
            if (e != nullptr) {
                k.head = e->next;
                if (k.head != nullptr)
                    k.head->previous = nullptr;
                else
                    k.tail = nullptr;
                e->next = e->previous = nullptr;
                k.n--;
            }
        }
        if (e == nullptr) continue;
        // The element's own posts of the lower kinds are taken back, so the
        // counts do not grow without bound; the limit kind's post was the wait.
        for (int j = i; j < KINDS; j++)
            if (j != top) wake[j].trywait();
        if (kind != nullptr) *kind = i;
        return e;
    }
    return nullptr;
}

void mulqueue::setactivelimit(int kind)
{
    if (kind < 0) kind = 0;
    if (kind >= KINDS) kind = KINDS - 1;
    limit.store(kind);
    if (waiting.load() > 0)
        for (semaphore &s : wake)
            s.post();
}

uint32_t mulqueue::count(int kind) const
{
    if (kind < 0 || kind >= KINDS) return 0;
    std::lock_guard<std::mutex> hold(q[kind].lock);
    return q[kind].n;
}

uint32_t mulqueue::highwater(int kind) const
{
    if (kind < 0 || kind >= KINDS) return 0;
    std::lock_guard<std::mutex> hold(q[kind].lock);
    return q[kind].hwm;
}

std::vector<int64_t> mulqueue::keys(int kind) const
{
    std::vector<int64_t> r;
    if (kind < 0 || kind >= KINDS) return r;
    std::lock_guard<std::mutex> hold(q[kind].lock);
    for (component *e = q[kind].head; e != nullptr; e = e->next)
        r.push_back(e->key());
    return r;
}

ustring mulqueue::kindname(int kind)
{
    static const char *const names[KINDS] = {"response", "done_sync", "chunk",     "file_cache",
                                             "file",     "hard_link", "dir",       "done"};
    if (kind >= 0 && kind < KINDS) return names[kind];
    return ustring::sprintf("unknown(%d)", kind);
}
