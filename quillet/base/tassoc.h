// tassoc<K,V>: the engine's associative container. A chained hash table whose
// bucket count is fixed when it is built (no growth, no rehash), optionally
// guarded by a mutex of its own, and itself a countptr so that counted handles
// can share it. New elements go to the head of their bucket's chain.
//
// Keys bring a hash and an equality (assockey below): ustring keys ignore
// letter case in both (the hash folds case as the equality does, so a key is
// found under any spelling of its letters); csustring keys are exact;
// scalar<T> wraps plain integers and pointers. Values are held by value (a
// plain pointer value is not owned by the map).
//
// Thread safety: a locked map may be used from any number of threads; every
// operation holds the lock for its whole duration, so an iterator's visit
// (and shouldevict) must not call back into the same map: the lock is not
// recursive. An unlocked map belongs to one thread (or to its owner's lock).
// Values handed out are copies, valid after the lock is released.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <type_traits>
#include <vector>

#include "quillet/base/countptr.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"

// A plain value (integer or pointer) as a map key.
template <class T> class scalar {
public:
    scalar() : value() {}
    scalar(T v) : value(v) {}
    operator T() const { return value; }
    // The complement of the value's low 32 bits.
    uint32_t hash() const
    {
        if constexpr (std::is_pointer_v<T>) return ~(uint32_t)reinterpret_cast<uintptr_t>(value);
        else return ~(uint32_t)value;
    }
    bool operator==(const scalar &o) const { return value == o.value; }

    T value;
};

// A 32-bit number as a key (hash prefixes selected for tracing).
class univint {
public:
    univint() : value(0) {}
    univint(uint32_t v) : value(v) {}
    operator uint32_t() const { return value; }
    // The complement of the value.
    uint32_t hash() const { return ~value; }
    bool operator==(const univint &o) const { return value == o.value; }
    uint32_t value;
};

// A hard link met during a backup: device number and inode number.
class hard_link_id {
public:
    hard_link_id() : device(0), inode(0) {}
    hard_link_id(uint32_t d, uint64_t n) : device(d), inode(n) {}
    // d ^ low(n) ^ high(n) ^ (d << 19).
    uint32_t hash() const { return device ^ (uint32_t)inode ^ (uint32_t)(inode >> 32) ^ (device << 19); }
    bool operator==(const hard_link_id &o) const { return device == o.device && inode == o.inode; }
    uint32_t device; // the file system's device number
    uint64_t inode;  // the file's inode number
};

// How a key type hashes and compares; other key types supply hash() and ==.
template <class K> struct assockey {
    static uint32_t hash(const K &k) { return k.hash(); }
    static bool equal(const K &stored, const K &probe) { return stored == probe; }
};

template <> struct assockey<ustring> {
    static uint32_t hash(const ustring &k) { return k.hashnocase(); }
    // The stored key's own equality (case-insensitive for a plain ustring).
    static bool equal(const ustring &stored, const ustring &probe) { return stored.equalnocase(probe); }
};

template <> struct assockey<csustring> {
    static uint32_t hash(const csustring &k) { return k.hash(); }
    static bool equal(const csustring &stored, const csustring &probe) { return stored == probe; }
};

namespace assocdetail {
// Holds a map's lock (when it has one) for one operation, on every exit path.
class guard {
public:
    explicit guard(mtex *m) : m(m)
    {
        if (m) m->lock();
    }
    ~guard()
    {
        if (m) m->unlock();
    }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
private:
    mtex *m;
};
} // namespace assocdetail

