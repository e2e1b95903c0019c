// client_config_flags operations beyond single options: the configuration
// files in their fixed order, the settings file, the log-file set-up, the
// client ID file cid.bin, session-ticket files and XML option elements.
#include "liblocal/kp_funcname.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/encodings.h"
#include "quillet/base/fieldtrace.h"
#include "quillet/base/hostinfo.h"
#include "quillet/base/output.h"
#include "quillet/base/sessionticket.h"
#include "quillet/options/client_config_flags.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

// A message on the Info channel at verbosity level 3 of the output log; while
// there is none, as the frame writes messages without a log.
void printlevel3(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void printlevel3(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (output *log = output::global())
        log->vmessage(3, 3, true, false, fmt, ap);
    else
        uapp::outputprintv(3, fmt, ap);
    va_end(ap);
}

bool isreadable(const ustring &path)
{
    return access(path.c_str(), R_OK) == 0;
}

// Settings-file name of the running program: ".<program>.filewardconfig".
ustring settingsname(int appnum)
{
    return ustring::sprintf(".%s.filewardconfig", uapp::appname(appnum).c_str());
}

} // namespace

ustring client_config_flags::homedir(const ustring &dir)
{
    if (!dir.empty()) return dir;
    const char *home = getenv("HOME");
    return ustring(home ? home : "");
}

ustring client_config_flags::executablepath() const
{
    return hostinfo::QueryBinPath();
}

bool client_config_flags::readconfigfiles(int appnum, int argc, const char *const *argv)
{
    appnumber = appnum;
    parsecommandline(argc, argv, "oruvelonly");
    parsecommandline(argc, argv, "uflagsdebug");
    parsecommandline(argc, argv, "ignoreconfig");
    parsecommandline(argc, argv, "version");
    if (version) ignoreconfig = true;
    parsecommandline(argc, argv, "sysdir");

    ustring home = homedir(ustring());
    bindir = home;
    vardir = ustring::pathjoin(home, ".oruveldata");

    ustring exe = executablepath();
    ustring parent = exe.dirname();
    if (!exe.empty() && parent.basename().substr(0, 3).equalnocase("bin")) {
        ustring root = parent.dirname();
        bindir = ustring::pathjoin(root, "bin");
        vardir = ustring::pathjoin(root, "var");
        sysdir = ustring::pathjoin(root, "etc");
        settingsdir = ustring::pathjoin(root, "settings");
        if (appnum == 57) {
            int count = 0;
            baseflag *f = findflag("fwdquoralinksettingsdir", count);
            if (count >= 1 && f != nullptr) settingsdir = f->valuetext();
        }
    }

    parsecommandline(argc, argv, "vardir");
    bool logfilewasempty = logfile.empty();
    ustring configdir = appnum == 57 ? settingsdir : vardir;
    if (version) return false;
    debug::print("Config: VARDIR=%s, HOMEDIR=%s\n", configdir.c_str(), home.c_str());
    if (ignoreconfig) {
        uapp::outputprint(3, "Ignoring config files");
        return true;
    }

    bool read = false;
    if (appnum != 57 && !configdir.empty()) {
        bool saved = exitonerror;
        if (appnum == 8) exitonerror = false;
        read |= parsefile(ustring::pathjoin(configdir, "oruvel.cmd"));
        exitonerror = saved;
    }
    if (appnum != 8 && !home.empty()) read |= parsefile(ustring::pathjoin(home, ".oruvel"));
    ustring progname = uapp::appname(appnum);
    ustring progfile = appnum == 57 ? settingsname(appnum) : ustring::concat(progname, ".cmd");
    if (appnum > 1 && !configdir.empty()) read |= parsefile(ustring::pathjoin(configdir, progfile));
    if (appnum != 8 && !home.empty())
        read |= parsefile(ustring::pathjoin(home, ustring::concat(".", progname)));

    output *log = output::global();
    if (logfilewasempty && !logfile.empty() && log != nullptr) {
        log->openlog(logfile.c_str(), false, false, false);
        if (version) uapp::outputprint(3, "Logging to %s", logfile.c_str());
    }
    return read;
}

bool client_config_flags::dump_flags_to_file(const std::vector<std::pair<ustring, ustring>> &values)
{
    debug::print("%s", KP_FUNC);
    // Outside an installation there is no settings folder: a bare name would
    // land wherever the process happens to run.
    if (settingsdir.empty()) {
        debug::print("%s no settings directory, nothing written", KP_FUNC);
        return false;
    }
    ustring path = ustring::pathjoin(settingsdir, settingsname(appnumber));
    if (isreadable(path)) return false;
    // The agent's settings folder is root's: what the program writes there is
    // its owner's alone, whatever the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        debug::print("flags: parsing file '%s' -- OPEN FAILED\n", path.c_str());
        return false;
    }
    std::vector<std::pair<ustring, ustring>> sorted(values);
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &kv : sorted)
        fprintf(f, "--%s=%s\n", kv.first.c_str(), kv.second.c_str());
    fflush(f);
    fclose(f);
    return true;
}

