// The engine's option tables as data: one row per option (its kind, name,
// bound variable, help, level, default, value name, aliases, help sections
// and range), and the one routine that registers a table's rows in order.
// The registration steps are those every row needs: register the option
// (plainly, or with help sections and a tool), replace its value name when
// the row names one, then add its aliases in order.
//
// A row binds a member of the table's class (or of a base), a process-wide
// variable, or, for an option whose kind a row cannot describe (an
// enumeration's type, a kind of the table's own), the function that makes
// the option. The kind decides which of these the row holds; each table
// asserts at compile time that every row's member fits its kind (fits).
//
// Thread safety: rows are constants; registering them is part of building an
// option set, by one thread during start-up.
#pragma once

#include "quillet/options/compflag.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/streamflags.h"
#include "quillet/options/uflags_ext.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stddef.h>
#include <stdexcept>
#include <stdint.h>
#include <type_traits>

namespace optiontable
{

// Replaces the value name of flag (registered in set) with valuename (null:
// the kind's own keeps), then adds the count aliases in order (null: none).
inline void setnames(uflags &set, baseflag *flag, const char *valuename, const char *const *aliases,
                     size_t count)
{
    if (valuename != nullptr) flag->setvaluename(valuename);
    for (size_t i = 0; i < count; i++)
        if (aliases[i] != nullptr) set.addalias(flag, aliases[i]);
}

// Registers flag (not null) with the plain registration and no environment
// variable, then names it (setnames). Returns flag.
template <class F>
F *add(uflags &set, F *flag, const char *valuename = nullptr,
       std::initializer_list<const char *> aliases = {})
{
    set.addflag(flag, ustring());
    setnames(set, flag, valuename, aliases.begin(), aliases.size());
    return flag;
}

// The same with a help entry of sections and tool, and the environment
// variable envname (null: none).
template <class F>
F *addsectioned(uflags_ext &set, F *flag, const char *envname, int32_t sections, int32_t tool,
                const char *valuename = nullptr, std::initializer_list<const char *> aliases = {})
{
    set.addflag(flag, envname != nullptr ? ustring(envname) : ustring(), sections, tool);
    setnames(set, flag, valuename, aliases.begin(), aliases.size());
    return flag;
}

// The option class that parses a row's value, with the variable type it binds.
enum class kind : int8_t {
    // bool
    boolean,      // boolflag
    outputswitch, // outmodflag
    // int32_t
    integer,            // intflag, in the row's range
    verbosity,          // verbflag
    tristate,           // tristateflag
    paralleltype,       // paralleltypeflag
    compression,        // compflag, in the row's range
    freezemethod,       // freezemethodflag, in the row's range
    streamformat,       // streamformatflag
    streamformatswitch, // boolstreamformatflag: the default is the format it selects
    existingfile,       // existingfileflag
    openfile,           // openfileflag
    backupstate,        // backstateflag
    bmc,                // bmcflag
    keepoldfiles,       // deprecatedkeepoldfilesflag (no default)
    // int64_t
    longlong, // longlongflag
    // double
    real, // doubleflag
    // ustring
    text,        // stringflag
    limitedtext, // stringnflag: the range's high end is the bytes kept
    path,        // pathflag
    secret,      // hiddenstringflag
    logfile,     // logflag
    encryption,  // encryptflag
    streamfd,    // streamfdbackcompatflag (no default)
    // stringlist
    list,          // listflag, each value kept whole
    splitlist,     // listflag, each value cut at commas
    singlelist,    // singlelistflag, cut at commas; the default text is its first element
    expirelist,    // expireflag, cut at commas
    downgradelist, // ignoreerrorsflag, cut at commas
    // nothing bound
    obsolete, // obsoleteflag
    // the row's factory makes the option
    made,
};

// A row's default: a number (bool, integers, enumerations), a real, a text,
// or none (the variable keeps the value it has).
struct value {
    constexpr value() : keeps(true), number(0), real(0.0), text(nullptr) {}
    constexpr value(bool b) : keeps(false), number(b ? 1 : 0), real(0.0), text(nullptr) {}
    constexpr value(int n) : keeps(false), number(n), real(0.0), text(nullptr) {}
    constexpr value(long long n) : keeps(false), number(n), real(0.0), text(nullptr) {}
    constexpr value(double r) : keeps(false), number(0), real(r), text(nullptr) {}
    constexpr value(const char *t) : keeps(false), number(0), real(0.0), text(t) {}

    // The text as the option stores it (an empty text is the empty string).
    ustring textvalue() const { return text != nullptr && *text != '\0' ? ustring(text) : ustring(); }

