// The option set with help sections and tools: flaginfo registration, the
// per-tool option list and the sectioned help listing of the operations.
#include "quillet/options/uflags_ext.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <stdio.h>

// ---------------------------------------------------------------- flaginfo

flaginfo::flaginfo(int32_t s, int32_t tool) : sections(s)
{
    // The list starts with the one tool given at registration; addflagtool appends the others
    // later.
    tools.push_back(tool);
}

flaginfo::~flaginfo() = default;

bool flaginfo::hastool(int32_t tool) const
{
    // Only an exact match counts: a list holding just tool_all gives false for tool 5, so a caller
    // that means "this program or every program" has to ask for tool_all as well.
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

void *flaginfo::operator new(size_t size)
{
    return memman::getspace(size, "flaginfo");
}

void flaginfo::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "flaginfo");
}

// ---------------------------------------------------------------- seentab

seentab::seentab() : tassoc<scalar<baseflag *>, int>(32, true) {}

seentab::~seentab() = default;

// ---------------------------------------------------------------- uflags_ext

uflags_ext::uflags_ext() : flaginfos(nullptr) {}

uflags_ext::~uflags_ext()
{
    delete flaginfos;
    flaginfos = nullptr;
    // The vector holds bare pointers and owns no option. Clearing it releases nothing; the
    // references are released afterwards by the base destructor.
    tool_supported_flags.clear();
}

void *uflags_ext::operator new(size_t size)
{
    return memman::getspace(size, "uflags_ext");
}

void uflags_ext::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "uflags_ext");
}

tassoc<ustring, flaginfop> &uflags_ext::infos()
{
    // The null test takes no lock and relies on one thread building the set. getflaginfo does not
    // come here, so asking for an option's sections never creates the map.
    if (flaginfos == nullptr) flaginfos = new tassoc<ustring, flaginfop>(32, true);
    return *flaginfos;
}

void uflags_ext::addflag(baseflag *flag, const ustring &envname, int32_t sections, int32_t tool)
{
    infos().set(flag->getname(), flaginfop(new flaginfo(sections, tool)));
    // The two-argument call is virtual, so a derived set that overrides plain registration is
    // still reached.
    addflag(flag, envname);
}

void uflags_ext::setflaginfo(const ustring &name, int32_t sections, int32_t tool)
{
    tassoc<ustring, flaginfop> &map = infos();
    int count = 0;
    // An abbreviation or alias is resolved first, and the map is then keyed by the option's own
    // name, which is the key the help code looks up.
    baseflag *flag = findflag(name, count);
    if (flag == nullptr) return;
    map.set(flag->getname(), flaginfop(new flaginfo(sections, tool)));
}

bool uflags_ext::addflagtool(baseflag *flag, int32_t tool)
{
    if (flaginfos == nullptr) return false;
    flaginfop info;
    if (!flaginfos->lookup(flag->getname(), info) || info.isnull()) return false;
    // The handle shares the object held in the map, so later lookups see the append. A tool added
    // twice is stored twice, which makes no difference to hastool.
    info->tools.push_back(tool);
    return true;
}

bool uflags_ext::removeflag(const ustring &name)
{
    // The keys are the options' own names, so removing just an alias leaves the option's sections
    // in place.
    if (flaginfos != nullptr) flaginfos->erase(name);
    return uflags::removeflag(name);
}

flaginfop uflags_ext::getflaginfo(const ustring &name) const
{
    flaginfop info;
    if (flaginfos != nullptr) flaginfos->lookup(name, info);
    return info;
}

void uflags_ext::computetoolflags(int32_t tool)
{
    for (baseflag *flag : flaglist(false)) {
        flaginfop info = getflaginfo(flag->getname());
        if (info.isnull()) continue;
        // One test for both cases appends an option once even when it lists both tool_all and
        // tool. The vector is not emptied first, so a second call appends the same options again.
        if (info->hastool(tool_all) || info->hastool(tool)) tool_supported_flags.push_back(flag);
    }
}

const std::vector<baseflag *> &uflags_ext::computetoolflagsvector(int32_t tool)
{
    computetoolflags(tool);
    return tool_supported_flags;
}

