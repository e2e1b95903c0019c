// The engine's user-visible message channels and the run's log file.
#include "quillet/base/output.h"

#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_progress.h"
#include "quillet/base/buildinfo.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xml_message.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Atomic because any thread may call global() while another publishes or destroys the object; null
// until setglobal runs.
std::atomic<output *> theoutput{nullptr};

// Indexed by channel number. Channels 4 to 6 have empty names because vmessage puts a name only on
// lines of channels that numbered() accepts, so the two must be changed together.
const char *const channelnames[output::CHANNELS] = {"FATAL", "Error", "Warning", "Info", "", "", "", "Stats"};

bool numbered(int c)
{
    return c <= 3 || c == 7;
}

// Declared ahead because vformat uses it before its definition.
std::string cut(std::string s, size_t max);

// The message formatted, at most 4095 bytes of it.
std::string vformat(const char *fmt, va_list args)
{
    // Formatting consumes a va_list, so it works on a copy and the caller's list stays usable.
    va_list copy;
    va_copy(copy, args);
    std::string text = ustring::sprintfva(fmt, copy).tostdstring();
    va_end(copy);
    return cut(text, 4095);
}

// Every "%.999s" and "%.888s" of a form is printed as "%s".
std::string plainpercents(const char *text)
{
    std::string s(text);
    // The search resumes two bytes on, just past the "%s" put in, so replaced text is not scanned
    // again and the loop ends.
    for (const char *w : {"%.999s", "%.888s"})
        for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at + 2))
            s.replace(at, strlen(w), "%s");
    return s;
}

// s in at most max bytes: a longer text keeps its start and its end, where a
// message names the entry's last names and the cause, with "[...]" between,
// cut between whole characters.
std::string cut(std::string s, size_t max)
{
    static const std::string mark = "[...]";
    if (s.size() <= max) return s;
    if (max <= mark.size() + 2) return s.substr(0, max);
    auto continuation = [&](size_t at) { return at < s.size() && ((unsigned char)s[at] & 0xC0) == 0x80; };
    // A third of the room goes to the start and the rest to the end. For 5000 bytes and max 4095
    // the room is 4090: head is 1363, tail starts at 5000 - 2727 = 2273, and 1363 + 5 + 2727 gives
    // 4095.
    size_t head = (max - mark.size()) / 3;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. The head end moves back and the tail
    // start moves forward, so both adjustments shorten the result and the limit still holds.
    while (head > 0 && continuation(head))
        head--;
    size_t tail = s.size() - (max - mark.size() - head);
    while (tail < s.size() && continuation(tail))
        tail++;
    return s.substr(0, head) + mark + s.substr(tail);
}

// Returned by value, so callers get a usable record even when no running build is registered;
// buildinfo(0) stands in then.
buildinfo currentbuild()
{
    if (const buildinfo *b = buildinfo::running()) return *b;
    return buildinfo(0);
}

ustring platformtext(const buildinfo &b)
{
    return ustring::sprintf("%s-%s", b.osname.c_str(), b.osversion.c_str());
}

const char *zonename()
{
    // localtime_r need not set tzname, so tzset has to run first. A negative tm_isdst (unknown)
    // picks the standard-time name.
    tzset();
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return tzname[tm.tm_isdst > 0 ? 1 : 0];
}

// Told of every change of the global object (null: none installed).
output::observer *globalobserver = nullptr;

// Gives time() the parameterless signature that the replaceable clock pointer needs.
time_t systemclock()
{
    return time(nullptr);
}

// A log names every path a run touches: it is its owner's alone, whatever
// the umask; one an older run left open is closed as it is taken up again.
FILE *openprivate(const char *name)
{
    // O_APPEND keeps what an existing log already holds and puts each write at its end, which
    // rotate also relies on when a rename fails. O_CLOEXEC keeps the descriptor out of programs
    // the process executes.
    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "a");
    // The stream owns the descriptor only once fdopen succeeds; until then it must be closed by
    // hand.
    if (f == nullptr) ::close(fd);
    return f;
}

} // namespace

time_t (*output::clock)() = systemclock;

