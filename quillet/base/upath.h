// upath: the engine's path value: a sequence of path elements plus a few
// attribute bits, independent of how the path is written. Every directory
// element carries one; the backup cycles, restore, listing, the hard-link and
// include/exclude tables and the server catalogue pass paths as upath values
// and turn them into text only at the edges (file-system calls, log lines, XML).
//
// A path is of one platform kind, chosen when it is built from text:
//   1 Unix (upath_unix): parsed at '/', written with the separator asked for;
//   2 Windows (upath_win): parsed at '\' and '/', with drive, UNC server and
//     share, device and volume prefixes held as typed elements;
//   5 server-side (upath_peld): parsed like kind 1, always written with '/';
//     it reports kind 1, and a copy of it is a kind 1 path.
// A handle holds one implementation (upath_base). A copy of a plain Unix
// path shares it, counted, and the handle that changes a shared one first
// takes a copy of its own; copying any other handle copies the
// implementation. A handle built for any other kind holds none: it reads as
// empty, and its changes do nothing.
//
// With the root-element flag set, a rooted path of kind 1 or 5 shows its root
// as element 0 (text "/", type 8) in the handle's element-indexed operations.
//
// Thread safety: a value; one path is used by one thread at a time, and
// copies that share an implementation may be used on different threads. The
// reparse cache is the only shared structure and has its own lock; the
// process-wide switches are written before worker threads start.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

class upath;

// The implementation behind a path: the elements and the attribute word, with
// the behaviour every kind shares. The platform kinds derive from it.
class upath_base {
public:
    // Attribute bits.
    enum : uint32_t {
        startsWithDirSep = 1, // the text form begins with a separator (rooted)
        endsWithDirsep = 2,   // the text form ends with a separator
        isAbs = 4             // the path is absolute
    };
    // Element types.
    enum {
        type_none = 0,       // never set by parsing
        type_wwp = 1,        // the "?" or "." of a device prefix
        type_uncserver = 2,  // server of a UNC path
        type_uncshare = 3,   // share of a UNC path
        type_volume = 4,     // a volume name beginning "Volume{"
        type_drive = 5,      // a drive designator such as "C:"
        type_globalroot = 6, // "GLOBALROOT" and the two elements after it
        type_entry = 7,      // an ordinary entry
        type_root = 8        // the root "/" shown by the handle
    };

    upath_base();
    virtual ~upath_base();

    // A new object of the class with the same elements and attributes.
    virtual upath_base *clone() const = 0;
    // 1 for Unix and server-side paths, 2 for Windows paths; 0 here.
    virtual int kind() const { return 0; }
    // Number of elements (the root is never an element here).
    virtual int size() const { return (int)elems.size(); }
    // No elements, and rooted or ending in a separator.
    virtual bool isroot() const;
    // No elements and neither separator bit.
    virtual bool isempty() const;
    // Appends one element. Here: empty text is refused (false) with
    // "upath_base::push_back() Attempt to push_back empty path element!" on
    // output channel 6; a type other than 7 is appended after
    // "upath_base::push_back() Attempt to push_back element with type %d!".
    virtual bool push_back(const ustring &text, int type);
    // Removes the last element when there is one.
    virtual void pop_back();
    // Removes the first element, then clears startsWithDirSep and isAbs.
    virtual void pop_front();
    // startsWithDirSep here (Windows: isAbs).
    virtual bool isabsolute() const;
    // The path made absolute / relative (each kind).
    virtual upath makeabsolute() const = 0;
    virtual upath makerelative() const = 0;
    // A new path of the same kind with the elements max(i, 0) to min(j,
    // size - 1) and the whole attribute word (no elements when i > j).
    virtual upath slice(int i, int j, bool plain) const;
    // This path (parsed again as kind 1 from its "/" form) with other's
    // elements appended; joining "." changes nothing.
    virtual upath operator/(const upath_base &other) const;
    virtual upath join(const upath_base &other) const;
    // Equality of the elements and their types under a mode: 3 ignores case,
    // 1 ignores case between Windows paths, any other mode is exact.
    virtual bool compare(const upath_base &other, int mode) const;
    // The text form with separator sep (longform is for Windows paths).
    virtual ustring image(char sep, bool longform) const;
    // Debug lines of the elements and attributes ("--- Dumping %s upath"
    // first when label is not empty).
    virtual void dump(const char *label) const;
    // No elements, attribute word 0.
    virtual void clear();
    // Fills the path from a list of text pieces (each kind).
    virtual void parse(const stringlist &pieces) = 0;
    // Element i with its type (7 here); false when i is out of range.
    virtual bool elem(int i, ustring &text, int &type) const;
    // Index of the first / last element of a type: for type 7, 0 / size - 1
    // unless the path is empty; -1 otherwise.
    virtual int firstindex(int type) const;
    virtual int lastindex(int type) const;

