// baseflag: one engine option ("flag") and its typed kinds.
//
// An option has a name, a help text, a help level, a value placeholder for help
// lines and a mark that tells whether it was given. Each typed kind binds the
// option to one variable of its owner (an option table) and knows how to parse a
// value text into that variable, how to show the value and which user-interface
// type it is. The option set (uflags) holds the options under their names, hands
// them the value texts it finds and reports their errors; the engine then reads
// the bound variables directly.
//
// Construction of a typed kind takes (variable, name, help, [extras,] level,
// [initial]): with an initial value the construction stores it into the
// variable at once; without one the variable keeps its current value. The
// variable belongs to the caller and must outlive every parse of the option.
//
// A rejected value leaves the variable unchanged and produces exactly one
// message through the option set's printerror.
//
// Thread safety: options are parsed and read by the thread that builds the
// option set, during start-up; nothing here locks. Only the reference count is
// atomic.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <map>
#include <stdint.h>

class uflags;

class baseflag : public countptr
{
  public:
    // The reference count starts at 0: the option set takes one per name entry.
    baseflag(const ustring &name, const ustring &help, int level);
    ~baseflag() override;
    baseflag(const baseflag &) = delete;
    baseflag &operator=(const baseflag &) = delete;

    // Parses text (never null) into the bound variable; true when accepted. A
    // bad value is reported once through flags.printerror and changes nothing.
    virtual bool parse(const char *text, uflags &flags) = 0;
    // The bracketed current value of help lines; empty when unset, zero or false.
    virtual ustring defaulttext() const = 0;
    // The user-interface type name ("checkbox", "integer", "textbox", ...).
    virtual ustring uitype() const = 0;
    // The current value as text.
    virtual ustring valuetext() const = 0;
    // True when a one-letter use takes the next argument as its value.
    virtual bool requiresvalue() const = 0;
    // True when the value is a secret, masked wherever it is recorded or shown.
    virtual bool ishidden() const { return false; }

    // Parses the environment variable envname when the name is not empty and the
    // variable is set to a non-empty text; the option does not count as given.
    void parseenv(const ustring &envname, uflags &flags);

    const ustring &getname() const { return name; }
    const ustring &gethelp() const { return help; }
    int getlevel() const { return level; }
    void setlevel(int newlevel) { level = (int8_t)newlevel; }
    // Placeholder after the equals sign in help lines ("N", "NAME", "FILE", ...).
    const ustring &getvaluename() const { return valuename; }
    void setvaluename(const ustring &text) { valuename = text; }
    // ", -v, --verbose" for the aliases registered so far (the option set writes it).
    const ustring &getaliastext() const { return aliastext; }
    void setaliastext(const ustring &text) { aliastext = text; }
    // Set by the option set whenever it applies a value; never cleared.
    bool isgiven() const { return given; }
    void setgiven() { given = true; }

    // Options without a class of their own come from the pool as "baseflag".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    ustring valuename; // help-line placeholder; empty shows no equals sign
    int8_t level;      // help level: listed when the set's level is 0 or not below it
    ustring aliastext; // ", -a, --alias" texts appended by the option set
    bool given;        // a value was applied
    ustring name;      // the name without dashes
    ustring help;      // the help text
};

// The slots every kind fills in, and its pool ("<class>" in the memory manager).
#define BASEFLAG_SLOTS                                                                                       \
    bool parse(const char *text, uflags &flags) override;                                                    \
    ustring defaulttext() const override;                                                                    \
    ustring uitype() const override;                                                                         \
    ustring valuetext() const override;                                                                      \
    bool requiresvalue() const override;                                                                     \
    static void *operator new(size_t size);                                                                  \
    static void operator delete(void *p, size_t size);

// The kinds bound to one variable of their value type and nothing else:
// (class, value type). Each is constructed as (variable, name, help, level
// [, initial]), fills in the slots and comes from the pool of its name.
//   boolflag      a switch: an empty text, "on" or "true" switch it on, "off" or "false" off
//   longlongflag  a signed 64-bit number, converted as unsigned with base prefixes (0x, 0)
//   biglongflag   a signed 64-bit number in decimal, shown without brackets
//   doubleflag    a double; the whole text must be one number
//   floatflag     a float; the whole text must be one number
//   stringflag    a text, stored as given
#define BASEFLAG_TYPED_KINDS(X)                                                                              \
    X(boolflag, bool)                                                                                        \
    X(longlongflag, int64_t)                                                                                 \
    X(biglongflag, int64_t)                                                                                  \
    X(doubleflag, double)                                                                                    \
    X(floatflag, float)                                                                                      \
    X(stringflag, ustring)

