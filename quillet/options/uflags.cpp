// The option set: the name table, the argument grammar shared by every option
// source, the command-line pass, the records of what was given and the
// reporting of option errors.
#include "quillet/options/uflags.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/options/flagkinds.h"

#include <atomic>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

// Keeps options in a hash table of sorted chains and feeds each argument through one path: setflag
// sorts it by its leading characters, setlong, setshort or setplain splits it, setbyname or
// setbyletter finds the option, and applyvalue parses the value and records it. A short letter
// that takes a value waits in a locked queue until the next plain argument supplies it, so
// arguments must arrive in order. A non-empty lookfor restricts a pass to one option and keeps
// unknown names silent. Near the end, an observer connects messages and output switches to the
// global output object while there is one.
const char *const uflags::hiddenmask = "****************";

namespace
{

// The first n bytes of s (empty when n is 0 or less).
ustring head(const ustring &s, int n)
{
    if (n <= 0) return ustring();
    return s.substr(0, (unsigned)n);
}

// The bytes of s from pos to the end (empty past the end).
ustring tail(const ustring &s, int pos)
{
    return s.substr((unsigned)pos);
}

// Strips an instance suffix ":N" (N one decimal digit) from name; the digit
// goes to instance (0 when there is no suffix).
ustring stripinstance(const ustring &name, int &instance)
{
    // With "port:2", n is 6, the colon sits at index 4 and the digit at 5, giving "port" and
    // instance 2. The minimum of 3 leaves at least one byte of name, so ":2" is not split.
    // "port:12" is returned whole, because the byte before its last one is not a colon.
    int n = name.length();
    instance = 0;
    if (n >= 3 && name.at(n - 2) == ':' && isdigit(name.at(n - 1))) {
        instance = name.at(n - 1) - '0';
        return head(name, n - 2);
    }
    return name;
}

// Returns -1 for a byte that is no hexadecimal digit, which unhexframed uses as its validity test.
int hexdigit(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A text framed by the frame character with an even number of hexadecimal
// digits inside (four bytes at least, frames included) becomes the bytes the
// digit pairs encode; anything else is returned unchanged.
ustring unhexframed(const ustring &text, char frame)
{
    // "@4142@" has n = 6 and yields the two bytes "AB". The two frames do not change parity, so an
    // even n means an even number of digits.
    int n = text.length();
    if (n < 4 || n % 2 != 0 || text.first() != (unsigned char)frame || text.last() != (unsigned char)frame)
        return text;
    // Every digit is checked before the output is built, so the decoding loop below never meets a
    // -1 and a bad text comes back whole, not half decoded.
    for (int i = 1; i < n - 1; i++)
        if (hexdigit(text.at(i)) < 0) return text;
    ustring out;
    char *p = out.newbuffer((n - 2) / 2);
    for (int i = 1; i < n - 1; i += 2)
        *p++ = (char)(hexdigit(text.at(i)) * 16 + hexdigit(text.at(i + 1)));
    return out;
}

} // namespace

// ---------------------------------------------------------------- construction

uflags::uflags()
    : helprequested(false), helpxrequested(false), helpxmlrequested(false), usagerequested(false),
      helplevel(9), exitonerror(true), exitafterhelp(true), extendedhelp(true), collapse(true), errors(0),
      instance(0), tracelevel(0), buckets(nullptr), casesensitive(true), letterqueue(nullptr),
      emptystep(false)
{
    // Chains are picked with the first byte of a name masked by 0x7F, so an index runs from 0 to
    // 127 and nbuckets must cover that range.
    buckets = (flagentry **)memman::getspace_sized(nbuckets * sizeof(flagentry *), "scalar<T>[]");
    memset(buckets, 0, nbuckets * sizeof(flagentry *));

    // The set registers its own options the same way callers do. The table holds a reference to
    // each, and the destructor gives it back.
    boolflag *help = new boolflag(&helprequested, "help", "Print this message.", 0, false);
    uflags::addflag(help, ustring());
    // Without these aliases "--he" and "--hel" would be prefixes of help, helpx and helpxml and so
    // ambiguous. As table entries of their own they match exactly, and findflag returns help at
    // once.
    addalias(help, "he");
    addalias(help, "hel");
    uflags::addflag(new boolflag(&helpxmlrequested, "helpxml", "Print this message in XML.", 13, false),
                    ustring());
    uflags::addflag(new boolflag(&helpxrequested, "helpx", "Print help including extended flags.", 13, false),
                    ustring());
    uflags::addflag(new boolflag(&usagerequested, "usage",
                                 "Print a list of available flags. Flag descriptions are not included.", 0,
                                 false),
                    ustring());
    uflags::addflag(new stringflag(&memmanvalue, "memman", "Memory debugging mode.", 13, ustring()),
                    ustring());
    uflags::addflag(new levelflag(&tracelevel, "uflagsdebug", "Debug flag parsing.", 20, 0), ustring());
    pathflag *flagfile = new pathflag(&flagfilevalue, "flagfile",
                                      "Specify a file that contains a list of options.", 2, ustring());
    flagfile->setvaluename("FILE");
    uflags::addflag(flagfile, ustring());
    uflags::addflag(
        new stringflag(&memmantriggervalue, "memmantrigger", "Extra memory debugging mode.", 13, ustring()),
        ustring());

    extendedhelp = true;
    exitonerror = true;
    exitafterhelp = true;
    helplevel = 9;
    // Read after the options are registered, so this value is the one in force when the
    // constructor ends. An unset variable, or text that does not start with a number, gives level
    // 0.
    const char *env = getenv("UFLAGS_DEBUG");
    tracelevel = env != nullptr ? (int32_t)strtol(env, nullptr, 10) : 0;

    // The class name is switched just for the queue's allocation and then put back if there was
    // one.
    const char *previous = memman::setclassname("uflagsqueue");
    letterqueue = new singleflagclass();
    if (previous != nullptr) memman::setclassname(previous);

    cmdline = ustring();
    collapse = true;
    errors = 0;
}

uflags::~uflags()
{
    // Letters still waiting for a value are deleted along with the queue.
    delete letterqueue;
    for (int b = 0; b < nbuckets; b++) {
        flagentry *e = buckets[b];
        while (e != nullptr) {
            // The successor is read before the entry is deleted. An option with aliases has one
            // reference per entry, so help, entered three times, is released three times.
            flagentry *next = e->next;
            e->flag->delref();
            delete e;
            e = next;
        }
    }
    // The block goes back under the same label it was requested with; the class operators below
    // pair their labels in the same way.
    memman::freespace_sized(buckets, "scalar<T>[]");
}

void *uflags::operator new(size_t size)
{
    return memman::getspace(size, "uflags");
}

void uflags::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "uflags");
}