    // A new implementation of kind 1, 2 or 5 parsed from text; any other kind
    // gives null with "upath_base::init_helper() (%d) returning nul impl!" on
    // output channel 6. The caller owns the result.
    static upath_base *init_helper(const ustring &text, int kind);
    // A copy by the source's kind: kind 1 a upath_unix (also for a
    // server-side source), 2 a upath_win, 3 null (with "upath_base::init_helper()
    // (%d) returning nul m_impl!"), any other the object's own clone.
    static upath_base *clonebykind(const upath_base &src);
    // A copy of a list of pieces; with decode, every "&name;" inside a piece
    // is replaced by the character it names (an '&' without ';' stays).
    static stringlist splitpieces(const stringlist &pieces, bool decode);

    // Sets or clears attribute bits (startsWithDirSep, endsWithDirsep, isAbs).
    void setattr(uint32_t bits, bool on);
    // True when any of the bits is set.
    bool testattr(uint32_t bits) const { return (attrs & bits) != 0; }
    uint32_t attributes() const { return attrs; }
    void setattributes(uint32_t bits) { attrs = bits; }
    // The element texts, outermost first.
    const std::vector<ustring> &elements() const { return elems; }

protected:
    upath_base(const upath_base &o);
    upath_base &operator=(const upath_base &) = delete;

    // Appends without any check (for copies and slices).
    void appendraw(const ustring &text) { elems.push_back(text); }
    // The elements joined by sep with the separator bits (the base text form).
    ustring baseimage(char sep) const;

    std::vector<ustring> elems; // elements, never empty strings
    uint32_t attrs;             // startsWithDirSep, endsWithDirsep, isAbs

private:
    friend class upath;
    // The handles that hold this one; a copy made by its class starts with 1.
    mutable std::atomic<uint32_t> holders{1};
};

class upath {
public:
    // Kind numbers of the text forms.
    enum { unixkind = 1, windowskind = 2, peldkind = 5 };

    // A path of kind parsed from text; the default path is the empty kind 1 path.
    explicit upath(const ustring &text = ustring(), int kind = unixkind, uint8_t rootelem = 0);
    // A path holding a copy of impl (root-element flag clear).
    explicit upath(const upath_base &impl);
    // A copy of parent with name pushed at the end as an entry. Its "/" form
    // is made here once and kept until the path changes: the walk asks for an
    // entry's text many times over.
    upath(const upath &parent, const ustring &name);
    upath(const upath &o);
    upath &operator=(const upath &o);
    // Takes o's value; o keeps this path's old one.
    upath &operator=(upath &&o) noexcept;
    ~upath();

    // The kind 1 path that the text "/" followed by name parses to; name is
    // not empty and holds no '/'.
    static upath rootedentry(const ustring &name);
    // A path that takes over impl (made by its class's new; may be null).
    static upath adopt(upath_base *impl, uint8_t rootelem = 0);
    // The implementation (null for a path of an unknown kind).
    const upath_base *getimpl() const { return impl; }

    // ---- process-wide switches ----
    // The path trace switch: restore checks, reparse, mount-path and volume
    // mapping lines are written only while it is on.
    static void settracing(bool on);
    static bool tracing();
    // Lets an element be "/" itself (push_back then skips the root test).
    static void setslashinelements(bool on);
    static void SetNeedToCheckForCrossVolReparsePoints(bool on);
    static void setReparseCacheEnabled(bool on);

    // ---- queries ----
    int kind() const;
    bool isempty() const;
    bool isroot() const;
    // Attribute bit startsWithDirSep / endsWithDirsep.
    bool isabsolute() const;
    bool hastrailingsep() const;
    // The implementation's absoluteness (Windows: isAbs).
    bool isfullpath() const;
    // Elements, plus one when the root counts as an element.
    int numelems() const;
    // Text of element i as numelems counts ("/" for a counted root); empty
    // text out of range.
    ustring elem(int i) const;
    // The same with its type (8 for the root); false out of range.
    bool elemtyped(int i, ustring &text, int &type) const;
    // Index of the first element of type as numelems counts; -1 when none.
    int elemindex(int type) const;
    // Text of the last element; "/" for a path without elements whose root
    // counts, else empty text.
    ustring stripdir() const;
    // The text form with sep.
    ustring image(char sep, bool longform = false) const;
    ustring unix_image() const { return image('/'); }
    int unix_imagelength() const { return unix_image().length(); }
    // Element-wise equality under a mode (upath_base::compare); == is mode 0.
    bool equals(const upath &o, int mode) const;
    bool operator==(const upath &o) const { return equals(o, 0); }
    bool operator!=(const upath &o) const { return !equals(o, 0); }
    // Fewer elements first; equal counts by the exact "/" forms.
    bool operator<(const upath &o) const;
    // True when ancestor has fewer elements and equals this path's first ones.
    bool isunder(const upath &ancestor) const;
    // "-- dumping %s upath --" when label is not empty, then the elements.
    void dump(const char *label) const;