bool client_config_flags::readcmdfile(int appnum)
{
    if (ignoreconfig) return true;
    if (appnum > 1 && !vardir.empty())
        return parsefile(ustring::pathjoin(vardir, ustring::concat(uapp::appname(appnum), ".cmd")));
    return true;
}

void client_config_flags::setuplogging(int argc, const char *const *argv)
{
    ustring progname = uapp::appname(appnumber);
    if (appnumber == 2) {
        parsecommandline(argc, argv, "localeoverride");
        if (wasgiven("localeoverride")) encodings::set_env_locale_cs(localeoverride);
    }
    parsecommandline(argc, argv, "logfile");
    bool created = false;
    if (appnumber == 2 && !wasgiven("logfile")) {
        parsecommandline(argc, argv, "create");
        if (wasgiven("create")) {
            ustring stamp = datetime::now().to_string(false, false);
            stamp = stamp.replaceall(":", "").replaceall("-", "").replaceall("/", "").replacechar(' ', '_');
            logfile = ustring::pathjoin(vardir, ustring::sprintf("%s-%s-%05d.log", progname.c_str(),
                                                                 stamp.c_str(), (int)syscall(SYS_gettid)));
            created = true;
        }
    }
    if (logfile.empty() && (wasgiven("logfile") || wasgiven("log")) && !progname.empty())
        logfile = ustring::pathjoin(vardir, ustring::concat(progname, ".log"));
    logfilesettled();
    parsecommandline(argc, argv, "logtimeformat");
    parsecommandline(argc, argv, "logtimezone");
    output *log = output::global();
    if (log != nullptr) log->settimeformat((int)logtimeformat, (int)logtimezone);
    if (debug::global() != nullptr) debug::global()->settimeformat((int)logtimeformat, (int)logtimezone);
    if (!logfile.empty() && log != nullptr) {
        log->openlog(logfile.c_str(), !created, created, false);
        if (!created) uapp::outputprint(3, "Logging to %s", logfile.c_str());
        if (log->logfile() == nullptr) logfile = ustring();
    }
}

void client_config_flags::logcommandline()
{
    ustring line = ustring::sprintf("Run: %s", commandline().c_str());
    fieldtrace(line.c_str());
}

bool client_config_flags::readcid(ustring &serverid)
{
    serverid = ustring();
    ustring path = ustring::pathjoin(vardir, "cid.bin");
    printlevel3("Reading CID '%s'", path.c_str());
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        printlevel3("Unable to open CID file %s", path.c_str());
        return false;
    }
    ustring l1 = ustring::readconfigline(f, true);
    ustring l2 = ustring::readconfigline(f, true);
    ustring l3 = ustring::readconfigline(f, true);
    fclose(f);
    if (!l2.empty()) {
        if (server.empty()) server = l1;
        clientid = l2;
        if (!l3.empty()) serverid = l3;
    } else {
        clientid = l1;
    }
    printlevel3("CID = %s for \"%s\" (%s)", clientid.c_str(), server.c_str(), serverid.c_str());
    if (clientid.empty() || !clientid.ishex() || server.containschar(' ') ||
        (!serverid.empty() && !serverid.ishex())) {
        uapp::outputprint(0, "Corrupted local CID: id=\"%s\", hfsaddr=\"%s\", hfsid=\"%s\" read from \"%s\"",
                          clientid.c_str(), server.c_str(), serverid.c_str(), path.c_str());
        return false;
    }
    return true;
}

bool client_config_flags::writecid(const ustring &serveraddr, const ustring &cid, const ustring &dir,
                                   const ustring &serverid)
{
    ustring path = ustring::pathjoin(dir, "cid.bin");
    printlevel3("Writing CID '%s'", path.c_str());
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        uapp::outputprint(1, "Unable to create CID file \"%s\"", path.c_str());
        return false;
    }
    fprintf(f, "%s\n%s\n%s\n", serveraddr.c_str(), cid.c_str(), serverid.c_str());
    fclose(f);
    uapp::outputprint(6, "clientid (cid) = \"%s\" written to \"%s\"", cid.c_str(), path.c_str());
    return true;
}

bool client_config_flags::write_ticket(const ustring &path, const ustring &ticket, const ustring &hash)
{
    printlevel3("Writing session ticket '%s'", path.c_str());
    // A ticket is a credential: only the owner may read the file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        uapp::outputprint(1, "Cannot write ticket to disk file '%s'", path.c_str());
        return false;
    }
    fchmod(fd, 0600);
    fprintf(f, "%s\n%s", ticket.c_str(), hash.c_str());
    fclose(f);
    uapp::outputprint(3, "Session ticket written to '%s'", path.c_str());
    return true;
}

