// What an option set prints and describes about its options: the help
// listing (plain or XML) and the usage summary that "help", "helpx", "helpxml"
// and "usage" ask for, the XML description of every option and the XML report
// of option values.
#include "quillet/base/debug.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/uflags.h"
#include "quillet/options/uflags_ext.h"

#include <stdio.h>

ustring uflags::displayname(const baseflag *flag)
{
    ustring out = ustring::concat("--", flag->getname());
    if (!flag->getvaluename().empty()) {
        out.appendchar('=');
        out += flag->getvaluename();
    }
    out += flag->getaliastext();
    return out;
}

bool uflags::listable(const baseflag *flag) const
{
    return helplevel == 0 || flag->getlevel() <= helplevel;
}

void uflags::printhelp(bool xml)
{
    if (xml) {
        printmsg(describexml("directives", true)->simage("\n", true));
        if (exitafterhelp) {
            fflush(stdout);
            debug::exit(152);
        }
        return;
    }
    printmsg(!usagetext.empty() ? usagetext : ustring::sprintf("Usage: %s [OPTION...]", progname.c_str()));
    printmsg("");
    printhelpheader();
    printmsg("");
    for (baseflag *flag : flaglist(false)) {
        if (!listable(flag)) continue;
        printmsg(ustring::sprintf("%-25s %-40s %s", displayname(flag).c_str(), flag->gethelp().c_str(),
                                  flag->defaulttext().c_str()));
    }
    printmsg("");
    printhelpfooter();
    if (exitafterhelp) {
        fflush(stdout);
        debug::exit(152);
    }
}

void uflags::printusage()
{
    ustring line = ustring::sprintf("Usage: %s", progname.c_str());
    seentab seen;
    for (baseflag *flag : flaglist(false)) {
        if (!listable(flag) || seen.contains(flag)) continue;
        seen.set(flag, 1);
        ustring shown = displayname(flag);
        if (line.length() + shown.length() > 75) {
            printmsg(line);
            line = "  ";
        }
        line += ustring::sprintf(" [%s]", shown.c_str());
    }
    printmsg(line);
    if (exitafterhelp) {
        fflush(stdout);
        debug::exit(0);
    }
}

xml_messagep uflags::describexml(const ustring &rootname, bool defaults) const
{
    xml_messagep root(new xml_message(rootname));
    int order = 0;
    for (baseflag *flag : flaglist(false)) {
        order++;
        xml_messagep child(new xml_message(ustring("flag")));
        child->setattr("name", flag->getname());
        child->setattr("id", flag->getname());
        child->setattr("type", flag->uitype());
        ustring shown = flag->defaulttext();
        if (!shown.empty()) child->setattr("value", defaults ? shown : flag->valuetext());
        child->setattr("desc", flag->gethelp());
        child->setattr("order", ustring::sprintf("%d", order));
        root->children.push_back(child);
    }
    return root;
}

xml_messagep uflags::givenxml(const ustring &rootname, int pidnum, bool onlygiven) const
{
    xml_messagep root(new xml_message(rootname));
    for (baseflag *flag : flaglist(false)) {
        if (onlygiven && !flag->isgiven()) continue;
        xml_messagep child(new xml_message(ustring("flag")));
        child->setattr("name", flag->getname());
        child->setattr("value", flag->valuetext());
        child->setattr("pidnum", ustring::sprintf("%d", pidnum));
        root->children.push_back(child);
    }
    return root;
}