    // ---- changes ----
    // Appends an element. "/" roots a path without elements (and is ignored
    // with "Attempt to added root element to non-empty path" on channel 2 on
    // one with elements); empty text is refused (false).
    bool push_back(const ustring &element, int type = upath_base::type_entry);
    // Appends every element of other as an entry.
    void push_back_path(const upath &other);
    // Becomes the default path, the empty kind 1 path.
    void clear();
    // Removes the last element; keeptrailing sets endsWithDirsep.
    void pop_back(bool keeptrailing = false);
    void pop_front();
    void setabsolute(bool on);
    void settrailingsep(bool on);
    // Puts text in front of a relative path (refused on an absolute one).
    bool push_front(const ustring &text);

    // ---- derived paths ----
    // other appended to this path (a copy of the other side when one is empty).
    upath operator/(const upath &other) const;
    upath join(const upath &other) const;
    // Without the last element (and its prefix for server, volume and
    // global-root elements); the parent of "/" is "/".
    upath parent() const;
    // Elements i to j as numelems counts.
    upath slice(int i, int j, bool plain = false) const;
    // The part before (before) or from (!before) the run of elements of type:
    // fromfirst includes the run, otherwise it is left out. An empty kind 1
    // path when no element has the type.
    upath sliceattype(int type, bool before, bool fromfirst, bool plain = false) const;
    // "." and ".." resolved (kind 1 result); leading ".." are kept.
    upath normalize() const;
    upath makeabsolute() const;
    upath makerelative() const;
    // The mount prefix: the absolute path cut before its first entry, with a
    // trailing separator ("/" for a Unix path).
    static upath getMountPath(const upath &path);

    // ---- Windows prefixes ----
    bool isuncserver() const;
    bool hasdeviceprefix() const;
    bool isglobalrootpath() const;
    bool isvolumepath() const;
    bool isdrivepath() const;

    // ---- restore checks ----
    // False for a UNC server without share, a short global-root path and a
    // bare volume path.
    bool isResolvablePath() const;
    bool isCreatableForRestore() const;

    // ---- reparse points (none on this platform) ----
    bool hasReparsePoint() const;
    // Stores value under the "/" form of the path (of its parent with
    // useparent); false when the cache already holds more than 1000 entries.
    static bool reparsecache_insert(const upath &path, bool useparent, int32_t value);
    // The value stored for path; false when there is none.
    static bool reparsecache_lookup(const upath &path, int32_t &value);
    // Debug lines of at most limit entries.
    static void reparsecache_dump(const char *label, int limit);

    // ---- lists of paths ----
    static void printlist(const std::vector<upath> &paths, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // Each "/" form in single quotes followed by a blank.
    static ustring listimage(const std::vector<upath> &paths);
    static void printmap(const std::map<upath, upath> &paths, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    static void printmultimap(const std::map<upath, std::vector<upath>> &paths, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    static std::vector<ustring> imagelist(const std::vector<upath> &paths);
    // Appends one kind 1 path per string; returns how many.
    static int appendpaths(std::vector<upath> &paths, const stringlist &texts);

private:
    // Takes over impl.
    upath(upath_base *taken, uint8_t rootelem) : rootelem(rootelem), impl(taken) {}
    // True when the root shows as element 0.
    bool rootcounts() const;
    // Forgets the kept "/" form; every change of the path calls it first.
    void changing() { kept = 0; }
    // What a copy of the handle holding from holds: from itself, counted,
    // for a plain Unix path (the walk copies every entry's path several
    // times over), else a copy by kind.
    static upath_base *share(const upath_base *from);
    // Lets go of impl, deleting it when this handle was its last holder.
    static void release(upath_base *impl);
    // The implementation to change: this handle's own, copied first when shared.
    upath_base *own();

    uint8_t rootelem;  // the root counts as an element when rooted (kinds 1 and 5)
    uint8_t kept = 0;  // 1: slashform is impl->image('/', false) of the path as it is
    upath_base *impl;  // owned; null for an unknown kind
    ustring slashform; // the kept "/" form (see kept)
};