void *uflags::flagentry::operator new(size_t size)
{
    return memman::getspace(size, "assocelem");
}

void uflags::flagentry::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "assocelem");
}

// ---------------------------------------------------------------- the output log

void uflags::setoutputlog(const uflags_outputlog *log)
{
    outputlog_install(log);
}

const uflags_outputlog *uflags::outputlog()
{
    return outputlog_current();
}

ustring uflags::toolname()
{
    // With no log installed the name is empty, so a filter such as "[abc]" rejects the argument
    // and "[!abc]" accepts it.
    const uflags_outputlog *log = outputlog();
    if (log == nullptr || log->appname == nullptr) return ustring();
    return log->appname();
}

// ---------------------------------------------------------------- the name table

bool uflags::insert(const ustring &name, baseflag *flag, bool alias)
{
    // Puts an option under a name, replacing the entry if the name is already there. Returns true
    // for a replacement, which addflag reports as a duplicate and addalias ignores.
    flagentry **bucket = &buckets[name.first() & 0x7F];
    for (flagentry *e = *bucket; e != nullptr; e = e->next) {
        bool same = casesensitive ? strcmp(e->name.c_str(), name.c_str()) == 0
                                  : strcasecmp(e->name.c_str(), name.c_str()) == 0;
        if (!same) continue;
        // The entry's reference moves to the new option; the old one's goes.
        flag->addref();
        // The new reference is taken before the old one is dropped, so entering the same option
        // again under its own name cannot bring its count to zero in between.
        baseflag *old = e->flag;
        e->flag = flag;
        e->alias = alias;
        old->delref();
        return true;
    }
    // The chain stays in ascending strcmp order. A name therefore comes before longer names that
    // begin with it, and flaglist gives a stable order within a bucket.
    flagentry **link = bucket;
    while (*link != nullptr && strcmp((*link)->name.c_str(), name.c_str()) <= 0)
        link = &(*link)->next;
    flagentry *e = new flagentry;
    e->name = name;
    e->flag = flag;
    e->alias = alias;
    e->next = *link;
    flag->addref();
    *link = e;
    return false;
}

void uflags::addflag(baseflag *flag, const ustring &envname)
{
    // A duplicate is written straight to stderr and not through printerror, so it neither raises
    // the error count nor ends the run. The newer option has already taken the entry.
    if (insert(flag->getname(), flag, false))
        fprintf(stderr, "ERROR: Found duplicate flag '%s'\n", flag->getname().c_str());
    // The environment is applied once the option is in the table, and parseenv receives this set
    // to work with.
    flag->parseenv(envname, *this);
}

