// The Unix path implementation (kind 1) and the server-side path of the dedup
// product's storage nodes (kind 5), which parses like it and is always
// written with '/'. Only ordinary entries (type 7) occur; a leading separator
// roots the path, a trailing one is kept as endsWithDirsep.
//
// Thread safety: a value inside one upath, or shared read-only by copies of
// one (upath counts them); changed by one thread at a time.
#pragma once

#include "quillet/base/upath.h"

class upath_unix : public upath_base {
public:
    upath_unix();
    upath_unix(const upath_unix &o);
    // A Unix path with o's elements and attributes (whatever o's kind).
    explicit upath_unix(const upath_base &o);
    ~upath_unix() override;

    // A upath_unix with the same elements and attributes.
    upath_base *clone() const override;
    int kind() const override { return 1; }
    // Empty text: "upath_unix::push_back() Attempt to push_back empty path
    // element!" on channel 6, nothing appended, true. "/" roots a path without
    // elements; on one with elements it is refused (false) with
    // "upath_unix::pushback found dirsep in middle of string '%s'" on channel 2.
    // A type other than 7 is appended after a channel-6 line.
    bool push_back(const ustring &text, int type) override;
    // The working directory (at most 4096 bytes) joined in front of a
    // relative path; a copy when rooted or when there is no working directory.
    upath makeabsolute() const override;
    // A rooted path without its leading '/', parsed again; else a copy.
    upath makerelative() const override;
    // Non-empty pieces are entries; an empty first piece roots the path, an
    // empty last piece (not also the first) sets endsWithDirsep.
    void parse(const stringlist &pieces) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class upath_peld : public upath_unix {
public:
    upath_peld() = default;
    ~upath_peld() override;

    // The base text form, always with '/' whatever sep is asked for.
    ustring image(char sep, bool longform) const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
