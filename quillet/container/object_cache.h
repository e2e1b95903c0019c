// object_cache: a small least-recently-used cache of values by key, used by a
// container to keep the files of previous backups open between objects. Keys
// are ustrings compared exactly: they hold appliance paths and client ids,
// which are case-sensitive, so two that differ in case are two files.
//
// Thread safety: every operation takes the cache's own mutex, so several
// threads may share one cache.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

template <class K, class V> class object_cache {
public:
    // An empty cache holding at most limit entries (0: it never keeps any).
    explicit object_cache(uint32_t limit) : counter(0), limit(limit)
    {
        pthread_mutex_init(&lock, nullptr);
    }
    ~object_cache()
    {
        clear();
        pthread_mutex_destroy(&lock);
    }
    object_cache(const object_cache &) = delete;
    object_cache &operator=(const object_cache &) = delete;

    // On a hit, copies the value to out, marks the entry as the most recently
    // used and returns true; false (out untouched) when the key is absent.
    bool lookup(const K &key, V &out)
    {
        pthread_mutex_lock(&lock);
        bool hit = false;
        for (entry &e : entries) {
            if (e.key == key) {
                e.stamp = counter++;
                out = e.value;
                hit = true;
                break;
            }
        }
        pthread_mutex_unlock(&lock);
        return hit;
    }

    // Stores value under key: a present key gets the new value and becomes the
    // most recent; otherwise the least recently used entries make room first.
    void insert(const K &key, const V &value)
    {
        pthread_mutex_lock(&lock);
        for (entry &e : entries) {
            if (e.key == key) {
                e.value = value;
                e.stamp = counter++;
                pthread_mutex_unlock(&lock);
                return;
            }
        }
        while (!entries.empty() && entries.size() >= limit) {
            // Among equal stamps the last entry goes.
            size_t victim = 0;
            for (size_t i = 1; i < entries.size(); i++)
                if (entries[i].stamp <= entries[victim].stamp) victim = i;
            entries.erase(entries.begin() + victim);
        }
        if (limit > 0) entries.push_back(entry{key, value, counter++});
        pthread_mutex_unlock(&lock);
    }

    // Drops every entry, releasing keys and values under the mutex.
    void clear()
    {
        pthread_mutex_lock(&lock);
        entries.clear();
        pthread_mutex_unlock(&lock);
    }

    // The number of entries now held.
    size_t size()
    {
        pthread_mutex_lock(&lock);
        size_t n = entries.size();
        pthread_mutex_unlock(&lock);
        return n;
    }

    static void *operator new(size_t size) { return memman::getspace(size, "object_cache"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "object_cache"); }

private:
    // Entries in insertion order; the stamp of the last use decides eviction.
    struct entry {
        K key;
        V value;
        uint64_t stamp; // counter value at the last insert or hit
    };
    std::vector<entry> entries;
    uint64_t counter;      // next stamp to hand out
    uint32_t limit;        // most entries kept
    pthread_mutex_t lock;  // guards entries and counter
};