void uflags::addalias(baseflag *flag, const ustring &alias)
{
    insert(alias, flag, true);
    // The alias text grows with each call: after the two calls for help, ", --he, --hel" has been
    // added to it. A one-letter alias gets a single dash.
    ustring text = flag->getaliastext();
    text.append(alias.length() == 1 ? ", -" : ", --");
    text += alias;
    flag->setaliastext(text);
}

bool uflags::removeflag(const ustring &name)
{
    bool removed = false;
    // Removes the entry with this name only. Aliases of the same option are entries of their own
    // with their own references, and they stay until removed by name.
    flagentry **link = &buckets[name.first() & 0x7F];
    while (*link != nullptr) {
        // After an unlink, link is not advanced, because *link already points to the successor.
        flagentry *e = *link;
        bool same = casesensitive ? strcmp(e->name.c_str(), name.c_str()) == 0
                                  : strcasecmp(e->name.c_str(), name.c_str()) == 0;
        if (!same) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        e->flag->delref();
        delete e;
        removed = true;
    }
    return removed;
}

// Finds an option by full name or abbreviation and reports the number of candidates in count. With
// more than one candidate the result is merely the last match, so callers must look at count
// before using it.
baseflag *uflags::findflag(const ustring &text, int &count) const
{
    count = 0;
    if (text.empty()) return nullptr;
    baseflag *result = nullptr;
    size_t n = (size_t)text.length();
    for (flagentry *e = buckets[text.first() & 0x7F]; e != nullptr; e = e->next) {
        // An exact name wins over prefixes: "memman" selects that option although memmantrigger
        // starts the same way, while "mem" finds both and gives count 2.
        if (strcmp(e->name.c_str(), text.c_str()) == 0) {
            count = 1;
            return e->flag;
        }
        if (strncmp(e->name.c_str(), text.c_str(), n) != 0) continue;
        // An alias of the option matched just before is not a second choice.
        if (!(count == 1 && e->flag == result)) count++;
        result = e->flag;
    }
    return result;
}

baseflag *uflags::letterflag(char letter, int &count) const
{
    count = 0;
    baseflag *result = nullptr;
    for (flagentry *e = buckets[(unsigned char)letter & 0x7F]; e != nullptr; e = e->next) {
        // The whole byte is compared because the mask drops the top bit, so two different bytes
        // can share a bucket. Longer names are passed over: letters are never treated as
        // abbreviations.
        if (e->name.length() == 1 && e->name.at(0) == (unsigned char)letter) {
            count++;
            result = e->flag;
        }
    }
    return result;
}

std::vector<baseflag *> uflags::flaglist(bool aliases) const
{
    // With aliases set, an option appears once per entry, so help is listed three times. The
    // pointers carry no reference of their own and are good only while the table keeps the
    // options.
    std::vector<baseflag *> out;
    for (int b = 0; b < nbuckets; b++)
        for (flagentry *e = buckets[b]; e != nullptr; e = e->next)
            if (aliases || !e->alias) out.push_back(e->flag);
    return out;
}

// ---------------------------------------------------------------- queries and records

bool uflags::wasgiven(const ustring &name) const
{
    int count = 0;
    baseflag *flag = findflag(name, count);
    // Abbreviations are accepted here too, but an ambiguous or unknown name answers false.
    return count == 1 && flag->isgiven();
}

bool uflags::markgiven(const ustring &name)
{
    int count = 0;
    baseflag *flag = findflag(name, count);
    if (count == 0) return false;
    flag->setgiven();
    return true;
}

ustring uflags::commandline() const
{
    if (progname.empty()) return cmdline;
    if (cmdline.empty()) return progname;
    return ustring::concat_sep(progname, cmdline, ' ');
}

void uflags::dumpflags(fileref &file) const
{
    if (file.isnull()) file.create_filelist(0);
    for (baseflag *flag : flaglist(false)) {
        // Options whose default text is empty are left out of the dump.
        if (flag->defaulttext().empty()) continue;
        file.append_ustring(
            ustring::sprintf("--%s=%s\n", flag->getname().c_str(), flag->valuetext().c_str()));
    }
}

stringlist uflags::toolskippedflags(const ustring &tool) const
{
    // This name asks for the whole list of skipped arguments, whatever tool each was meant for.
    if (tool.equalnocase("tool_none")) return toolskipped;
    stringlist out;
    for (uint32_t i = 0; i < toolskipped.size(); i++) {
        const ustring &arg = toolskipped[i];
        // toolfilter moves pos past the filter, so each argument needs a fresh zero. The stored
        // text has lost its "--" and starts at the bracket, which is where toolfilter expects to
        // begin.
        int pos = 0;
        if (arg.first() != '[' || toolfilter(arg, pos, tool, true)) out.push_back(arg);
    }
    return out;
}

