// associd: a map from numeric user or group ids to the names they had on the
// backed-up host. Ids are learnt as files are met; the backup stores the map
// as the entries "users" and "groups" ("%d:%s\n" a line, no header) and a
// restore loads them back, so ownership can be restored by name elsewhere.
// userid and groupid fill names from the user and the group database; each
// has one process-wide instance.
//
// Thread safety: the map locks itself, so threads may learn and read ids at
// once; two threads learning one id may both look it up, and the later store
// is dropped. The instances are created under a mutex.
#pragma once

#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

class associd
{
  public:
    // Resolving on, an empty map of 32 buckets.
    associd();
    virtual ~associd();
    associd(const associd &) = delete;
    associd &operator=(const associd &) = delete;

    // The system's name of id; empty when unknown or when resolving is off.
    virtual ustring lookupname(int id) const = 0;

    // The stored name of id; empty when the id is not stored.
    ustring nameof(int id) const;
    // Stores the pair unless id is stored already (its name is kept).
    void add(int id, const ustring &name);
    // Stores id with its system name (also an empty one) unless it is stored.
    void learn(int id);
    // A new list file with one line "%d:%s\n" per element, in map order.
    fileref to_file() const;
    // Adds the "id:name" lines of file (ids already stored keep their names;
    // a line without a colon stores an empty name); always 1.
    int from_file(const fileref &file);
    // Removes every element.
    void clear();
    int32_t count() const { return map.count(); }
    // Turns the system lookup on or off (off: lookupname gives empty texts).
    void setresolve(bool on) { resolve = on; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    int resolve; // 1: lookupname asks the system database

  private:
    tassoc<scalar<int>, ustring> map; // id -> name, own lock
};

class userid : public associd
{
  public:
    ustring lookupname(int id) const override;
    // The process-wide instance, created on first use.
    static userid *instance();
    // Destroys the instance (when it exists) and clears its pointer.
    static void shutdown();
};

class groupid : public associd
{
  public:
    ustring lookupname(int id) const override;
    static groupid *instance();
    static void shutdown();
};
