// stringlist: the engine's ordered list of ustring values (option lists, path
// components, tokens of parsed text, report lines). It is one pointer; the
// storage is made only when the first element arrives, so empty lists cost
// nothing. Putting a string in a list shares its body, never copies its text.
// The operations that cut a text into a list are ustring::split, tokenize,
// tokenizequoted and splitfirst (ustringlist.cpp).
//
// Thread safety: none. One thread at a time may change a list, and readers
// must not run meanwhile; the elements' bodies may be shared with any thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "quillet/base/ustring.h"

class upath;

class stringlist {
public:
    // Empty, without storage.
    stringlist() : impl(nullptr) {}
    // A copy always has storage (an empty source gives empty storage).
    stringlist(const stringlist &o);
    stringlist &operator=(const stringlist &o);
    stringlist(stringlist &&o) noexcept;
    stringlist &operator=(stringlist &&o) noexcept;
    ~stringlist();

    // The elements of v in order (the list has storage even when v is empty).
    explicit stringlist(const std::vector<ustring> &v);
    // The same, taking v's elements over without touching their bodies.
    explicit stringlist(std::vector<ustring> &&v);
    // The text of each path, written with '/' separators.
    explicit stringlist(const std::vector<upath> &paths);
    // The elements in order (empty for a list without storage).
    std::vector<ustring> tovector() const;

    uint32_t size() const;
    bool empty() const { return size() == 0; }
    // Element i; out of range logs "stringlist::[] index %ld >= this->size() %ld"
    // (except on a list without storage) and gives a static empty string.
    const ustring &operator[](unsigned i) const;
    // First and last element; a static empty string for a list without storage.
    const ustring &front() const;
    const ustring &back() const;
    // Some element's own equality (case-insensitive for plain strings) holds with value.
    bool contains(const ustring &value) const;

    void push_back(const ustring &value);
    // Inserts before position index (at most size()).
    void insert(unsigned index, const ustring &value);
    // Appends all of o's elements in order.
    void append(const stringlist &o);
    void reserve(unsigned n);
    // Releases every element; the storage stays.
    void clear();
    // Removes the last element; a list without storage is left alone.
    void pop_back();

    // Logs "-- dumping %s stringlist --" and one "   '%s'" line per element.
    void dump(const char *name) const;
    // The first n elements joined by sep, with " ..." when the list was cut.
    ustring join(char sep, unsigned n = ~0u) const;

private:
    struct stringlistimpl;
    void destroy();
    stringlistimpl *impl; // null until the first insertion, copy or assignment
};