void uflags::setfromenv(ustring &target, const ustring &envname)
{
    // The target keeps its value when the name is empty, the variable is unset or the variable is
    // empty.
    const char *text = envname.empty() ? nullptr : getenv(envname.c_str());
    if (text != nullptr && *text != '\0') target = text;
}

void uflags::updatefirstarg()
{
    // With no plain arguments, firstarg keeps what it held.
    if (!args.empty()) firstarg = args[0];
}

// ---------------------------------------------------------------- messages

void uflags::trace(const char *fmt, ...) const
{
    // Any level other than 0 prints everything. The caller's arguments are evaluated even when
    // tracing is off, so costly ones need their own test of tracelevel, as in setlong.
    if (tracelevel == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void uflags::printmsg(const ustring &text)
{
    // Written by length and not as a format, so '%' signs and zero bytes in the text go out
    // unchanged.
    fwrite(text.c_str(), 1, (size_t)text.length(), stdout);
    fputc('\n', stdout);
}

void uflags::printerror(const ustring &text)
{
    // Set by setshort while it tries the empty value on a letter whose real value is still to
    // come. The refusal is traced but not counted, and the run goes on.
    if (emptystep) {
        trace("flags:       empty value refused before its value: %s\n", text.c_str());
        return;
    }
    // The stack of option files goes in front of the message, so an error inside a nested file
    // shows how it was reached.
    ustring prefix = flagfilestack.join(' ');
    // This debug bit turns errors into warnings: they are still printed, but they are not counted
    // and do not end the run.
    bool warningmode = (debugslot(10) & 0x200) != 0;
    fprintf(stdout, "%s: %s%s\n", warningmode ? "Warning" : "Error", prefix.c_str(), text.c_str());
    const uflags_outputlog *log = outputlog();
    // The message has already gone to stdout; the second copy goes to the log if it can take one,
    // otherwise to stderr.
    if (log != nullptr && log->printlevel != nullptr)
        log->printlevel(warningmode ? 2 : 1, 1,
                        ustring::sprintf("<5062>%s%s", prefix.c_str(), text.c_str()).c_str());
    else
        fprintf(stderr, "%s%s\n", prefix.c_str(), text.c_str());
    if (warningmode) return;
    errors++;
    if (exitonerror) {
        // Flushed first so that the buffered message is out before the process ends.
        fflush(stdout);
        debug::exit(152);
    }
}

void uflags::printhelpheader() {}

void uflags::printhelpfooter() {}

// ---------------------------------------------------------------- the command line

bool uflags::parsecommandline(int argc, const char *const *argv, const ustring &lookfor)
{
    trace("flags: parsing command line lookfor='%s'\n", lookfor.c_str());
    // The program name is kept apart from cmdline, and commandline() joins the two on request.
    if (argc > 0 && argv != nullptr) progname = argv[0];
    // A null entry is handled as an empty argument, which can still serve as the value of a
    // waiting letter.
    for (int i = 1; i < argc; i++)
        setflag(argv[i] != nullptr ? argv[i] : "", lookfor, true);

    // extendedhelp is tested second, so level 29 replaces 19. The constructor's 9 remains only
    // when both are false.
    if (helpxrequested) helplevel = 19;
    if (extendedhelp) helplevel = 29;
    if (usagerequested) {
        // The request reads as false while the listing is printed and is set again afterwards, so
        // later code can still see that it was made. The help requests below follow the same
        // pattern.
        usagerequested = false;
        printusage();
        usagerequested = true;
    }
    if (helprequested || helpxmlrequested) {
        helprequested = false;
        printhelp(helpxmlrequested);
        helprequested = true;
        if (helpxrequested) {
            helpxrequested = false;
            printhelp(false);
            helpxrequested = true;
        }
    } else if (helpxrequested) {
        printhelp(false);
    }
    updatefirstarg();
    // The result does not tell whether options were refused; the errors counter does.
    return true;
}

// ---------------------------------------------------------------- one argument

bool uflags::setflag(const ustring &argument, const ustring &lookfor, bool collect)
{
    // A copy of the waiting letters lets maskargument work out which option a plain argument
    // belongs to without taking anything off the real queue.
    std::string pending = letterqueue->letters();
    ustring masked = tracelevel != 0 ? maskargument(argument, pending) : argument;
    trace("flags:   parse \"%s\" lookfor=\"%s\".\n", masked.c_str(), lookfor.c_str());
    // An argument starting with '#' is a comment: it is accepted and has no effect.
    if (argument.first() == '#') return true;
    if (argument.first() == '-' && argument.at(1) == '-') {
        ustring rest = tail(argument, 2);
        int pos = 0;
        // For "--[abc]size=5", toolfilter leaves pos just past the bracket and setlong receives
        // "size=5". A rejected argument is kept, filter included, so toolskippedflags can test it
        // later for another tool. Passes with a lookfor do not store it, which avoids duplicates.
        if (rest.first() == '[' && !toolfilter(rest, pos, ustring(), true)) {
            if (lookfor.empty()) toolskipped.push_back(rest);
            return false;
        }
        return setlong(tail(rest, pos), lookfor);
    }
    if (argument.first() == '-') return setshort(argument, lookfor);
    return setplain(argument, lookfor, collect);
}

bool uflags::setlong(const ustring &body, const ustring &lookfor)
{
    // The first '=' splits, so "a=b=c" gives name "a" and value "b=c".
    int eq = body.findchar(0, '=');
    if (eq < 0) {
        trace("flags:      novalue '%s'\n", body.c_str());
        // Recorded as typed and before the lookup, so the list also holds abbreviations and
        // unknown names; givenflags holds the resolved ones.
        seennames.push_back(body);
        return setbyname(body, ustring(), lookfor);
    }
    if (tracelevel != 0) {
        std::string none;
        // The dashes are put back because maskargument recognises a long option by them. No
        // letters are pending for a long option, hence the empty string.
        ustring masked = maskargument(ustring::concat("--", body), none);
        trace("flags:      value '%s' = '%s'\n", masked.c_str(), masked.c_str());
    }
    ustring name = head(body, eq);
    ustring value = tail(body, eq + 1);
    seennames.push_back(name);
    // A framed value such as "@4142@" is decoded for this option. The test is on the name as
    // typed, so an abbreviation or an instance suffix leaves the value as it is.
    if (name.equalnocase("label")) return setbyname("label", unhexframed(value, '@'), lookfor);
    return setbyname(name, value, lookfor);
}

bool uflags::setshort(const ustring &text, const ustring &lookfor)
{
    for (int pos = 1;; pos++) {
        // The end was reached without a letter that takes a value, so nothing was queued. False
        // here does not mean that the letters before it failed.
        if (pos >= text.length()) return false;
        char letter = (char)text.at(pos);
        seennames.push_back(ustring(letter, 1));
        // A space right after a letter makes the rest the value: the single argument "-o out.txt"
        // sets o to "out.txt" at once, without the queue.
        if (text.at(pos + 1) == ' ') return setbyletter(letter, tail(text, pos + 2), lookfor);
        // The letter is set to the empty value; one that takes a value then
        // waits for the next plain argument. Its refusal of the empty value (a
        // number option) is no error: the value follows, and reporting it
        // would end the run before the value arrives.
        int count = 0;
        baseflag *flag = letterflag(letter, count);
        emptystep = count == 1 && flag->requiresvalue();
        bool queue = setbyletter(letter, ustring(), lookfor);
        // Cleared here as well as in applyvalue, because setbyletter can return before it gets
        // that far, for instance when lookfor names another option. Left set, it would silence
        // later errors.
        emptystep = false;
        if (queue) {
            trace("flags:       queue name_abbrev '%c'  lookfor='%s'\n", letter, lookfor.c_str());
            // The queue owns the element until setplain pops it. Letters after this one in the
            // same argument are not read.
            letterqueue->push(new singleflagclass::singleflagelem(letter));
            return true;
        }
    }
}

bool uflags::setplain(const ustring &text, const ustring &lookfor, bool collect)
{
    // Plain arguments in the '@' frame are decoded unless this debug bit is set.
    ustring decoded = (debugslot(15) & 0x800) != 0 ? text : unhexframed(text, '@');
    // A waiting letter comes before the argument list: for "-o out", the "out" becomes the value
    // of o. The oldest letter is served first, and the popped element belongs to this method,
    // which deletes it.
    if (singleflagclass::singleflagelem *e = letterqueue->pop()) {
        char letter = e->letter;
        delete e;
        return setbyletter(letter, decoded, lookfor);
    }
    // A pass looking for one option does not collect, so plain arguments are not stored twice.
    if (!collect || !lookfor.empty()) return false;
    trace("flags:    *pushing arg %s '%s' (collapse:%d)\n", text.c_str(), decoded.c_str(), collapse ? 1 : 0);
    args.push_back(decoded);
    if (!cmdline.empty()) cmdline.appendchar(' ');
    // args gets the bare text, while cmdline gets it quoted if it has blanks, since spaces
    // separate its items.
    cmdline += decoded.quoteifblank();
    return true;
}

bool uflags::setbyname(const ustring &given, const ustring &value, const ustring &lookfor)
{
    trace("flags:       set name '%s' = val '%s'   lookfor='%s'\n", given.c_str(),
          !value.empty() && mayselecthidden(given) ? hiddenmask : value.c_str(), lookfor.c_str());
    int number = 0;
    // The suffix is cut before the lookup, because names in the table are compared without it.
    ustring name = stripinstance(given, number);
    int count = 0;
    baseflag *flag = findflag(name, count);
    if (count != 1) {
        // In a pass for one option, unknown and ambiguous names are not reported.
        if (!lookfor.empty()) return false;
        if (count == 0)
            printerror(ustring::sprintf("Invalid flag: \"--%s\"", name.c_str()));
        else
            printerror(ustring::sprintf("Flag is ambiguous: \"--%s\"", name.c_str()));
        return false;
    }
    if (!lookfor.empty() && !lookfor.equalnocase(flag->getname())) {
        trace("flags:       --skipping flag %s != %s\n", flag->getname().c_str(), lookfor.c_str());
        // True means the name was recognised, not that a value was set; the same holds for an
        // instance mismatch below.
        return true;
    }
    // "port:2=80" takes effect only in a set whose instance is 2, and a name without a suffix only
    // where it is 0.
    if (number == instance) applyvalue(flag, value, lookfor.empty(), 0);
    return true;
}

// Unlike setbyname, the result says whether the letter takes a value, which is what setshort needs
// to decide on queueing.
bool uflags::setbyletter(char letter, const ustring &value, const ustring &lookfor)
{
    int count = 0;
    baseflag *flag = letterflag(letter, count);
    bool hide = count >= 1 && flag->ishidden() && !value.empty();
    trace("flags:       set name_abbrev '%c' = val '%s'  lookfor='%s'\n", letter,
          hide ? hiddenmask : value.c_str(), lookfor.c_str());
    if (count == 0) {
        if (lookfor.empty()) printerror(ustring::sprintf("Invalid flag: '-%c'", letter));
        return false;
    }
    if (count > 1) {
        if (lookfor.empty()) printerror(ustring::sprintf("Flag is ambiguous: '-%c'", letter));
        return false;
    }
    // A letter that is passed over still reports that it takes a value, so setshort queues it and
    // its value is consumed with it instead of being taken for a plain argument.
    if (!lookfor.empty() && !lookfor.equalnocase(flag->getname())) return flag->requiresvalue();
    return applyvalue(flag, value, lookfor.empty(), letter);
}

bool uflags::applyvalue(baseflag *flag, const ustring &value, bool record, char letter)
{
    ustring v = value;
    // A value starting with two double quotes becomes the empty value. Quotes are looked at only
    // when they open the value.
    if (v.first() == '"')
        v = v.at(1) == '"' ? ustring() : v.strip(2, '"');
    else if (v.first() == '\'')
        v = v.strip(2, '\'');

    // Marked before parsing, so an option counts as given even if it refuses the value.
    flag->setgiven();
    flag->parse(v.c_str(), *this);
    emptystep = false; // only the option's own refusal of the empty value goes unreported
    // The option's own name is stored, whatever abbreviation, alias or letter was typed.
    givenflags.push_back(flag->getname());

    // Rebuilds the option in a standard form: letter o with "x" is recorded as "-o x", and a long
    // option as "--name=x". An empty value leaves just the name, and a hidden option's value is
    // replaced by the mask.
    if (record) {
        if (!cmdline.empty()) cmdline.appendchar(' ');
        if (letter != 0) {
            cmdline.appendchar('-');
            cmdline.appendchar(letter);
        } else {
            cmdline.append("--");
            cmdline += flag->getname();
        }
        if (!v.empty()) {
            cmdline.appendchar(letter != 0 ? ' ' : '=');
            cmdline += flag->ishidden() ? ustring(hiddenmask) : v.quoteifblank();
        }
    }

    if (flag->getname().equalnocase("flagfile")) {
        trace("flags:          setval parsing \"%s\"\n", value.c_str());
        // The file name comes from the option after parsing, not from the raw value, so quotes
        // have been dealt with and any change made by the option counts.
        if (!parsefile(flag->valuetext())) {
            errors++;
            printerror(ustring::sprintf("Error occurred reading flagfile \"%s\".", value.c_str()));
        }
        trace("flags: DONE    parsing \"%s\"\n", value.c_str());
    }
    return letter != 0 ? flag->requiresvalue() : true;
}

bool uflags::toolfilter(const ustring &text, int &pos, const ustring &tool, bool tracing) const
{
    // An empty tool stands for the running program.
    ustring self = tool.empty() ? toolname() : tool;
    if (tracing) trace("flags:    found toolname:%s.\n", self.c_str());
    int n = text.length();
    bool accept = false, closed = false;
    // On entry pos is at '[', and on a closed filter it ends just past ']'. For "[a,!b]x" it ends
    // at 6, the index of 'x'.
    pos++; // past '['
    while (pos < n) {
        int start = pos;
        while (pos < n && text.at(pos) != ',' && text.at(pos) != ']')
            pos++;
        ustring item = head(tail(text, start), pos - start);
        bool reverse = item.first() == '!';
        if (reverse) item = tail(item, 1);
        if (tracing) trace("flags:    name:%s reverse:%d\n", item.c_str(), reverse ? 1 : 0);
        bool match = item.equalnocase(self);
        // One accepting item is enough. With "[a,!b]", tool c fails "a" but passes "!b" and is
        // accepted; tool b fails both and is rejected.
        if (match != reverse) accept = true;
        // The text ended inside the list, so there is no separator to step over.
        if (pos >= n) break;
        pos++;
        if (text.at(pos - 1) == ']') {
            closed = true;
            break;
        }
    }
    // A filter left open has no end to continue after: the argument is skipped.
    if (!closed) accept = false;
    if (tracing) trace("flags:    useflag:%d\n", accept ? 1 : 0);
    return accept;
}

// ---------------------------------------------------------------- masking of secrets

bool uflags::mayselecthidden(const ustring &given) const
{
    int number = 0;
    ustring name = stripinstance(given, number);
    if (name.empty()) return false;
    size_t n = (size_t)name.length();
    // Uses the same prefix rule as findflag but is satisfied by any hidden candidate. An ambiguous
    // abbreviation is therefore masked as well, before it is known which option was meant.
    for (flagentry *e = buckets[name.first() & 0x7F]; e != nullptr; e = e->next)
        if (strncmp(e->name.c_str(), name.c_str(), n) == 0 && e->flag->ishidden()) return true;
    return false;
}

// Follows the same grammar as setflag but sets nothing, so a change to the argument forms there
// has to be made here too. It uses up pending where the real pass would use the queue.
ustring uflags::maskargument(const ustring &argument, std::string &pending) const
{
    if (argument.first() == '#') return argument;
    if (argument.first() == '-' && argument.at(1) == '-') {
        int start = 2;
        if (argument.at(2) == '[') {
            int close = argument.findchar(2, ']');
            if (close < 0) return argument;
            start = close + 1;
        }
        // The search starts past the tool filter, so an '=' inside the brackets is not taken for
        // the separator.
        int eq = argument.findchar(start, '=');
        if (eq < 0 || eq + 1 >= argument.length()) return argument;
        if (!mayselecthidden(head(tail(argument, start), eq - start))) return argument;
        // Everything up to and including '=' stays readable. The mask has a fixed width, so it
        // does not give away the length of the value.
        return ustring::concat(head(argument, eq + 1), hiddenmask);
    }
    if (argument.first() == '-') {
        for (int pos = 1; pos < argument.length(); pos++) {
            int count = 0;
            baseflag *flag = letterflag((char)argument.at(pos), count);
            if (argument.at(pos + 1) == ' ') {
                if (count >= 1 && flag->ishidden() && pos + 2 < argument.length())
                    return ustring::concat(head(argument, pos + 2), hiddenmask);
                return argument;
            }
            // Same stopping point as in setshort: this letter will take the next plain argument,
            // and the rest is not read.
            if (count == 1 && flag->requiresvalue()) {
                pending.push_back((char)argument.at(pos));
                return argument;
            }
        }
        return argument;
    }
    // A plain argument with no letter waiting is an ordinary one and is shown as it is.
    if (pending.empty()) return argument;
    char letter = pending[0];
    pending.erase(0, 1);
    int count = 0;
    baseflag *flag = letterflag(letter, count);
    if (count >= 1 && flag->ishidden() && !argument.empty()) return hiddenmask;
    return argument;
}

// ---------------------------------------------------------------- the letter queue

uflags::singleflagclass::singleflagelem::~singleflagelem() = default;

void *uflags::singleflagclass::singleflagelem::operator new(size_t size)
{
    return memman::getspace(size, "singleflagelem");
}

void uflags::singleflagclass::singleflagelem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "singleflagelem");
}

