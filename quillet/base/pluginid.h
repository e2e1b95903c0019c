// Plug-in ids and the small client-side ids around them: the plug-in id of a
// backup (thousands = client operating-system family, remainder = plug-in
// type), the plug-in id filter of backup listings, the work-order id, the four
// client strings, a 64-bit numeric id, and the name tables of client
// operating systems and plug-in types.
//
// Thread safety: values are used by one thread at a time. The name tables and
// the process-wide constants are built on first use and then only read, so
// any thread may call the static members; the process-wide filter
// (pluginidlist::filter) is filled during start-up and read afterwards.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

// The client operating-system family of a family number (0, 1000, ... 15000);
// the empty text for any other number.
ustring clientos_name(int32_t family);

// The display name of a plug-in type number (-1, 0, 1-56, 101-103, 999); the
// empty text for any other number.
ustring plugintype_name(int32_t type);

// A plug-in id: a number and the name of its plug-in type. number is -1 when
// unset; otherwise family (number / 1000 * 1000) plus variant (number % 1000).
class pluginid
{
  public:
    // Empty name, number -1.
    pluginid();
    // The given name and number, taken as they are.
    pluginid(const ustring &name, int32_t number);
    // number as given; the name is the plug-in type name of the variant,
    // except for variant 999 or a negative remainder (then empty).
    explicit pluginid(int32_t number);
    // family + variant; the name is the plug-in type name of the variant when
    // the variant, taken unsigned, is below 999, else empty.
    static pluginid fromparts(int32_t family, int32_t variant);

    const ustring &name() const { return idname; }
    int32_t number() const { return idnumber; }
    // The client operating-system part: number / 1000 * 1000.
    int32_t family() const { return idnumber / 1000 * 1000; }
    // The plug-in type part: number % 1000 (negative for a negative number).
    int32_t variant() const { return idnumber % 1000; }
    // Ids below 1000 carry no family; they are taken as id + 1000.
    int32_t normalized() const { return idnumber < 1000 ? idnumber + 1000 : idnumber; }
    // "%d-%s": number and name.
    ustring text() const;
    // Names equal without regard to case, and numbers equal.
    bool operator==(const pluginid &o) const;
    bool operator!=(const pluginid &o) const { return !(*this == o); }
    // Number -1 and an empty name.
    bool isempty() const;

    // Process-wide constants: the empty id, and ids 0, 101 and 102 named from
    // the plug-in type table.
    static const pluginid &emptyid();
    static const pluginid &id0();
    static const pluginid &id101();
    static const pluginid &id102();

  private:
    ustring idname;   // plug-in type name; may be empty
    int32_t idnumber; // -1 when unset
};

// A filter of plug-in ids for backup listings: an inclusion list lets through
// only ids that match an entry, an exclusion list stops the ids that match
// one; an empty list lets everything through. Texts that are not decimal
// numbers are kept, quoted, in errors for the caller to report.
class pluginidlist
{
  public:
    // Empty inclusion list.
    pluginidlist();
    // An empty list, then parse(texts, exclude).
    pluginidlist(const stringlist &texts, bool exclude);
    virtual ~pluginidlist();

    // Sets the mode to exclude and appends one entry per decimal text; any
    // other text (also a number too large for 32 bits) is added to errors as
    // "\"%s\" " and logged as a trace line. Returns the number of texts examined.
    int parse(const stringlist &texts, bool exclude);
    // Whether the filter stops the backup of plug-in id: an entry matches
    // when its number is the id, the id's family or the id's variant.
    bool excludes(int32_t id) const;
    // Back to an empty inclusion list without errors.
    void clear();

    const std::vector<pluginid> &entries() const { return ids; }
    size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }
    // Set: an exclusion list; clear: an inclusion list.
    bool isexclude() const { return exclude; }
    // The rejected texts, each quoted and followed by a blank; empty when none.
    const ustring &errors() const { return rejected; }

    // The process's own filter, empty until the options fill it.
    static pluginidlist &filter();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    std::vector<pluginid> ids; // entries in the order given
    bool exclude;              // exclusion list when set
    ustring rejected;          // rejected texts, quoted, blank after each
};