// The older ticket form: an XML element whose "id" attribute is the session id.
static bool read_plain_ticket(const ustring &ticket, const ustring &source, int64_t &sessid, bool idfromflags)
{
    xmlDocPtr doc = xmlReadMemory(ticket.c_str(), ticket.length(), "ticket", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        if (doc) xmlFreeDoc(doc);
        uapp::outputprint(1, "Malformed session ticket received from the QMV (source '%s')",
                          source.at(0) == '<' ? "plug-in interface" : source.c_str());
        return false;
    }
    if (idfromflags) {
        debug::print("client_config_flags::read_ticket id overwritten by flags");
    } else {
        xmlChar *id = xmlGetProp(root, (const xmlChar *)"id");
        sessid = id ? strtoll((const char *)id, nullptr, 10) : 0;
        if (id) xmlFree(id);
    }
    xmlFreeDoc(doc);
    return true;
}

// A true answer only says that a ticket of a known form was read; nothing in
// it is authenticated here, so callers grant nothing on it.
bool client_config_flags::read_ticket(const ustring &source, ustring &ticket, ustring &hash, int64_t &sessid,
                                      bool idfromflags)
{
    if (source.at(0) == '<' && (ustring(source.c_str() + 1).substr(0, 14) == "session-ticket" ||
                                ustring(source.c_str() + 1).substr(0, 20) == "secure_st_connection")) {
        ticket = source;
        uapp::outputprint(6, "Session ticket received through the plug-in interface");
    } else if (source.at(0) == '@') {
        const char *p = source.c_str();
        while (*p == '@')
            p++;
        ustring b64(p);
        if (!b64.isbase64()) {
            uapp::outputprint(1, "Session ticket is not in a valed base64 format.");
            return false;
        }
        ticket = b64.frombase64();
    } else {
        printlevel3("Reading session ticket '%s'", source.c_str());
        FILE *f = fopen(source.c_str(), "r");
        if (f == nullptr) {
            uapp::outputprint(1, "Cannot read ticket from disk file '%s'", source.c_str());
            return false;
        }
        ticket = ustring::readconfigline(f, true);
        hash = ustring::readconfigline(f, true);
        fclose(f);
        uapp::outputprint(6, "Session ticket read from '%s'", source.c_str());
    }

    if (ustring(ticket.c_str() + (ticket.empty() ? 0 : 1)).substr(0, 20) == "secure_st_connection") {
        securesessionticket secure(ticket);
        if (!idfromflags) sessid = (int64_t)secure.id;
        // Incomplete or not valid: refused (the reader logged why).
        if (!secure.iscomplete() || !secure.valid) return false;
    } else if (!read_plain_ticket(ticket, source, sessid, idfromflags)) {
        return false;
    }

    if (hash.empty()) {
        debug::print("%s new secure ST format", KP_FUNC);
        return true;
    }
    if (hash.length() == 40) {
        debug::print("%s sessionidxxx:%lld", KP_FUNC, (long long)sessid);
        return true;
    }
    uapp::outputprint(1, "Wrong hash size=%d", hash.length());
    return false;
}

bool client_config_flags::parsexmlflaglist(const std::vector<xml_messagep> &elements, int pidnum,
                                           const ustring &sourcetext)
{
    if (tracelevel != 0) printf("flags: parsing xml string %s'\n", sourcetext.c_str());
    for (const xml_messagep &e : elements) {
        if (e.get() == nullptr) continue;
        if (pidnum != 0 && e->contains("pidnum") && e->getint("pidnum") != pidnum) {
            if (tracelevel != 0)
                printf("flags:  skipping non-applicable flag %d != %d\n", e->getint("pidnum"), pidnum);
            continue;
        }
        if (!e->contains("name")) {
            printf("Error in flags %s\n", e->simage("", false).c_str());
            continue;
        }
        ustring name = xml_message::unentitify(e->get("name"));
        if (name.length() > 1 && name.at(0) != '-') name = ustring::concat("--", name);
        if (e->contains("value"))
            name = ustring::sprintf("%s=%s", name.c_str(), xml_message::unentitify(e->get("value")).c_str());
        setflag(name, ustring(), true);
    }
    if (tracelevel != 0) printf("parsexml done\n");
    return true;
}

uint32_t client_config_flags::scalesetting(int32_t setting, uint32_t total, uint32_t floor, uint32_t cap)
{
    uint32_t result;
    if (setting >= 0) {
        result = (uint32_t)setting;
    } else {
        result = total / (uint32_t)(-(int64_t)setting);
        if (cap > 0 && cap < result) result = cap;
    }
    return result < floor ? floor : result;
}

void client_config_flags::warnstreams()
{
    if (max_host_streams > recommendedstreams)
        uapp::outputprint(
            2,
            "<0000> You requested %d concurrent streams. The recommended maximum number of concurrent "
            "streams is %d.",
            max_host_streams, recommendedstreams);
}
