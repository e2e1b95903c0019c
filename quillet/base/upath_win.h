// The Windows path implementation (kind 2): parsed at '\' and '/', with the
// device prefix ("\\?\" or "\\.\"), UNC server and share, volume name, drive
// letter and "GLOBALROOT" device elements held as typed elements in front of
// the ordinary entries, and written back in short or long ("\\?\") form.
//
// It also owns the process-wide volume mapping table, which rewrites Windows
// mount prefixes into other paths at restore time (translate_path). A path may
// carry a private table instead, shared by counted reference among its copies.
//
// Thread safety: a path is used by one thread at a time. The process-wide
// table and the reparse-point flag are written before restores start and only
// read afterwards; no lock guards them, so writers must not run concurrently
// with translations.
#pragma once

#include <map>

#include "quillet/base/countptr.h"
#include "quillet/base/upath.h"

// A volume mapping table: Windows mount prefixes to the paths they become,
// ordered by upath::operator< (element count, then the "/" forms, which carry
// the trailing separator).
class volumemap : public countptr {
public:
    volumemap() = default;
    ~volumemap() override;

    std::map<upath, upath> pairs; // key prefix -> replacement

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
typedef refcounter<volumemap> volumemapp;

class upath_win : public upath_base {
public:
    upath_win();
    upath_win(const upath_win &o);
    ~upath_win() override;

    // A copy: elements, attributes, starts and the private table's reference.
    upath_base *clone() const override;
    int kind() const override { return 2; }
    // False when endsWithDirsep is set, else true exactly without elements.
    bool isempty() const override;
    // Appends text with its type (types above 8 are refused with
    // "upath_win::push_back() element type %d!" on channel 6); device, server
    // and drive elements make the path absolute.
    bool push_back(const ustring &text, int type) override;
    void pop_back() override;
    // isAbs.
    bool isabsolute() const override;
    upath makeabsolute() const override;
    // The Unix path parsed from the "/" form.
    upath makerelative() const override;
    // Elements i to j with their types (entries when plain; plain with i > 0
    // also drops isAbs) and the attribute word.
    upath slice(int i, int j, bool plain) const override;
    // The text form with separator sep; longform writes the "\\?\" prefix
    // (and "UNC" for a server) even when the path was not parsed with it.
    ustring image(char sep, bool longform) const override;
    void dump(const char *label) const override;
    void clear() override;
    void parse(const stringlist &pieces) override;
    bool elem(int i, ustring &text, int &type) const override;
    int firstindex(int type) const override;
    int lastindex(int type) const override;

    // Type of element i (0 when out of range).
    int elemtype(int i) const;
    // Makes the path translate through its own table instead of the process-wide one.
    void settranslationtable(const volumemapp &table) { translationtable = table; }

    // ---- the process-wide volume mapping table ----
    // Inserts or replaces a pair (ignored when either path has no elements).
    static void add_volume_mapping(const upath &key, const upath &value);
    // Adds every pair of a table in order.
    static void add_volume_mappings(const std::map<upath, upath> &table);
    // Adds the pairs of "key=value" texts (Unix paths; the key gets a trailing
    // separator); texts that do not split into two parts are skipped.
    static void set_volume_mappings(const stringlist &texts);
    static void clear_volume_mappings();
    // A copy of the process-wide table.
    static std::map<upath, upath> volume_mappings();
    // path with its longest mapped mount prefix replaced (translated set); a
    // copy of path, translated false, when no prefix down to a single element
    // is mapped.
    static upath translate_path(const upath &path, bool &translated);
    // Whether translations check the path for reparse points first (a hook
    // that does nothing on this platform).
    static void SetNeedToCheckForReparsePoints(bool on);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    // The first index of each element type, -1 when absent.
    void resetstarts();

    volumemapp translationtable; // private table; empty: the process-wide one
    int32_t starts[9];           // first element index of each type, -1 when absent
};