    bool keeps;       // no default: the variable keeps its value
    int64_t number;   // bool, integer and enumeration defaults
    double real;      // the default of a real
    const char *text; // the default of a text or list; null for none
};

// The default of a row whose variable keeps its value.
constexpr value keep;

template <class owner> struct row;

// What a row binds: a member of owner (or of a base of owner) of one of the
// variable types of the kinds, a process-wide bool or int32_t, or the factory
// of a made option.
template <class owner> class member
{
  public:
    typedef baseflag *(*factory)(owner &set, const row<owner> &r);

    constexpr member(std::nullptr_t) : which(none), flag(nullptr) {}
    constexpr member(bool owner::*m) : which(flagmember), flag(m) {}
    constexpr member(int32_t owner::*m) : which(numbermember), number(m) {}
    constexpr member(int64_t owner::*m) : which(bignumbermember), bignumber(m) {}
    constexpr member(double owner::*m) : which(realmember), real(m) {}
    constexpr member(ustring owner::*m) : which(textmember), text(m) {}
    constexpr member(stringlist owner::*m) : which(listmember), list(m) {}
    constexpr member(bool *p) : which(processflag), processflagvar(p) {}
    constexpr member(int32_t *p) : which(processnumber), processnumbervar(p) {}
    constexpr member(factory f) : which(made), make(f) {}

    // True when the member is of the variable type kind k binds.
    constexpr bool fits(kind k) const
    {
        switch (k) {
        case kind::boolean:
        case kind::outputswitch:
            return which == flagmember || which == processflag;
        case kind::integer:
        case kind::verbosity:
        case kind::tristate:
        case kind::paralleltype:
        case kind::compression:
        case kind::freezemethod:
        case kind::streamformat:
        case kind::streamformatswitch:
        case kind::existingfile:
        case kind::openfile:
        case kind::backupstate:
        case kind::bmc:
        case kind::keepoldfiles:
            return which == numbermember || which == processnumber;
        case kind::longlong:
            return which == bignumbermember;
        case kind::real:
            return which == realmember;
        case kind::text:
        case kind::limitedtext:
        case kind::path:
        case kind::secret:
        case kind::logfile:
        case kind::encryption:
        case kind::streamfd:
            return which == textmember;
        case kind::list:
        case kind::splitlist:
        case kind::singlelist:
        case kind::expirelist:
        case kind::downgradelist:
            return which == listmember;
        case kind::obsolete:
            return which == none;
        case kind::made:
            return which == made;
        }
        return false;
    }

    // The bound variable of set; asking for another type than the member's is
    // a fault of the table (fits tells it before the table is used).
    bool *boolin(owner &set) const
    {
        if (which == processflag) return processflagvar;
        return &(set.*(check(flagmember), flag));
    }
    int32_t *int32in(owner &set) const
    {
        if (which == processnumber) return processnumbervar;
        return &(set.*(check(numbermember), number));
    }
    int64_t *int64in(owner &set) const { return &(set.*(check(bignumbermember), bignumber)); }
    double *doublein(owner &set) const { return &(set.*(check(realmember), real)); }
    ustring *textin(owner &set) const { return &(set.*(check(textmember), text)); }
    stringlist *listin(owner &set) const { return &(set.*(check(listmember), list)); }
    factory factoryof() const { return (check(made), make); }

  private:
    enum slot : int8_t {
        none,
        flagmember,
        numbermember,
        bignumbermember,
        realmember,
        textmember,
        listmember,
        processflag,
        processnumber,
        made
    };

    void check(slot wanted) const
    {
        if (which != wanted) throw std::logic_error("option table: a row's member does not fit its kind");
    }

    slot which; // the member of the union in use
    union {
        bool owner::*flag;
        int32_t owner::*number;
        int64_t owner::*bignumber;
        double owner::*real;
        ustring owner::*text;
        stringlist owner::*list;
        bool *processflagvar;
        int32_t *processnumbervar;
        factory make;
    };
};

// The integers a row accepts: low..high, or any when high is 0.
struct range {
    int32_t low = 0;
    int32_t high = 0;
};

// The range low..high.
constexpr range within(int32_t low, int32_t high)
{
    return range{low, high};
}

// The other names of an option, added in order (null: none).
struct names {
    const char *name[3] = {};
};

// The names given, in order.
constexpr names aliases(const char *a = nullptr, const char *b = nullptr, const char *c = nullptr)
{
    return names{{a, b, c}};
}

// One option of a table. Rows registered with sections (not 0) get a help
// entry for tool and take the environment variable envname; rows without
// sections are registered plainly.
template <class owner> struct row {
    optiontable::kind kind;              // the option class
    const char *name;                    // the option's name
    optiontable::member<owner> member;   // the variable it binds
    const char *help;                    // the help text
    int level;                           // the help level
    optiontable::value initial = keep;   // stored into the variable at registration
    const char *valuename = nullptr;     // help-line placeholder; null: the kind's own
    names aliases = {};                  // added in order after registration
    int32_t sections = 0;                // help sections; 0: plain registration
    int32_t tool = uflags_ext::tool_all; // the program the help entry is for
    const char *envname = nullptr;       // environment variable (sectioned rows only)
    optiontable::range limits = {};      // accepted integers; bytes kept of a limited text
};

// The option a row describes, bound to its variable in set.
template <class owner> baseflag *make(owner &set, const row<owner> &r)
{
    const value &v = r.initial;
    const ustring name(r.name);
    const ustring help(r.help);
    const int level = r.level;
    const member<owner> &m = r.member;
    const int32_t number = (int32_t)v.number;
    switch (r.kind) {
    case kind::boolean:
        if (v.keeps) return new boolflag(m.boolin(set), name, help, level);
        return new boolflag(m.boolin(set), name, help, level, v.number != 0);
    case kind::outputswitch:
        return new outmodflag(m.boolin(set), name, help, level, v.number != 0);
    case kind::integer:
        if (v.keeps) return new intflag(m.int32in(set), name, help, level);
        return new intflag(m.int32in(set), name, help, level, number, r.limits.low, r.limits.high);
    case kind::verbosity:
        return new verbflag(m.int32in(set), name, help, level, number);
    case kind::tristate:
        return new tristateflag(m.int32in(set), name, help, level, number);
    case kind::paralleltype:
        return new paralleltypeflag(m.int32in(set), name, help, level, number);
    case kind::compression:
        return new compflag(m.int32in(set), name, help, level, number, r.limits.low, r.limits.high);
    case kind::freezemethod:
        return new freezemethodflag(m.int32in(set), name, help, level, number, r.limits.low, r.limits.high);
    case kind::streamformat:
        return new streamformatflag(m.int32in(set), name, help, level, number);
    case kind::streamformatswitch:
        return new boolstreamformatflag(m.int32in(set), name, help, level, number);
    case kind::existingfile:
        return new existingfileflag(m.int32in(set), name, help, level, number);
    case kind::openfile:
        return new openfileflag(m.int32in(set), name, help, level, number);
    case kind::backupstate:
        return new backstateflag(m.int32in(set), name, help, level, number);
    case kind::bmc:
        return new bmcflag(m.int32in(set), name, help, level, number);
    case kind::keepoldfiles:
        return new deprecatedkeepoldfilesflag(m.int32in(set), name, help, level);
    case kind::longlong:
        if (v.keeps) return new longlongflag(m.int64in(set), name, help, level);
        return new longlongflag(m.int64in(set), name, help, level, (int64_t)v.number);
    case kind::real:
        return new doubleflag(m.doublein(set), name, help, level, v.real);
    case kind::text:
        return new stringflag(m.textin(set), name, help, level, v.textvalue());
    case kind::limitedtext:
        return new stringnflag(m.textin(set), name, help, r.limits.high, level, v.textvalue());
    case kind::path:
        return new pathflag(m.textin(set), name, help, level, v.textvalue());
    case kind::secret:
        return new hiddenstringflag(m.textin(set), name, help, level, v.textvalue());
    case kind::logfile:
        return new logflag(m.textin(set), name, help, level, v.textvalue());
    case kind::encryption:
        return new encryptflag(m.textin(set), name, help, level, v.textvalue());
    case kind::streamfd:
        return new streamfdbackcompatflag(m.textin(set), name, help, level);
    case kind::list:
        return new listflag(m.listin(set), name, help, false, level, v.textvalue());
    case kind::splitlist:
        return new listflag(m.listin(set), name, help, true, level, v.textvalue());
    case kind::singlelist:
        return new singlelistflag(m.listin(set), name, help, true, level, v.textvalue());
    case kind::expirelist:
        return new expireflag(m.listin(set), name, help, true, level, v.textvalue());
    case kind::downgradelist:
        return new ignoreerrorsflag(m.listin(set), name, help, true, level, v.textvalue());
    case kind::obsolete:
        return new obsoleteflag(name, help, level);
    case kind::made:
        return m.factoryof()(set, r);
    }
    throw std::logic_error("option table: a row of no known kind");
}

// True when every row's member fits its kind; each table asserts it.
template <class owner, size_t n> constexpr bool fits(const row<owner> (&table)[n])
{
    for (const row<owner> &r : table)
        if (!r.member.fits(r.kind)) return false;
    return true;
}

// Registers the rows of table in their order into set.
template <class owner, size_t n> void addrows(owner &set, const row<owner> (&table)[n])
{
    for (const row<owner> &r : table) {
        baseflag *flag = make(set, r);
        if (r.sections != 0)
            addsectioned(set, flag, r.envname, r.sections, r.tool);
        else
            add(set, flag);
        setnames(set, flag, r.valuename, r.aliases.name, std::size(r.aliases.name));
    }
}

// The factory of an enumeration option bound to the member m of owner: the
// row's default is the enumeration's number.
template <class owner, auto m> baseflag *enumoption(owner &set, const row<owner> &r)
{
    typedef std::remove_reference_t<decltype(set.*m)> type;
    return new enumflag<type>(&(set.*m), r.name, r.help, r.level, (type)r.initial.number);
}

} // namespace optiontable