template <class K, class V> class tassoc : public countptr {
public:
    // One key and its value.
    struct assocelem {
        assocelem(const K &k, const V &v, uint32_t h) : key(k), value(v), stamp(0), next(nullptr), hash(h) {}
        K key;
        V value;
        int32_t stamp;   // visit stamp of nextunvisited, 0 when created
        assocelem *next; // next element of the same bucket
        uint32_t hash;   // the key's full hash: equal keys hash alike, so a
                         // different hash skips the key comparison

        static void *operator new(size_t size) { return memman::getspace(size, "assocelem"); }
        static void operator delete(void *p, size_t size) { memman::freespace(p, size, "assocelem"); }
    };

    // A visitor handed to foreach.
    class iterator {
    public:
        virtual ~iterator() {}
        // Called once for every element, with the map's lock held.
        virtual void visit(const K &key, const V &value) = 0;

        static void *operator new(size_t size) { return memman::getspace(size, "iterator"); }
        static void operator delete(void *p, size_t size) { memman::freespace(p, size, "iterator"); }
    };

    // An empty map of nbuckets buckets (at least 1), with its own lock when locked.
    explicit tassoc(uint32_t nbuckets = 32, bool locked = true);
    tassoc(const tassoc &) = delete;
    tassoc &operator=(const tassoc &) = delete;
    ~tassoc() override;

    // Whether e's key equals k (the key type's equality); subclasses may narrow it.
    virtual bool keyequals(const assocelem *e, const K &k) const { return assockey<K>::equal(e->key, k); }
    // Replaces the value of k, or adds the pair.
    virtual void set(const K &k, const V &v);
    // Adds the pair and returns true; when k is present changes nothing,
    // copies its value to existing and returns false.
    virtual bool add(const K &k, const V &v, V &existing);
    // Removes k, copying its value out; false (and a default value) when absent.
    virtual bool remove(const K &k, V &out);
    // remove with the value discarded.
    virtual bool erase(const K &k);
    // The value of k; a default-constructed V when absent.
    virtual V get(const K &k) const;
    // Copies the value of k out and returns true; false (out untouched) when absent.
    virtual bool lookup(const K &k, V &out) const;
    virtual bool contains(const K &k) const;
    // Removes every element; the bucket array and the cursor stay.
    virtual void clear();
    // Takes one element out, draining bucket by bucket from the cursor; false when empty.
    virtual bool pop(K &key, V &value);
    // The next element whose stamp is below stamp, marked with it; false when
    // none is left. Calling it with one stamp until false visits every element once.
    virtual bool nextunvisited(K &key, V &value, int32_t stamp);
    // Whether evict may remove this element; never, unless a subclass says so.
    virtual bool shouldevict(void *arg, const K &key, const V &value) const;
    // Removes the shouldevict elements of one bucket (-1: the cursor's bucket,
    // and the cursor moves on); returns how many.
    virtual int evict(void *arg, int bucket = -1);
    // evict over every bucket; the sum of their counts.
    virtual int evictall(void *arg);
    // Every key, buckets in order, each bucket from its newest element.
    virtual std::vector<K> keys() const;
    // Appends every key to out, in the order of keys.
    virtual void getkeys(std::vector<K> &out) const;
    // Calls it.visit for every element (in the order of keys); returns how many.
    virtual int foreach(iterator &it) const;

    // Number of elements (a plain read; a quick emptiness test without the lock).
    int32_t count() const { return nelems.load(std::memory_order_relaxed); }
    // Grows with every change of the contents (a value set, an element added
    // or removed, a clear), so a holder that keeps what it read can tell
    // whether to read again. A plain read, like count.
    uint64_t changecount() const { return changes.load(std::memory_order_relaxed); }
    uint32_t nbuckets() const { return nbucket; }

    static void *operator new(size_t size) { return memman::getspace(size, "tassoc"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "tassoc"); }

private:
    // Changes a counter. Every writer holds the map's lock or owns the map,
    // so a plain add suffices; the atomic only makes the lock-free reads of
    // count and changecount well defined.
    template <class C> static void bump(std::atomic<C> &c, std::type_identity_t<C> by)
    {
        c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    // The link that points at the element of k (whose hash is h), or at the
    // null end of its bucket's chain.
    assocelem **findlink(uint32_t h, const K &k) const;
    // Unlinks and frees the element *link points at.
    void unlinkfree(assocelem **link);

    mtex *lock;                  // own mutex (error-checking), or null for an unlocked map
    uint32_t nbucket;            // bucket count, fixed
    assocelem **table;           // nbucket chain heads
    std::atomic<int32_t> nelems; // number of elements
    std::atomic<uint64_t> changes{0}; // changes of the contents so far (changecount)
    uint32_t cursor;             // where pop, nextunvisited and evict resume
};

// ---------------------------------------------------------------- implementation

template <class K, class V>
tassoc<K, V>::tassoc(uint32_t nbuckets, bool locked)
    : lock(nullptr), nbucket(nbuckets ? nbuckets : 1), table(nullptr), nelems(0), cursor(0)
{
    if (locked) lock = new mtex(false);
    try {
        size_t bytes = sizeof(assocelem *) * nbucket;
        table = (assocelem **)memman::getspace_sized(bytes, "scalar<T>[]");
        memset((void *)table, 0, bytes);
    } catch (...) { // frees the lock for any failure, which goes on unchanged
        delete lock;
        throw;
    }
}

template <class K, class V> tassoc<K, V>::~tassoc()
{
    clear();
    memman::freespace_sized(table, "scalar<T>[]");
    delete lock;
}

template <class K, class V>
typename tassoc<K, V>::assocelem **tassoc<K, V>::findlink(uint32_t h, const K &k) const
{
    assocelem **link = &table[h % nbucket];
    while (*link != nullptr && ((*link)->hash != h || !keyequals(*link, k))) link = &(*link)->next;
    return link;
}

template <class K, class V> void tassoc<K, V>::unlinkfree(assocelem **link)
{
    assocelem *e = *link;
    *link = e->next;
    delete e;
    bump(nelems, -1);
    bump(changes, 1);
}

template <class K, class V> void tassoc<K, V>::set(const K &k, const V &v)
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    assocelem **link = findlink(h, k);
    bump(changes, 1);
    if (*link != nullptr) {
        (*link)->value = v;
        return;
    }
    assocelem *e = new assocelem(k, v, h);
    e->next = table[h % nbucket];
    table[h % nbucket] = e;
    bump(nelems, 1);
}