uflags::singleflagclass::singleflagclass() : head(nullptr), tail(nullptr), count(0)
{
    // Default attributes give a mutex that must not be locked twice by one thread, so the methods
    // below do not call each other while holding it.
    pthread_mutex_init(&mutex, nullptr);
}

uflags::singleflagclass::~singleflagclass()
{
    pthread_mutex_lock(&mutex);
    while (head != nullptr) {
        singleflagelem *e = head;
        head = (singleflagelem *)e->next;
        delete e;
    }
    tail = nullptr;
    count = 0;
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

// Appends at the tail and takes ownership of the element, which must come from new because the
// destructor deletes what is left.
void uflags::singleflagclass::push(singleflagelem *e)
{
    pthread_mutex_lock(&mutex);
    e->next = nullptr;
    e->previous = tail;
    if (tail != nullptr)
        tail->next = e;
    else
        head = e;
    tail = e;
    count++;
    pthread_mutex_unlock(&mutex);
}

uflags::singleflagclass::singleflagelem *uflags::singleflagclass::peek() const
{
    pthread_mutex_lock(&mutex);
    // The element stays in the queue and belongs to it. The lock covers just the read of head, so
    // the pointer is good only until someone pops it.
    singleflagelem *e = head;
    pthread_mutex_unlock(&mutex);
    return e;
}

// Takes the oldest element, or returns null when the queue is empty. The caller becomes the owner
// and must delete it.
uflags::singleflagclass::singleflagelem *uflags::singleflagclass::pop()
{
    pthread_mutex_lock(&mutex);
    singleflagelem *e = head;
    if (e != nullptr) {
        head = (singleflagelem *)e->next;
        // When the last element leaves, tail must be cleared too, or the next push would link onto
        // an element the caller has deleted.
        if (head != nullptr)
            head->previous = nullptr;
        else
            tail = nullptr;
        e->next = nullptr;
        e->previous = nullptr;
        count--;
    }
    pthread_mutex_unlock(&mutex);
    return e;
}

uint32_t uflags::singleflagclass::size() const
{
    pthread_mutex_lock(&mutex);
    uint32_t n = count;
    pthread_mutex_unlock(&mutex);
    return n;
}

std::string uflags::singleflagclass::letters() const
{
    // The letters come out oldest first, the order in which pop will serve them.
    std::string out;
    pthread_mutex_lock(&mutex);
    for (component *e = head; e != nullptr; e = e->next)
        out.push_back(((singleflagelem *)e)->letter);
    pthread_mutex_unlock(&mutex);
    return out;
}

void *uflags::singleflagclass::operator new(size_t size)
{
    return memman::getspace(size, "singleflagclass");
}

void uflags::singleflagclass::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "singleflagclass");
}

