// Option sources besides the command line: flag files (nested through the
// option "flagfile"), the content of a file object and a text cut at a
// separator. Each turns its source into argument texts for the one grammar of
// uflags::setflag, always as a full pass that collects plain arguments.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/options/uflags.h"

#include <stdio.h>
#include <string>

namespace
{

// How deep flag files may name further flag files.
constexpr uint32_t maxflagfiledepth = 10;

// The UTF-8 byte-order mark that editors put at the start of a file.
bool startswithbom(const ustring &line)
{
    return line.length() >= 3 && line.at(0) == 0xEF && line.at(1) == 0xBB && line.at(2) == 0xBF;
}

// Closes the flag file on every way out of parsefile.
struct fileholder {
    FILE *file;
    ~fileholder()
    {
        if (file != nullptr) fclose(file);
    }
};

} // namespace

bool uflags::parsefile(const ustring &path)
{
    debug::print("Looking for flag file \"%s\"", path.c_str());
    fileholder holder{fopen(path.c_str(), "re")};
    if (holder.file == nullptr) {
        trace("flags: parsing file '%s' -- OPEN FAILED\n", path.c_str());
        return false;
    }
    trace("flags: parsing file '%s'\n", path.c_str());
    if (const uflags_outputlog *log = outputlog(); log != nullptr && log->printlevel != nullptr)
        log->printlevel(3, 2, ustring::sprintf("Reading %s", path.c_str()).c_str());

    flagfilestack.push_back(ustring::sprintf("[%s] ", path.c_str()));
    if (flagfilestack.size() > maxflagfiledepth) {
        printerror("Flag files nested more than 10 deep");
        flagfilestack.pop_back();
        return false;
    }

    ustring summary;
    int lineno = 0;
    for (;;) {
        ustring line = ustring::readconfigline(holder.file, true);
        if (line.empty()) break;
        lineno++;
        if (lineno == 1 && startswithbom(line)) {
            line = line.substr(3).strip(0, ' ').strip(0, '\t');
            if (line.empty()) continue;
        }
        seennames.clear();
        setflag(line, ustring(), true);
        for (uint32_t i = 0; i < seennames.size(); i++) {
            const ustring &name = seennames[i];
            int count = 0;
            baseflag *flag = findflag(name, count);
            if (count == 0) continue;
            // valuetext keeps secrets masked in this summary.
            summary += ustring::sprintf(".cmd flag [%d]: %s%s=%s\n", lineno, name.length() > 1 ? "--" : "-",
                                        name.c_str(), flag->valuetext().c_str());
        }
    }
    debug::print("%s  Printing flags from %s:\n%s", KP_FUNC, path.c_str(), summary.c_str());
    updatefirstarg();
    flagfilestack.pop_back();
    return true;
}

bool uflags::parsefileref(const fileref &file)
{
    trace("flags: parsing fileref\n");
    if (file.isnull()) return false;
    ustring content;
    file.getdata(content);
    stringlist lines = content.tokenize('\n', false);
    for (uint32_t i = 0; i < lines.size(); i++)
        setflag(lines[i], ustring(), true);
    updatefirstarg();
    return true;
}

bool uflags::parsestring(const ustring &text, char separator)
{
    stringlist pieces = text.tokenizequoted(separator, false);
    if (tracelevel != 0) {
        // The string may carry secrets: trace it piece by piece, masked.
        std::string pending = letterqueue->letters();
        ustring masked;
        for (uint32_t i = 0; i < pieces.size(); i++) {
            if (i > 0) masked.appendchar(separator);
            masked += maskargument(pieces[i], pending);
        }
        trace("flags: parsing string '%s'\n", masked.c_str());
    }
    if (text.empty()) return false;
    for (uint32_t i = 0; i < pieces.size(); i++)
        setflag(pieces[i], ustring(), true);
    updatefirstarg();
    return true;
}