template <class K, class V> bool tassoc<K, V>::add(const K &k, const V &v, V &existing)
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    assocelem **link = findlink(h, k);
    if (*link != nullptr) {
        existing = (*link)->value;
        return false;
    }
    assocelem *e = new assocelem(k, v, h);
    e->next = table[h % nbucket];
    table[h % nbucket] = e;
    bump(nelems, 1);
    bump(changes, 1);
    return true;
}

template <class K, class V> bool tassoc<K, V>::remove(const K &k, V &out)
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    assocelem **link = findlink(h, k);
    if (*link == nullptr) {
        out = V();
        return false;
    }
    out = (*link)->value;
    unlinkfree(link);
    return true;
}

template <class K, class V> bool tassoc<K, V>::erase(const K &k)
{
    V discarded;
    return remove(k, discarded);
}

template <class K, class V> V tassoc<K, V>::get(const K &k) const
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    assocelem *e = *findlink(h, k);
    return e ? e->value : V();
}

template <class K, class V> bool tassoc<K, V>::lookup(const K &k, V &out) const
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    assocelem *e = *findlink(h, k);
    if (e == nullptr) return false;
    out = e->value;
    return true;
}

template <class K, class V> bool tassoc<K, V>::contains(const K &k) const
{
    uint32_t h = assockey<K>::hash(k);
    assocdetail::guard g(lock);
    return *findlink(h, k) != nullptr;
}

template <class K, class V> void tassoc<K, V>::clear()
{
    assocdetail::guard g(lock);
    for (uint32_t b = 0; b < nbucket; b++) {
        assocelem *e = table[b];
        table[b] = nullptr;
        while (e != nullptr) {
            assocelem *next = e->next;
            delete e;
            e = next;
        }
    }
    nelems.store(0, std::memory_order_relaxed);
    bump(changes, 1);
}

template <class K, class V> bool tassoc<K, V>::pop(K &key, V &value)
{
    assocdetail::guard g(lock);
    for (uint32_t i = 0; i < nbucket; i++) {
        if (table[cursor] != nullptr) {
            key = table[cursor]->key;
            value = table[cursor]->value;
            unlinkfree(&table[cursor]);
            return true;
        }
        cursor = (cursor + 1) % nbucket;
    }
    return false;
}

template <class K, class V> bool tassoc<K, V>::nextunvisited(K &key, V &value, int32_t stamp)
{
    assocdetail::guard g(lock);
    for (uint32_t i = 0; i < nbucket; i++) {
        for (assocelem *e = table[cursor]; e != nullptr; e = e->next) {
            if (e->stamp >= stamp) continue;
            e->stamp = stamp;
            key = e->key;
            value = e->value;
            return true;
        }
        cursor = (cursor + 1) % nbucket;
    }
    return false;
}

template <class K, class V> bool tassoc<K, V>::shouldevict(void *, const K &, const V &) const
{
    return false;
}

template <class K, class V> int tassoc<K, V>::evict(void *arg, int bucket)
{
    assocdetail::guard g(lock);
    uint32_t b;
    if (bucket < 0) {
        b = cursor;
        cursor = (cursor + 1) % nbucket;
    } else {
        b = (uint32_t)bucket;
        if (b >= nbucket) return 0;
    }
    int removed = 0;
    assocelem **link = &table[b];
    while (*link != nullptr) {
        if (shouldevict(arg, (*link)->key, (*link)->value)) {
            unlinkfree(link);
            removed++;
        } else {
            link = &(*link)->next;
        }
    }
    return removed;
}

template <class K, class V> int tassoc<K, V>::evictall(void *arg)
{
    int removed = 0;
    for (uint32_t b = 0; b < nbucket; b++) removed += evict(arg, (int)b);
    return removed;
}

template <class K, class V> std::vector<K> tassoc<K, V>::keys() const
{
    std::vector<K> out;
    out.reserve(1);
    getkeys(out);
    return out;
}

template <class K, class V> void tassoc<K, V>::getkeys(std::vector<K> &out) const
{
    assocdetail::guard g(lock);
    for (uint32_t b = 0; b < nbucket; b++)
        for (assocelem *e = table[b]; e != nullptr; e = e->next) out.push_back(e->key);
}

template <class K, class V> int tassoc<K, V>::foreach(iterator &it) const
{
    assocdetail::guard g(lock);
    int n = 0;
    for (uint32_t b = 0; b < nbucket; b++) {
        for (assocelem *e = table[b]; e != nullptr; e = e->next) {
            it.visit(e->key, e->value);
            n++;
        }
    }
    return n;
}