// ---------------------------------------------------------------- the output object

namespace
{

// The option set's and the option kinds' entry points into the object.
// The text is the message's form, so its number prefix counts; its '%'
// signs are doubled so that none is taken as a conversion.
void flagprintlevel(int channel, int level, const char *text)
{
    // With no global output object the message is dropped.
    output *o = output::global();
    if (o == nullptr || text == nullptr) return;
    std::string form;
    // "50%" becomes "50%%" in the form and prints as "50%" again.
    for (const char *p = text; *p; p++)
        form += *p == '%' ? "%%" : std::string(1, *p);
    o->printlevel(channel, level, form.c_str(), 0);
}
ustring flagappname()
{
    output *o = output::global();
    return o ? o->appname() : ustring();
}
// Handed out by address, so it must live as long as the process; the same holds for the switches
// table.
const uflags_outputlog flaglog = {flagprintlevel, flagappname};

void sw_setlevel(int channel, int level)
{
    if (output *o = output::global()) o->setlevel(channel, level);
}
int sw_getlevel(int channel)
{
    output *o = output::global();
    // Level 0 is reported when there is no output object.
    return o ? o->level(channel) : 0;
}
void sw_setchannel(int channel, bool on)
{
    output *o = output::global();
    if (o == nullptr) return;
    if (!on)
        o->disable(channel);
    else if (o->level(channel) < 1)
        o->setlevel(channel, 1);
}
void sw_setstdoutcopy(bool on)
{
    if (output *o = output::global()) o->setconsole(on);
}
void sw_settimestamp(bool on)
{
    if (output *o = output::global()) o->setconsoletimestamps(on);
}
void sw_unbuffer()
{
    if (output *o = output::global()) o->unbufferlog();
}
const flagoutputswitches switches = {sw_setlevel,      sw_getlevel,     sw_setchannel,
                                     sw_setstdoutcopy, sw_settimestamp, sw_unbuffer};

// The option set and the option kinds reach the output object while it is
// the process's global one.
struct outputfollower final : output::observer {
    // Registration happens when the static object is constructed, during program start. Both
    // tables hold only function addresses, so they are ready even if published is called right
    // away.
    outputfollower() { output::setglobalobserver(this); }
    void published(output *o) override
    {
        // A null object removes both tables together. From then on toolname is empty and
        // printerror falls back to stderr.
        uflags::setoutputlog(o ? &flaglog : nullptr);
        flagoutputswitches::install(o ? &switches : nullptr);
    }
} installfollower;

} // namespace