output::output(const char *appname)
    : consoleon(true), threadnames(false), consoletimestamps(false), forwarderrors(true),
      consoleioerror(false), timeform(1), timezone(2), application(appname), hook(nullptr), hookdata(nullptr),
      filemutex(true), logfp(nullptr), logison(false), temporary(false), debugredirected(false),
      linebuffered(true), logioerror(false), maxgeneration(0), thresholdmib(0), interval(3600), genindex(0),
      lastrotation(0)
{
    for (int c = 0; c < CHANNELS; c++) {
        levels[c] = c < 7 ? 1 : 0;
        counters[c] = 0;
    }
}

// Virtual calls made from here reach output's own finish, not an override. A derived class that
// needs its finish to run must close the log in its own destructor.
output::~output()
{
    if (debugredirected) {
        if (debug *d = debug::global()) d->redirect(nullptr);
        debugredirected = false;
    }
    closelog(false);
    // compare_exchange_strong overwrites its expected value on failure, hence the local copy. The
    // global pointer is cleared, and the observer told, only if this object is still the published
    // one; a successor stays in place.
    output *self = this;
    if (theoutput.compare_exchange_strong(self, nullptr) && globalobserver != nullptr)
        globalobserver->published(nullptr);
}

void *output::operator new(size_t size)
{
    return memman::getspace(size, "output");
}

void output::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "output");
}

output *output::global()
{
    return theoutput.load();
}

// The swap comes before the notice, so an observer that calls global() already sees the new
// object. The previous object is handed back, not deleted: its release is the caller's business.
output *output::setglobal(output *o)
{
    output *old = theoutput.exchange(o);
    if (globalobserver != nullptr) globalobserver->published(o);
    return old;
}

void output::setglobalobserver(observer *w)
{
    globalobserver = w;
}

// ---------------------------------------------------------------- messages