#define BASEFLAG_TYPED_KIND(kind, type)                                                                      \
    class kind : public baseflag                                                                             \
    {                                                                                                        \
      public:                                                                                                \
        kind(type *variable, const ustring &name, const ustring &help, int level, const type &initial);      \
        kind(type *variable, const ustring &name, const ustring &help, int level);                           \
        ~kind() override;                                                                                    \
        BASEFLAG_SLOTS                                                                                       \
                                                                                                             \
      protected:                                                                                             \
        type *value; /* the bound variable */                                                                \
    };
BASEFLAG_TYPED_KINDS(BASEFLAG_TYPED_KIND)
#undef BASEFLAG_TYPED_KIND

// A signed 32-bit number (decimal, 0x hexadecimal or 0 octal), optionally in a range.
class intflag : public baseflag
{
  public:
    intflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    intflag(int32_t *variable, const ustring &name, const ustring &help, int level);
    // With the range minvalue..maxvalue (maxvalue 0: no range).
    intflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial,
            int32_t minvalue, int32_t maxvalue);
    ~intflag() override;

    BASEFLAG_SLOTS

    // Sets the accepted range; maxvalue 0 means no range.
    void setrange(int32_t low, int32_t high)
    {
        minvalue = low;
        maxvalue = high;
    }
    int32_t getminvalue() const { return minvalue; }
    int32_t getmaxvalue() const { return maxvalue; }

  protected:
    // The intflag rules: conversion, range, 32-bit width; stores on success.
    bool parsenumber(const char *text, uflags &flags);

    int32_t *value;   // the bound variable
    int32_t minvalue; // lowest accepted value when maxvalue is not 0
    int32_t maxvalue; // highest accepted value; 0 means no range
};

// A level: each use without a value adds 1; a value sets it as intflag does.
class levelflag : public intflag
{
  public:
    levelflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    levelflag(int32_t *variable, const ustring &name, const ustring &help, int level);
    ~levelflag() override;

    bool parse(const char *text, uflags &flags) override;
    bool requiresvalue() const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A bit set given as numbers joined by plus signs ("1+4"); a leading plus sign
// ORs every number into the current value instead of replacing it.
class debugflag : public intflag
{
  public:
    debugflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    debugflag(int32_t *variable, const ustring &name, const ustring &help, int level);
    ~debugflag() override;

    bool parse(const char *text, uflags &flags) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A text of at most maxlength bytes; a longer one is cut, with a warning.
class stringnflag : public stringflag
{
  public:
    // maxlength 0 or less: unlimited.
    stringnflag(ustring *variable, const ustring &name, const ustring &help, int32_t maxlength, int level,
                const ustring &initial);
    stringnflag(ustring *variable, const ustring &name, const ustring &help, int32_t maxlength, int level);
    ~stringnflag() override;

    bool parse(const char *text, uflags &flags) override;
    int32_t getmaxlength() const { return maxlength; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    int32_t maxlength; // bytes kept; 0 or less means unlimited
};

// A path: backslashes become slashes and repeated separators collapse.
class pathflag : public stringflag
{
  public:
    pathflag(ustring *variable, const ustring &name, const ustring &help, int level, const ustring &initial);
    pathflag(ustring *variable, const ustring &name, const ustring &help, int level);
    ~pathflag() override;

    bool parse(const char *text, uflags &flags) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A secret text (passwords, tokens, session tickets): masked in every listing,
// record and trace; only plainvaluetext gives the value itself.
class hiddenstringflag : public stringflag
{
  public:
    hiddenstringflag(ustring *variable, const ustring &name, const ustring &help, int level,
                     const ustring &initial);
    hiddenstringflag(ustring *variable, const ustring &name, const ustring &help, int level);
    ~hiddenstringflag() override;