// The four client strings of a backup, addressed by the numbers 1 to 4.
// "0" in a field means unset just as the empty text does.
class clientinfo
{
  public:
    // All four fields empty; the others fill the fields in order.
    clientinfo();
    explicit clientinfo(const ustring &f1);
    clientinfo(const ustring &f1, const ustring &f2);
    clientinfo(const ustring &f1, const ustring &f2, const ustring &f3, const ustring &f4);

    // Field n (1 to 4); "0" for any other n.
    ustring field(int n) const;
    // Sets field n (1 to 4); any other n sets all four fields to "0".
    void setfield(int n, const ustring &text);
    // n 0 is always set; fields 1-4 are set when neither empty nor "0" (any
    // case); any other n is not set.
    bool isset(int n) const;
    // The first field is empty or "0".
    bool isdefault() const;

    // Process-wide constant: the client info whose first field is "0".
    static const clientinfo &defaultinfo();

  private:
    ustring fields[4]; // fields 1 to 4
};

// A work-order id: a name, optionally followed by "#" and a sequence number.
class wid
{
  public:
    // Empty name, number -1.
    wid();
    // text split at its last "#": a non-empty all-decimal tail that fits in
    // 32 bits becomes number and the head the name; otherwise the whole text
    // is the name and number is -1.
    explicit wid(const ustring &text);
    // Parsed as above, then number replaced by the given one.
    wid(const ustring &text, int32_t number);

    // New on-demand ids named "COD-%lu" and "NAH-%lu" with the current time in
    // seconds; number -1.
    static wid cod();
    static wid nah();

    const ustring &name() const { return widname; }
    int32_t number() const { return widnumber; }
    // The name starts with "NAH-" (any case).
    bool isnah() const;
    // number is not negative.
    bool hasnumber() const { return widnumber >= 0; }
    // withnumber and a number: name "#" number; otherwise the name.
    ustring text(bool withnumber) const;
    // Names equal without regard to case, and numbers equal.
    bool operator==(const wid &o) const;
    bool operator!=(const wid &o) const { return !(*this == o); }
    // The name is empty or the id equals the one parsed from "0".
    bool isdefault() const;
    // Hash of text(true), without regard to case (equal ids hash alike).
    uint32_t hash() const;
    // text(true), then "-" and the plug-in id's text when the id is not the
    // empty one (no "-" when nothing precedes it), then "#" and sequence when
    // it is not negative; every "/" and then every blank becomes "_".
    ustring label(const pluginid &id, int32_t sequence) const;
    // label, with the second client field (blanks and "/" made "_" as in the
    // label) inserted when it is set: before the label when text(true) is
    // empty, else after the label's text(true) part and a "-".
    ustring clientlabel(const pluginid &id, const clientinfo &client, int32_t sequence) const;

    // Process-wide constants: the ids parsed from "0", "Browse" and "NAH".
    static const wid &defaultid();
    static const wid &browseid();
    static const wid &nahid();

  private:
    void parse(const ustring &text);

    ustring widname;   // the name, without "#" and number
    int32_t widnumber; // sequence number; -1 when absent
};

// An unsigned 64-bit id kept from its decimal text.
class numericid
{
  public:
    // 0.
    numericid() : idvalue(0) {}
    // set(text).
    explicit numericid(const ustring &text);

    // Back to 0.
    void clear() { idvalue = 0; }
    // The text read as a signed 32-bit decimal number (leading blanks and a
    // sign allowed, reading stops at the first non-digit); a negative number
    // is sign-extended; an empty text, one without a number or one outside 32
    // bits gives 0.
    void set(const ustring &text);
    uint64_t value() const { return idvalue; }
    // The unsigned decimal text of the value.
    ustring text() const;

  private:
    uint64_t idvalue; // the id
};