ustring output::timetext() const
{
    // Form 0 with zone 0 gives the fixed "YYYY-MM-DD hh:mm:ss" text in UTC. For other settings
    // zone 2 is passed on as 2 and every other zone as 1.
    if (timeform == 0 && timezone == 0) {
        time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        return ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    char buf[64];
    debug::formattime(buf, sizeof buf, timeform, timezone == 2 ? 2 : 1, debug::now());
    return ustring(buf);
}

// Set while printlogonly writes: its message stays off the console.
static thread_local bool Log_only = false;

// The flag is set and cleared out here because vmessage has several early returns. Being
// thread-local, it leaves messages that other threads print meanwhile on the console.
void output::printlogonly(int channel, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Log_only = true;
    vmessage(channel, 1, true, false, fmt, ap);
    Log_only = false;
    va_end(ap);
}

// Every message passes through here: level check, number and text, first-error records, repeat
// limit, then console, log file, hook and error forwarding. Each sink takes its own mutex and
// releases it before the next, so two threads' messages may appear in a different order on the
// console and in the log.
void output::vmessage(int c, int level, bool newline, bool raw, const char *fmt, va_list args)
{
    if (c < 0 || c >= CHANNELS || fmt == nullptr) return;
    // Tested against the channel the caller asked for; an error downgraded further down is not
    // tested again against the warning level.
    if (levels[c] < level) return;
    std::string indent;
    // Levels above 1 are indented by one "- " per extra level: level 3 gives "- - ". Only the
    // numbered channels print it.
    for (int i = 1; i < level; i++)
        indent += "- ";

    const char *restp = fmt;
    bool brace = false;
    // The number is taken from the unformatted text, so digits that arrive through arguments
    // cannot change it. Formatting goes on from restp.
    int number = debug::messagenumber(fmt, &restp, &brace);
    std::string rest = plainpercents(restp);
    std::string message = vformat(rest.c_str(), args);

    threaddata *td = debug::registeredthread();
    ustring tag = (td != nullptr && !td->tag.empty()) ? td->tag : defaulttag;
    std::string threadprefix;
    if ((c == 6 || threadnames) && td != nullptr && !td->name.empty())
        threadprefix = std::string("[") + td->name.c_str() + "] ";

    if ((c == 0 || c == 1) && !message.empty()) {
        std::string text = message;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        ustring &last = td != nullptr ? td->lastmessage : lastmessage;
        // Keeps the first text since takelastmessage emptied the slot, because later errors are
        // often consequences. Threads without a record share the object's own slot.
        if (last.empty()) last = ustring(text);
        // A downgraded error is still kept as a last message above but does not become the run's
        // first error.
        if (!debug::isdowngraded(number)) {
            mtexscope g(firstmutex);
            if (firsttext.empty()) firsttext = ustring(text);
        }
    }

    std::string line;
    if (numbered(c)) {
        int count = 0;
        if (c == 0 || c == 1) {
            if (debug::isdowngraded(number)) {
                count = debug::countwarning(number);
                // From here on the message is a warning: this one assignment decides the name, the
                // counter, standard output instead of standard error, the channel the hook sees,
                // and that the text is not forwarded as an error.
                c = 2;
            } else {
                count = debug::counterror(number);
            }
        } else if (c == 2) {
            count = debug::countwarning(number);
        }
        char numtext[32];
        snprintf(numtext, sizeof numtext, brace ? "{%04d}" : "<%04d>", number);
        int limit = debug::repeatlimitof();
        // With a limit of 5, messages 1 to 4 pass unchanged, the fifth carries the notice below,
        // and from the sixth on they are counted but reach no sink. Channels 3 and 7 keep a count
        // of 0, so the limit does not touch them.
        if (limit > 0 && count > limit) {
            counters[c]++;
            return;
        }
        line = std::string(application.c_str()) + " " + channelnames[c] + " " + numtext + ": " + indent +
               threadprefix + message;
        if (limit > 0 && count == limit) {
            // Line ends come off first so that the notice stays on the message's own line; the
            // newline is put back below when one was asked for.
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            line += " - Message reported " + std::to_string(count) +
                    " times, further occurences will be suppressed.";
        }
    } else if (c == 6) {
        line = std::string(timetext().c_str()) + " " + threadprefix + message;
    } else {
        line = message;
    }
    // The prefixes can push an already cut message over the limit again. Cutting before the
    // newline is added means the line end cannot be lost; cut also keeps the text's own end, so a
    // newline there is not doubled.
    line = cut(line, 4095);
    counters[c]++;
    if (newline && (line.empty() || line.back() != '\n')) line += '\n';

    // A person at a terminal reads warnings and errors there; information and trace lines go to the log.
    bool brief = msg_brief() != 0 && (c == 3 || c == 6);
    if (consoleon && !Log_only && !brief) {
        mtexscope g(consolemutex);
        FILE *f = (c >= 2 && c <= 6) ? stdout : stderr;
        std::string out;
        if (consoletimestamps && !(c >= 2 && c <= 6)) out += std::string(timetext().c_str()) + " ";
        if (!raw && !tag.empty()) out += std::string("[") + tag.c_str() + "] ";
        out += line;
        // A progress line on the terminal goes first: the message takes its place.
        kp_progress_begin_write();
        if (fwrite(out.data(), 1, out.size(), f) != out.size()) consoleioerror = true;
        if (fflush(f) != 0) consoleioerror = true;
        kp_progress_end_write();
    }

    // Read before filemutex is taken, so the trace mutex and the file mutex are not held together
    // here.
    ustring trace = traceid();
    {
        mtexscope g(filemutex);
        if (logison && logfp != nullptr) {
            std::string out;
            if (c != 4 && c != 6) out += std::string(timetext().c_str()) + " ";
            if (!trace.empty()) out += std::string("[") + trace.c_str() + "] ";
            if (!tag.empty()) out += std::string("[") + tag.c_str() + "] ";
            out += line;
            writelog(out.c_str());
            // Checked after the whole line is written and under the same lock, so a line is not
            // split between generations: the one that crosses the threshold stays in the old file.
            rotatecheck();
        }
    }

    {
        mtexscope g(hookmutex);
        // Called with hookmutex held, so sethook cannot swap the function or its data halfway
        // through a call.
        if (hook != nullptr) hook(hookdata, c, level, newline, line.c_str());
    }

    if (forwarderrors && (c == 0 || c == 1)) {
        std::string text = std::string(c == 0 ? "fatal" : "Error") + ": " + message;
        debug::sendtext(text.c_str());
    }
}

// A macro because va_start must run in the variadic function itself. It expects a parameter named
// fmt and declares ap, so it can be used once per scope.
#define OUTPUT_FORWARD(channel, level, newline, raw)                                                         \
    va_list ap;                                                                                              \
    va_start(ap, fmt);                                                                                       \
    vmessage(channel, level, newline, raw, fmt, ap);                                                         \
    va_end(ap)

void output::print(int channel, const char *fmt, ...)
{
    OUTPUT_FORWARD(channel, 1, true, false);
}

void output::printraw(int channel, const char *fmt, ...)
{
    OUTPUT_FORWARD(channel, 1, true, true);
}

void output::printnonl(int channel, const char *fmt, ...)
{
    OUTPUT_FORWARD(channel, 1, false, false);
}

void output::printlevel(int channel, int level, const char *fmt, ...)
{
    OUTPUT_FORWARD(channel, level, true, false);
}

void output::printlevelnonl(int channel, int level, const char *fmt, ...)
{
    OUTPUT_FORWARD(channel, level, false, false);
}

ustring output::firsterror() const
{
    mtexscope g(firstmutex);
    return firsttext;
}

void output::fatal(const char *fmt, ...)
{
    // Turns the channel on even after setverbosity or disable switched it off, so the reason for
    // the end of the run is still written.
    setlevel(0, 1);
    // A line of its own: the next message must not run on after it.
    OUTPUT_FORWARD(0, 0, true, false);
    RunStage &stage = RunStage::current();
    stage.startTermination(171, "Fatal error encountered", true);
    stage.setStageFinal("Fatal error encountered", true);
}

int output::printstream(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ustring(fmt).vprint(stream, ap);
    va_end(ap);
    return n;
}

int output::printstdout(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ustring(fmt).vprint(stdout, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------- levels and counts

void output::setverbosity(int n)
{
    if (n > 7) n = 7;
    for (int c = 0; c < CHANNELS; c++)
        levels[c] = c <= n ? 1 : 0;
}

void output::setlevel(int channel, int level)
{
    if (channel >= 0 && channel < CHANNELS) levels[channel] = level;
}

int output::level(int channel) const
{
    return channel >= 0 && channel < CHANNELS ? levels[channel] : 0;
}

void output::disable(int channel)
{
    setlevel(channel, 0);
}

void output::setlevels(const int l[7])
{
    for (int c = 0; c < 7; c++)
        levels[c] = l[c];
    levels[7] = 0;
}

// Starts from fatal and error only and adds channels as d grows. d = 3 gives channel 2 level 2 and
// channel 3 level 3; d = 5 gives channel 3 level 4 and channel 5 level 5; d = 12 caps channel 5 at
// 6 and channel 6 at 9. Channels 4 and 7 stay off.
void output::setdebuglevel(int d)
{
    int l[CHANNELS] = {1, 1, 0, 0, 0, 0, 0, 0};
    if (d >= 2) l[2] = 2;
    if (d == 3 || d == 4) l[3] = d;
    if (d >= 5) {
        l[3] = 4;
        l[5] = d <= 6 ? d : 6;
    }
    if (d >= 7) l[6] = d <= 9 ? d : 9;
    for (int c = 0; c < CHANNELS; c++)
        levels[c] = l[c];
}

int output::count(int channel) const
{
    return channel >= 0 && channel < CHANNELS ? counters[channel].load() : 0;
}

void output::counts(int &warnings, int &errors, int &fatals) const
{
    warnings = debug::warningcount() + counters[2].load();
    errors = debug::errorcount() + counters[0].load() + counters[1].load();
    fatals = counters[0].load();
}

void output::settimeformat(int form, int zone)
{
    timeform = form;
    timezone = zone;
}

// Uses the same slot choice as vmessage, so a registered thread gets its own error. When nothing
// is stored, text is left as it was.
void output::takelastmessage(ustring &text)
{
    threaddata *td = debug::registeredthread();
    ustring &last = td != nullptr ? td->lastmessage : lastmessage;
    if (last.empty()) return;
    text = last;
    last = ustring();
}

ustring output::appname() const
{
    return application;
}

void output::setappname(const char *name)
{
    // The l10n records belong to other programs of the product family; none of
    // this system's names turns them on, so the switch stays off.
    application = ustring(name);
}

void output::settag(const char *tag)
{
    defaulttag = ustring(tag);
}

void output::settraceid(const char *id)
{
    // Built before the lock is taken, so the mutex covers just the assignment; null becomes the
    // empty text, which means no identifier.
    ustring text(id != nullptr ? id : "");
    mtexscope g(tracemutex);
    tracetext = text;
}

ustring output::traceid() const
{
    mtexscope g(tracemutex);
    return tracetext;
}

void output::sethook(linehook h, void *userdata)
{
    mtexscope g(hookmutex);
    hook = h;
    hookdata = userdata;
}

xml_message *output::errorsummary(int exitcode) const
{
    int warnings, errors, fatals;
    counts(warnings, errors, fatals);
    auto *x = new xml_message("errorsummary");
    x->setattr("warnings", ustring::fromint(warnings));
    x->setattr("errors", ustring::fromint(errors));
    x->setattr("fatals", ustring::fromint(fatals));
    if (exitcode >= 0) x->setattr("exitcode", ustring::fromint(exitcode));
    // The first pass lists the counted errors and the second the counted warnings, one child per
    // message number with its count.
    for (int pass = 0; pass < 2; pass++) {
        for (const auto &nc : debug::countlist(pass == 1)) {
            xml_messagep e(new xml_message(pass == 0 ? "error" : "warning"));
            e->setattr("code", ustring::fromint(nc.first));
            e->setattr("count", ustring::fromint(nc.second));
            x->children.push_back(e);
        }
    }
    return x;
}

// ---------------------------------------------------------------- the run's log file

ustring output::logname() const
{
    // The mutex is not declared mutable, so a const method has to cast. The name is returned as a
    // copy because openlog can replace it once the lock is released.
    mtexscope g(const_cast<mtex &>(filemutex));
    return lname;
}

// Needs filemutex held and an open file. It flushes after each text, so a finished line does not
// wait in the buffer. A failure just sets the flag, because a message sent from here would come
// back into this function.
void output::writelog(const char *text)
{
    size_t n = strlen(text);
    if (fwrite(text, 1, n, logfp) != n) logioerror = true;
    if (fflush(logfp) != 0) logioerror = true;
}

void output::vlogline(const char *fmt, va_list args)
{
    const char *rest = fmt;
    debug::messagenumber(fmt, &rest, nullptr);
    std::string form = plainpercents(rest);
    va_list copy;
    va_copy(copy, args);
    if (vfprintf(logfp, form.c_str(), copy) < 0) logioerror = true;
    va_end(copy);
}

void output::logline(const char *fmt, ...)
{
    mtexscope g(filemutex);
    // Does not look at logison, since start writes the header through here before switching the
    // log on.
    if (logfp == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vlogline(fmt, ap);
    va_end(ap);
}

void output::logprintf(const char *fmt, ...)
{
    mtexscope g(filemutex);
    // Unlike logline, this drops the text while the log is off, and passes the format on as it is,
    // with any message number left in.
    if (!logison || logfp == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    if (vfprintf(logfp, fmt, ap) < 0) logioerror = true;
    va_end(ap);
    if (fflush(logfp) != 0) logioerror = true;
    rotatecheck();
}

// An override can return false to refuse: closefile then leaves the file open and rotate gives up.
bool output::finish(const char *, bool)
{
    return logfp != nullptr;
}

// Closes the open file after finish agreed; true when it was closed.
bool output::closefile(const char *text, bool quiet)
{
    if (!finish(text, quiet)) return false;
    if (fclose(logfp) != 0) logioerror = true;
    logfp = nullptr;
    return true;
}

bool output::openlog(const char *name, bool redirectdebug, bool temp, bool quiet)
{
    if (name == nullptr || *name == '\0') {
        print(2, "No log filename specified.\n");
        return false;
    }
    mtexscope g(filemutex);
    if (logfp != nullptr) {
        // The diagnostic log shares this FILE, so it must be turned away before fclose or it would
        // write to a closed stream. closelog and rotate keep the same order.
        if (debugredirected) {
            if (debug *d = debug::global()) d->redirect(nullptr);
            debugredirected = false;
        }
        closefile("END", quiet);
    }
    lname = ustring(name);
    FILE *f = openprivate(name);
    if (f == nullptr) {
        // Prints with filemutex held; vmessage locks it again, which works because the mutex is
        // recursive. The old file is closed by now, so the message is not written to a log.
        print(2, "Cannot create log %s", name);
        return false;
    }
    return start("START", f, redirectdebug, temp, quiet);
}

bool output::attach(FILE *file, bool redirectdebug, bool temp)
{
    return start(nullptr, file, redirectdebug, temp, true);
}

bool output::start(const char *text, FILE *file, bool redirectdebug, bool temp, bool quiet)
{
    mtexscope g(filemutex);
    logfp = file;
    // setvbuf has to come before any other operation on the stream. linebuf belongs to the object,
    // so the file must be closed before the object goes away; the destructor does that.
    if (linebuffered)
        setvbuf(logfp, linebuf, _IOLBF, sizeof linebuf);
    else
        setvbuf(logfp, nullptr, _IONBF, 0);
    if (!quiet) {
        buildinfo b = currentbuild();
        ustring platform = platformtext(b);
        const char *zone = zonename();
        xml_message header("logheader");
        header.setattr("kind", "3");
        header.setattr("app", application);
        header.setattr("version", b.appversion);
        header.setattr("zone", ustring(zone));
        header.setattr("platform", platform);
        ustring image = header.simage("", false);
        logline("%s\n", image.c_str());
        std::string dashes(104, '-');
        logline("<2817>\n%s\n", dashes.c_str());
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        ustring when = ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (b.processortype.empty() || b.processortype == "Unknown")
            logline("----- %.999s %s log %.888s %s  [%s %s]\n", text ? text : "", application.c_str(),
                    when.c_str(), zone, b.appversion.c_str(), platform.c_str());
        else
            logline("-----  %.999s %s log %.888s %s  [%s %s-%s]\n", text ? text : "", application.c_str(),
                    when.c_str(), zone, b.appversion.c_str(), platform.c_str(), b.processortype.c_str());
        logline("%s\n\n", dashes.c_str());
        if (fflush(logfp) != 0) logioerror = true;
    }
    // Switched on after the header, so the header comes ahead of the messages.
    logison = true;
    temporary = temp;
    debugredirected = redirectdebug;
    if (redirectdebug)
        if (debug *d = debug::global()) d->redirect(logfp);
    return true;
}

void output::closelog(bool quiet)
{
    mtexscope g(filemutex);
    // Off before anything else, so the messages about deleting a temporary log do not go to the
    // file being closed.
    logison = false;
    if (debugredirected) {
        if (debug *d = debug::global()) d->redirect(nullptr);
        debugredirected = false;
    }
    // With no open file it ends here, so a second call, such as the destructor's after an explicit
    // close, does not try to delete the file again.
    if (!closefile("END", quiet)) return;
    if (temporary && !lname.empty()) {
        printlevel(3, 3, "Deleting temporary log file %s", lname.c_str());
        if (unlink(lname.c_str()) != 0) print(1, "Error deleting temporary log file %s", lname.c_str());
    }
}

void output::unbufferlog()
{
    mtexscope g(filemutex);
    // The flag outlives the current file: logs opened later, including those made by rotation,
    // start unbuffered too.
    linebuffered = false;
    if (logfp != nullptr) {
        fflush(logfp);
        setvbuf(logfp, nullptr, _IONBF, 0);
    }
}

void output::setrotation(int maxgen, int mib, int64_t seconds, int index)
{
    mtexscope g(filemutex);
    maxgeneration = maxgen;
    thresholdmib = mib;
    interval = seconds;
    // Accepts the -1 that firstgeneration returns when rotation is off.
    genindex = index < 0 ? 0 : index;
}

ustring output::generationname(int index) const
{
    const char *n = lname.c_str();
    const char *slash = strrchr(n, '/');
    const char *dot = strrchr(n, '.');
    // A dot in a directory name is no extension: "a.d/run" with index 2 becomes "a.d/run_2", while
    // "logs/run.log" becomes "logs/run_2.log".
    if (dot != nullptr && slash != nullptr && dot < slash) dot = nullptr;
    std::string base = dot ? std::string(n, (size_t)(dot - n)) : std::string(n);
    return ustring::sprintf("%s_%d%s", base.c_str(), index, dot ? dot : "");
}

int output::firstgeneration() const
{
    if (lname.empty() || thresholdmib <= 0 || maxgeneration <= 1) return -1;
    int oldest = 0;
    struct timespec oldesttime = {0, 0};
    for (int i = 0; i < maxgeneration; i++) {
        struct stat st;
        // The first name that cannot be found is free and is taken at once. If all exist, the one
        // modified longest ago is chosen, compared down to nanoseconds; on a tie the lower index
        // wins.
        if (stat(generationname(i).c_str(), &st) != 0) return i;
        if (i == 0 || st.st_mtim.tv_sec < oldesttime.tv_sec ||
            (st.st_mtim.tv_sec == oldesttime.tv_sec && st.st_mtim.tv_nsec < oldesttime.tv_nsec)) {
            oldest = i;
            oldesttime = st.st_mtim;
        }
    }
    return oldest;
}

void output::rotatecheck()
{
    if (!logison || lname.empty() || thresholdmib <= 0 || maxgeneration <= 1 || logfp == nullptr) return;
    // The threshold is computed in 32 bits (at most 2047 MiB).
    int32_t threshold = (int32_t)((uint32_t)thresholdmib * 1048576u);
    long position = ftell(logfp);
    // A failed ftell gives a negative position and skips rotation. With thresholdmib 10, rotation
    // becomes possible from byte 10485760 on.
    if (position < 0 || position < (long)threshold) return;
    time_t now = clock();
    // The absolute difference keeps a clock that was set back from blocking rotation until it has
    // caught up. A lastrotation of 0 lets the first rotation through without waiting.
    if (lastrotation != 0 && llabs((long long)(now - lastrotation)) < interval) return;
    rotate();
}

void output::rotate()
{
    bool redirect = debugredirected;
    if (redirect) {
        if (debug *d = debug::global()) d->redirect(nullptr);
        debugredirected = false;
    }
    // Noted before anything can fail, so a refused or failed rotation is also held back for the
    // interval and not repeated with every message.
    lastrotation = clock();
    if (!finish("ROTATE", false)) return;
    ustring newname = generationname(genindex);
    // Frees the generation name; the file may be left from an earlier round, or not exist, so the
    // result is not checked.
    unlink(newname.c_str());
    if (fclose(logfp) != 0) logioerror = true;
    logfp = nullptr;
    ustring failure;
    // errno is read right after the failing call, before the reopening below can change it.
    if (lname.rename(newname) != 0)
        failure = ustring::sprintf("Unable to rename log file '%s' to '%s' - %s", lname.c_str(),
                                   newname.c_str(), platerror(platerror::GIVEN, errno).describe().c_str());
    FILE *f = openprivate(lname.c_str());
    if (f == nullptr) {
        ustring text = ustring::sprintf("Cannot recreate log %s - %s", lname.c_str(),
                                        platerror(platerror::GIVEN, errno).describe().c_str());
        if (!failure.empty() && fprintf(stderr, "%s\n", failure.c_str()) < 0) logioerror = true;
        if (fprintf(stderr, "%s\n", text.c_str()) < 0) logioerror = true;
        // Messages go to the console only from now on.
        logison = false;
        // lname keeps its value, so a later ioerrorcheck can still name the log.
        return;
    }
    if (!failure.empty()) {
        // The same file goes on: no new header, the failure said in it.
        start(nullptr, f, redirect, temporary, true);
        if (fprintf(logfp, "%.999s\n", failure.c_str()) < 0) logioerror = true;
        if (fflush(logfp) != 0) logioerror = true;
        // Returns without advancing genindex, so the next rotation tries the same generation name
        // again.
        return;
    }
    start("ROTATE", f, redirect, temporary, false);
    // With maxgeneration 3 the index runs 0, 1, 2, 3 and then starts again at 0, replacing the
    // earlier files in turn.
    if (++genindex > maxgeneration) genindex = 0;
}

bool output::ioerrorcheck()
{
    bool failed;
    ustring name;
    {
        // Flag and name are copied together under the lock and the message is printed after its
        // release. The flag is not cleared here.
        mtexscope g(filemutex);
        failed = logioerror;
        name = lname;
    }
    if (failed) print(1, "One or more I/O error occurred writing to log file %s", name.c_str());
    return failed;
}