bool uflags_ext::print(int32_t sections, bool up)
{
    bool printed = false;
    for (size_t i = 0; i < tool_supported_flags.size(); i++) {
        baseflag *flag = tool_supported_flags[i];
        flaginfop info = getflaginfo(flag->getname());
        if (info.isnull()) continue; // removed since the list was made
        bool isup = info->hastool(tool_all);
        // The two kinds of pass split the list without overlap: tools {1, 7} is printed only with
        // up set, tools {7} only without.
        bool selected = up ? isup : !isup;
        debug::print("%s() tool_supported_flags[%u] = %s, is_up = %s", KP_FUNC, (unsigned)i,
                     flag->getname().c_str(), selected ? "true" : "false");
        // One shared bit is enough: sections 5 (common and browse) is listed under both headings,
        // while 64 alone matches none of the groups in print_help.
        if (!selected || (info->sections & sections) == 0 || !listable(flag)) continue;
        printmsg(ustring::sprintf("   \t%-25s %-40s %s", displayname(flag).c_str(), flag->gethelp().c_str(),
                                  flag->defaulttext().c_str()));
        printed = true;
    }
    return printed;
}

void uflags_ext::print_help(bool byoperation)
{
    uapp *app = uapp::application();
    ustring program = app != nullptr ? app->build.appname : ustring();
    if (tool_supported_flags.empty()) computetoolflags(uapp::apptype(program));
    debug::print("%s() tool_supported_flags.size()=%u", KP_FUNC, (unsigned)tool_supported_flags.size());

    ustring operation;
    if (byoperation) {
        int count = 0;
        baseflag *flag = findflag("operation", count);
        // An unknown or ambiguous name leaves operation empty, which selects the general usage
        // text and every section.
        if (count == 1) operation = flag->valuetext();
    }

    const char *prog = program.c_str();
    if (operation.empty()) {
        printmsg(ustring::sprintf("\nUsage: %s --operation=<browse|backup|restore> [Options]", prog));
        printmsg("\nOperation Types:\n");
        printmsg("\tbrowse   \tShow content for backup");
        printmsg("\tbackup   \tCreate a new backup");
        printmsg("\trestore  \tExtract files from a backup");
    } else if (operation.equalnocase("browse")) {
        printmsg(ustring::sprintf("\nUsage: %s --operation=browse [Options] [Browse path]", prog));
    } else if (operation.equalnocase("backup")) {
        printmsg(ustring::sprintf("\nUsage: %s --operation=backup --id=<username> --password=<password> "
                                  "--server=<address> --acnt=<machine> [Options] [Backup targets]",
                                  prog));
    } else if (operation.equalnocase("restore")) {
        printmsg(ustring::sprintf(
            "\nUsage: %s --operation=restore --id=<username> --password=<password> --server=<address> "
            "--acnt=<machine> --labelnum=<Backup label number> [Options] [Restore targets]",
            prog));
    } else {
        printmsg("\nUnknown operation type.");
        // The nested call passes false, so its operation stays empty and it cannot come back here.
        // The return keeps the sections from being printed twice.
        print_help(false);
        return;
    }

    struct section {
        const char *heading;
        int32_t bits;
        const char *operation; // null: listed for every operation
    };
    static const section sections[] = {
        {"\nCommon options:", section_common, nullptr},
        {"\nAccount options:", section_account, nullptr},
        {"\nLogging options:", section_logging, nullptr},
        {"\nBrowse options [for --operation=browse]:", section_browse, "browse"},
        {"\nBackup options [for --operation=backup]:", section_backup, "backup"},
        {"\nRestore options [for --operation=restore]:", section_restore, "restore"},
    };
    for (const section &s : sections) {
        // With operation backup four headings are printed (common, account, logging, backup); with
        // none, all six.
        if (s.operation != nullptr && !operation.empty() && !operation.equalnocase(s.operation)) continue;
        printmsg(s.heading);
        bool up = print(s.bits, true);
        if (up) printmsg("");
        bool others = print(s.bits, false);
        if (!up && !others) printmsg("None");
    }
    printmsg("\nUse --help --operation=<browse|backup|restore> for operation specific help.\n");
    if (exitafterhelp) {
        // Flushed first, so that the listing does not depend on how debug::exit treats buffered
        // output.
        fflush(stdout);
        debug::exit(152);
    }
}