    bool parse(const char *text, uflags &flags) override;
    // One asterisk per byte, at most 16, in brackets; empty for an empty value.
    ustring defaulttext() const override;
    ustring uitype() const override;
    // Sixteen asterisks for any non-empty value.
    ustring valuetext() const override;
    bool ishidden() const override;
    // The unmasked value.
    virtual ustring plainvaluetext() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A list that every use appends to; with split, a use adds the comma-separated
// pieces of its text (commas inside quotes do not split, one pair of enclosing
// quotes is removed from a piece).
class listflag : public baseflag
{
  public:
    // A non-empty initial text is appended as one element, not split.
    listflag(stringlist *variable, const ustring &name, const ustring &help, bool split, int level,
             const ustring &initial);
    ~listflag() override;

    BASEFLAG_SLOTS

    // Adds text to list whole or, with split, piece by piece (the rule of listflag).
    static void addtolist(stringlist &list, const ustring &text, bool split);

  protected:
    stringlist *value; // the bound variable
    int32_t split;     // used as bool: cut the text at commas
};

// A list holding the default and the last value given: each use clears the list,
// adds the default (when not empty) and then the text, by the rule of listflag.
class singlelistflag : public baseflag
{
  public:
    singlelistflag(stringlist *variable, const ustring &name, const ustring &help, bool split, int level,
                   const ustring &defaulttext);
    ~singlelistflag() override;

    BASEFLAG_SLOTS

  protected:
    ustring defaultvalue; // added first on every use when not empty
    stringlist *value;    // the bound variable
    int32_t split;        // used as bool: cut texts at commas
};

// An option that is no longer supported: a use prints a notice and is ignored.
class obsoleteflag : public baseflag
{
  public:
    obsoleteflag(const ustring &name, const ustring &help, int level);
    ~obsoleteflag() override;

    BASEFLAG_SLOTS
};

// Case-insensitive order of option value names (the string's own order).
struct flagnameorder {
    bool operator()(const ustring &a, const ustring &b) const { return a.lessnocase(b); }
};

// The report of an enumeration option whose text is none of its names; names
// are its legal names in order (the empty name is left out of the list).
void enumflag_reportbadname(uflags &flags, const ustring &optionname, const char *text,
                            const stringlist &names);

// An option whose value is one of the names of the enumeration T (a 32-bit
// enumeration). The names of T live in one process-wide map, filled during
// static initialisation by the code that defines T (addname) and kept until
// the process ends; names are unique and looked up without regard to case.
template <class T> class enumflag : public baseflag
{
  public:
    typedef std::map<ustring, T, flagnameorder> namemap;

    enumflag(T *variable, const ustring &name, const ustring &help, int level, T initial)
        : baseflag(name, help, level), value(variable)
    {
        valuename = "NAME";
        *value = initial;
    }
    enumflag(T *variable, const ustring &name, const ustring &help, int level)
        : baseflag(name, help, level), value(variable)
    {
        valuename = "NAME";
    }
    ~enumflag() override = default;

    // The process-wide name map of T (never destroyed, so it can be used from
    // any static initialiser or destructor).
    static namemap &names()
    {
        static namemap *map = new namemap();
        return *map;
    }
    // Registers a name of T; a name already present keeps its first value.
    static void addname(const ustring &text, T v) { names().emplace(text, v); }

    bool parse(const char *text, uflags &flags) override
    {
        const namemap &map = names();
        auto it = map.find(ustring(text));
        if (it != map.end()) {
            *value = it->second;
            return true;
        }
        stringlist legal;
        for (const auto &entry : map)
            legal.push_back(entry.first);
        enumflag_reportbadname(flags, name, text, legal);
        return false;
    }
    ustring defaulttext() const override { return valuetext(); }
    ustring uitype() const override { return "enum"; }
    ustring valuetext() const override
    {
        for (const auto &entry : names())
            if (entry.second == *value) return entry.first;
        return ustring();
    }
    bool requiresvalue() const override { return true; }

    static void *operator new(size_t size) { return memman::getspace(size, "baseflag"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "baseflag"); }

  protected:
    T *value; // the bound variable
};
