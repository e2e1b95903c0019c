// uflags_ext: the option set the engine's option tables derive from. It gives
// an option help sections and tool numbers (flaginfo) and prints the
// sectioned help listing of the program's operations (browse, backup,
// restore): common, account and logging options first, then the options of
// the chosen operation, each group with the options of every program before
// the program's own.
//
// Options registered with the plain uflags::addflag have no flaginfo and never
// appear in the sectioned listing; the plain listing, the usage summary and the
// XML description (uflags) show every option all the same.
//
// Thread safety: as uflags, built and parsed by one thread during start-up.
// The flaginfo map locks on its own.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/tassoc.h"
#include "quillet/options/uflags.h"

#include <stdint.h>
#include <vector>

// Where an option is listed by the sectioned help, and for which programs.
class flaginfo : public countptr
{
  public:
    // Help sections (bits of the section constants of uflags_ext) and one tool.
    flaginfo(int32_t sections, int32_t tool);
    ~flaginfo() override;

    // True when tools holds tool.
    bool hastool(int32_t tool) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t sections;           // bit set of help sections
    std::vector<int32_t> tools; // 1 every program, else application numbers (uapp::apptype)
};

// The counted handle of a flaginfo.
typedef refcounter<flaginfo> flaginfop;

// The options a usage summary has already shown (an option under several names
// is shown once).
class seentab : public tassoc<scalar<baseflag *>, int>
{
  public:
    // 32 buckets, with its own lock.
    seentab();
    ~seentab() override;
};

class uflags_ext : public uflags
{
  public:
    // Help section bits. internal (64) is listed by no section.
    static constexpr int32_t section_common = 1;
    static constexpr int32_t section_account = 2;
    static constexpr int32_t section_browse = 4;
    static constexpr int32_t section_backup = 8;
    static constexpr int32_t section_restore = 16;
    static constexpr int32_t section_logging = 32;
    static constexpr int32_t section_internal = 64;
    // The tool number that stands for every program.
    static constexpr int32_t tool_all = 1;

    uflags_ext();
    // Deletes the flaginfo map (releasing its handles), then the option set.
    ~uflags_ext() override;

    // The plain registration stays reachable next to the one with sections.
    using uflags::addflag;
    // Gives flag (not null) a flaginfo of sections and tool (replacing one held
    // under its name), then registers it as uflags::addflag does.
    void addflag(baseflag *flag, const ustring &envname, int32_t sections, int32_t tool);
    // Gives the registered option name finds a new flaginfo; nothing when no
    // option matches.
    void setflaginfo(const ustring &name, int32_t sections, int32_t tool);
    // Appends tool to flag's flaginfo; false when it has none.
    bool addflagtool(baseflag *flag, int32_t tool);
    // Erases the flaginfo of name, then removes name from the name table
    // (uflags::removeflag, whose result it returns).
    bool removeflag(const ustring &name);
    // The flaginfo registered under an option's name; empty when none.
    flaginfop getflaginfo(const ustring &name) const;

    // Appends to tool_supported_flags every option (name order, no aliases)
    // whose flaginfo lists tool 1 or tool.
    void computetoolflags(int32_t tool);
    // The same, returning the filled vector.
    const std::vector<baseflag *> &computetoolflagsvector(int32_t tool);

    // Prints the help lines of the options of tool_supported_flags that share
    // a section bit with sections and pass the help level: those of every
    // program (up) when up is set, else the others. True when one was printed.
    bool print(int32_t sections, bool up);
    // The sectioned help listing; with byoperation, the value of the option
    // "operation" selects the operation's usage line and sections. Ends the
    // process with 152 when exitafterhelp is set.
    virtual void print_help(bool byoperation);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::vector<baseflag *> tool_supported_flags; // options print_help lists for this tool, name order

  private:
    // The map, made on first use.
    tassoc<ustring, flaginfop> &infos();

    tassoc<ustring, flaginfop> *flaginfos; // option name -> flaginfo; null until first needed
};
