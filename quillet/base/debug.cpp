// The engine's diagnostic log: the line writer, the numbered error and warning
// paths with repeat suppression and downgrades, thread records, the message
// sender and the value dumps.

#include "quillet/base/debug.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/memman.h"
#include "quillet/base/msgcatalogue.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/server_exception.h"
#include "quillet/base/servlogfile.h"

#include <algorithm>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Turns printf-style calls into log lines for stderr or a replacement log, and for numbered
// messages also for a service log. The static entry points format the message, find its number,
// apply downgrades and the repeat limit, and pass the text to writeline, which adds the header,
// runs the hook and writes under writelock. They act on the object installed by setglobal; with
// none installed, messages go straight to stderr. Names, tags and error depth per thread come from
// the threaddata record that a thread gets on registering and gives back with releasethread. The
// logfile class owns or borrows the FILE behind the log and rotates it by size.
int threaddata::locktracking = 0;

namespace
{

std::atomic<debug *> globalobject{nullptr};
// One bit per switch, 128 x 8 = 1024 in all. The array belongs to the process and not to a debug
// object, yet constructing a debug clears it.
uint8_t traceswitches[128];
// Kept as a bare pointer, so the table given to setthreadops must stay alive as long as threads
// register or log.
std::atomic<const debug::threadops *> threadopsp{nullptr};

// The message catalogue: the first array is numbered from 0, the second from
// 5000 up to 19999 and then from 40000. An empty entry, or one that begins
// with '#', keeps its number without a text. Both are laid out once from the
// table of texts and ended by a null entry.
struct catalogues {
    const char *first[MSGCATALOGUE_FIRST + 1];
    const char *second[MSGCATALOGUE_SECOND + 1];
    // Gaps hold an empty text and not null, because buildcatalogue walks each array up to its
    // first null. Table numbers that fit none of the ranges are passed over, and number 0 keeps
    // "No error" whatever the table says.
    catalogues()
    {
        for (const char *&e : first)
            e = "";
        for (const char *&e : second)
            e = "";
        first[MSGCATALOGUE_FIRST] = nullptr;
        second[MSGCATALOGUE_SECOND] = nullptr;
        first[0] = "No error";
        for (const msgcatalogue_entry *e = msgcatalogue_entries; e->text != nullptr; e++) {
            int n = e->number;
            // The second array joins its two ranges without a hole: 19999 lands at 19999 - 5000 =
            // 14999 and 40000 at 40000 - 25000 = 15000. buildcatalogue and messagetext rely on the
            // same two offsets, so all three places must change together.
            if (n >= 1 && n < MSGCATALOGUE_FIRST)
                first[n] = e->text;
            else if (n >= 5000 && n <= 19999)
                second[n - 5000] = e->text;
            else if (n >= 40000 && n - 25000 < MSGCATALOGUE_SECOND)
                second[n - 25000] = e->text;
        }
    }
};
const catalogues &catalogue()
{
    // Built on the first call; C++ makes threads that arrive meanwhile wait until it is complete.
    // messagetext hands out pointers taken from these arrays.
    static const catalogues c;
    return c;
}

const char *const suppressnotice = " - Message reported %d times, further occurences will be suppressed";

// Formats in a stack buffer first and allocates a buffer of the exact size only when that is too
// small. Both passes work on a copy of args, so the caller's list is not consumed here. A null
// format or a formatting error gives an empty string.
std::string vformat(const char *fmt, va_list args)
{
    if (fmt == nullptr) return std::string();
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // vsnprintf returns the length without the terminator, so 1023 characters still fit in the
    // 1024 bytes, while 1024 need the second pass.
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string out((size_t)n + 1, '\0');
    va_copy(copy, args);
    vsnprintf(&out[0], out.size(), fmt, copy);
    va_end(copy);
    out.resize((size_t)n);
    return out;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

void writeraw(FILE *f, const std::string &line)
{
    fwrite(line.data(), 1, line.size(), f);
}

// The line of an entry point called while there is no object.
void tostderr(const std::string &message)
{
    writeraw(stderr, message);
    fputc('\n', stderr);
    fflush(stderr);
}

// Callers must pass room for at least 100 pointers; a deeper stack is cut off there.
int stackframes(void **frames)
{
    return backtrace(frames, 100);
}

// Digits only, so "-5", " 5" and the empty text are refused although strtol or atoi would accept
// them.
bool isdecimal(const char *s)
{
    if (s == nullptr || *s == 0) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Appends the suppression notice, or tells the caller to drop the line.
bool withinlimit(int count, int limit, std::string &text)
{
    if (limit <= 0) return true;
    // With a limit of 3, occurrences 1 and 2 pass unchanged, the third carries the notice and the
    // fourth is dropped. While counting is off the count is 0, which never reaches a positive
    // limit, so nothing is dropped.
    if (count == limit) text += format(suppressnotice, count);
    return count <= limit;
}

} // namespace

// ---- threaddata ----

threaddata::threaddata()
    : systid(0), enginetid(0), thread(nullptr), stackmarker(__builtin_frame_address(0)),
      errordepth(0), dbval{}, classname(nullptr), cpuseconds(0), cpuepoch(0)
{
    // Room for at most five locks is set aside up front, and none while lock tracking is off.
    int reserve = locktracking < 5 ? locktracking : 5;
    if (reserve > 0) heldlocks.reserve((size_t)reserve);
}

threaddata::~threaddata() = default;

// Searches from the most recently added lock backwards and takes out a single entry, so a lock
// held twice stays listed once. With remove false it just tells whether the lock is held.
bool threaddata::removeheldlock(const rwmuteximpl *lock, bool remove)
{
    for (size_t i = heldlocks.size(); i-- > 0;) {
        if (heldlocks[i] != lock) continue;
        if (remove) heldlocks.erase(heldlocks.begin() + (long)i);
        return true;
    }
    return false;
}

// The size and the tag passed here must match those in operator delete, since memman is given both
// on each side.
void *threaddata::operator new(size_t size)
{
    return memman::getspace(size, "threaddata");
}

void threaddata::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "threaddata");
}

// ---- construction ----

debug::debug(const char *name, int, bool startup, bool enable)
    : hook(nullptr), hookdata(nullptr), errors(0), warnings(0), firstsize(0), secondsize(0),
      redirected(false), log(nullptr), servlog(nullptr), loglimit(26214400), loggenerations(100),
      isenabled(enable), startuplines(startup), crashonexit(false), stoponfatal(false),
      stoponassertion(false), flusheveryline(false), linelabel(""), timeoffset(0), timeform(1),
      timezonemode(2), held(nullptr), pause(nullptr), repeatcounting(false), repeatlimit(0),
      errorcounts(nullptr), warningcounts(nullptr)
{
    resetaids();
    buildcatalogue();
    memset(traceswitches, 0, sizeof traceswitches);
    // The constructing thread gets its record here. This has to go through the member function, as
    // the object is not yet the global one and registerthread would not find it.
    doregister(nullptr, name, 0, false);
}

debug::~debug()
{
    // Reaches the record of the thread that runs the destructor; other threads hand theirs back
    // through releasethread while the object is still installed.
    if (auto *td = static_cast<threaddata *>(key.get(nullptr))) {
        key.set(nullptr);
        delete td;
    }
    delete log;
    log = nullptr;
    delete servlog;
    servlog = nullptr;
    delete pause;
    pause = nullptr;
    while (held != nullptr) {
        heldline *next = held->next;
        delete held;
        held = next;
    }
    sender.release();
    delete errorcounts;
    delete warningcounts;
}

void *debug::operator new(size_t size)
{
    return memman::getspace(size, "debug");
}

void debug::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "debug");
}

void *debug::basedbmsgsenderref::operator new(size_t size)
{
    return memman::getspace(size, "basedbmsgsenderref");
}

void debug::basedbmsgsenderref::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "basedbmsgsenderref");
}

// Fills the lookup from text to number that messagenumber uses for messages without a written
// number.
void debug::buildcatalogue()
{
    int number = 0;
    for (const char *const *e = ::catalogue().first; *e; e++, number++) {
        if (**e != 0 && **e != '#') catalogue.set(ustring(*e), number);
        // Counts empty and '#' entries as well, because messagetext uses the size as an index
        // bound and not as a number of usable texts.
        firstsize++;
    }
    number = 5000;
    for (const char *const *e = ::catalogue().second; *e; e++) {
        if (**e != 0 && **e != '#') catalogue.set(ustring(*e), number);
        secondsize++;
        // Jumps over the unused numbers between the two ranges, so entry 14999 is number 19999 and
        // entry 15000 is number 40000.
        number = number == 19999 ? 40000 : number + 1;
    }
}

// ---- the process-wide object ----

debug *debug::global()
{
    return globalobject.load(std::memory_order_acquire);
}

// Returns the object installed before, without deleting it; the caller decides what becomes of it.
// The same holds for takeglobal, which leaves no object installed.
debug *debug::setglobal(debug *d)
{
    return globalobject.exchange(d);
}

debug *debug::takeglobal()
{
    return globalobject.exchange(nullptr);
}

// ---- line writer ----

ustring debug::threadname(const threaddata *td)
{
    const threadops *ops = threadopsp.load(std::memory_order_acquire);
    // A live thread object is asked for its present name; the name given at registration serves
    // when there is no thread object or no callback.
    if (td->thread != nullptr && ops != nullptr && ops->name != nullptr) return ops->name(td->thread);
    return td->name;
}

// Builds the complete line before any output lock is taken, shows it to the hook, then either
// parks it for flushheld or writes it to the active destinations. The message arrives already
// formatted, so a percent sign in it has no effect.
void debug::writeline(int flags, const std::string &message)
{
    // The error total is raised here and not in doerror_low, so an error that is downgraded or
    // suppressed does not count.
    if (flags & LINE_ERROR) errors.fetch_add(1);
    auto *td = static_cast<threaddata *>(key.get(nullptr));
    ustring tname = td ? threadname(td) : ustring();
    // A thread's own tag takes precedence over the object's default tag.
    ustring tag = (td && !td->tag.empty()) ? td->tag : defaulttag;
    std::string memory;
    if (memman::maxbytes() != 0)
        memory = format(" {%9zu} {%9zu}", (size_t)memman::inusebytes(), (size_t)memman::maxbytes());

    // The header is plain text put in front of the finished message: nothing
    // in a tag, name or label is taken as a conversion.
    ustring trace = traceid();
    std::string tracemark = trace.empty() ? std::string() : std::string("[") + trace.c_str() + "]";

    std::string line;
    if (flags & LINE_TIMESTAMP) {
        char when[64];
        formattime(when, sizeof when, timeform, timezonemode, now() + timeoffset);
        line = when;
        if (!tracemark.empty()) line += " " + tracemark;
        if (!tag.empty()) line += std::string(" [") + tag.c_str() + "]";
        line += std::string(" ") + lineprefix.c_str() + " [" + tname.c_str() + "]" + memory + " " +
                linelabel + " ";
        // Only the header is cut, so a very long name or tag cannot crowd out the message, which
        // follows in full.
        if (line.size() > 4095) line.resize(4095);
        line += message;
        if (line.empty() || line.back() != '\n') line += '\n';
    } else {
        // Without a timestamp, the thread name, memory figures and label go behind the message
        // instead of in front of it.
        std::string trailer = std::string(" [") + tname.c_str() + "]" + memory + " " + linelabel;
        if (trailer.size() > 4095) trailer.resize(4095);
        line = (tracemark.empty() ? std::string() : tracemark + " ") + message + trailer + "\n";
    }

    {
        // The hook runs with hookmutex held. The mutex is recursive, so a hook that logs on its
        // own thread does not block itself, but other threads that log wait until it returns.
        std::lock_guard<std::recursive_mutex> guard(hookmutex);
        if (hook != nullptr) {
            linehook h = hook;
            hook = nullptr; // a line the hook writes does not come back to it
            h(hookdata, flags, line.c_str());
            hook = h;
        }
    }

    if (flags & LINE_HOLD) {
        // Made before the lock is taken: nothing is allocated while it is held.
        auto *node = new heldline{ustring(line.c_str()), nullptr};
        std::lock_guard<std::recursive_mutex> guard(writelock);
        node->next = held;
        held = node;
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(writelock);
    // Once output is redirected, stderr no longer receives lines, and the log object takes its
    // place.
    if (!redirected) {
        writeraw(stderr, line);
        if (flusheveryline) fflush(stderr);
    }
    if (log != nullptr) {
        log->writebytes(line.data(), line.size());
        if (flusheveryline) log->flush();
    }
    // The service log gets just the lines marked for it, which are the warnings, errors and infos;
    // plain print lines stay out.
    if (servlog != nullptr && (flags & LINE_SERVICE)) servlog->writeline(ustring(line));
}

void debug::vprint(int flags, const char *fmt, va_list args)
{
    debug *d = global();
    std::string message = vformat(fmt, args);
    if (d == nullptr) {
        tostderr(message);
        return;
    }
    d->writeline(flags, message);
}

void debug::printv(const char *fmt, va_list args)
{
    debug *d = global();
    // A format starting with '|' is printed even while the object is disabled. dump marks its
    // address lines this way, so the stack of an error still appears.
    if (d == nullptr || d->isenabled || (fmt != nullptr && fmt[0] == '|')) vprint(LINE_TIMESTAMP, fmt, args);
}

void debug::print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printv(fmt, ap);
    va_end(ap);
}

void debug::printdump(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printv(fmt, ap);
    va_end(ap);
    dump(nullptr);
}

// Queues the line in memory until flushheld writes it. The hook sees it at once, because writeline
// calls the hook before it looks at the hold flag.
void debug::printheld(const char *fmt, ...)
{
    debug *d = global();
    if (d != nullptr && !d->isenabled) return;
    va_list ap;
    va_start(ap, fmt);
    vprint(LINE_TIMESTAMP | LINE_HOLD, fmt, ap);
    va_end(ap);
}

void debug::flushheld()
{
    debug *d = global();
    if (d == nullptr) return;
    heldline *lines;
    {
        // The list is detached and written under the lock but freed after it, so a line held by
        // another thread in the meantime starts a new list and is not lost.
        std::lock_guard<std::recursive_mutex> guard(d->writelock);
        lines = d->held;
        d->held = nullptr;
        for (heldline *h = lines; h != nullptr; h = h->next) {
            if (!d->redirected) fwrite(h->line.c_str(), 1, (size_t)h->line.length(), stderr);
            if (d->log != nullptr) d->log->writetext(h->line);
        }
    }
    while (lines != nullptr) {
        heldline *next = lines->next;
        delete lines;
        lines = next;
    }
}

// ---- numbered messages ----

void debug::warnline(debug *d, int number, const std::string &message)
{
    std::string text = format("WARN: <%04d> ", number) + message;
    // Counting comes before the limit test, so occurrences that are no longer shown still raise
    // the count. The total in warnings is the caller's job, not done here.
    int count = countwarning(number);
    if (d != nullptr && !withinlimit(count, d->repeatlimit, text)) return;
    if (d == nullptr)
        tostderr(text);
    else
        d->writeline(LINE_SERVICE | LINE_TIMESTAMP, text);
}

void debug::warn(int number, const char *fmt, va_list args)
{
    warnline(global(), number, vformat(fmt, args));
}

void debug::warning(const char *fmt, ...)
{
    debug *d = global();
    if (d != nullptr) d->warnings.fetch_add(1);
    const char *rest = fmt;
    // For "<7792>text" this gives number 7792 and leaves rest at "text", so the number is not
    // printed twice.
    int number = messagenumber(fmt, &rest, nullptr);
    va_list ap;
    va_start(ap, fmt);
    warn(number, rest, ap);
    va_end(ap);
}

void debug::warnnumber(int number, ...)
{
    debug *d = global();
    if (d != nullptr) d->warnings.fetch_add(1);
    va_list ap;
    va_start(ap, number);
    // The catalogue text serves as the format string, so the arguments must match the conversions
    // in the text of that number.
    warn(number, messagetext(number), ap);
    va_end(ap);
}

// The common path of errors, fatal errors and failed checks: guard against recursion, find the
// number, downgrade or suppress, write, send, dump. Downgrades and the repeat limit apply only to
// severity "ERROR", so fatal and internal errors always get their line.
void debug::doerror_low(bool withdump, const void *address, const char *fmt, va_list args,
                        const char *severity)
{
    static thread_local int32_t localdepth;
    debug *d = global();
    threaddata *td = d ? d->ownthread() : nullptr;
    int32_t *depth = td ? &td->errordepth : &localdepth;
    // An error raised while this thread is still reporting one, for instance by the hook, the
    // sender or the dump, would come back here without end. It is answered on stderr directly,
    // without going through writeline.
    if (*depth > 0) {
        fputs("doerror_low recursion detected\n", stderr);
        printstack(stderr);
        return;
    }
    // Lowers the depth on each way out, early returns and exceptions included; a depth left above
    // zero would silence all later errors of the thread.
    struct depthguard {
        int32_t *p;
        ~depthguard() { --*p; }
    } guard{depth};
    ++*depth;

    const char *rest = fmt;
    int number = messagenumber(fmt, &rest, nullptr);
    // An error without a number is reported and counted as number 1.
    if (number == 0) number = 1;
    std::string message = vformat(rest, args);
    std::string text;
    if (strcmp(severity, "ERROR") == 0) {
        // A downgraded error becomes a warning in every respect: it raises the warning total, uses
        // the warning counts for the repeat limit, and is neither sent nor followed by a dump.
        if (d != nullptr && isdowngraded(number)) {
            d->warnings.fetch_add(1);
            warnline(d, number, message);
            return;
        }
        text = format("%s: <%04d> ", severity, number) + message;
        int count = counterror(number);
        // A suppressed error ends here, so it also produces no report to the sender and no stack
        // dump.
        if (d != nullptr && !withinlimit(count, d->repeatlimit, text)) return;
    } else {
        text = format("%s ERROR: <%04d> ", severity, number) + message;
    }
    if (d == nullptr)
        tostderr(text);
    else
        d->writeline(LINE_ERROR | LINE_SERVICE | LINE_TIMESTAMP, text);

    // writeline has already counted this error, so the 99th is the last one sent and the 100th
    // goes to the log only. This keeps a flood of errors from reaching the receiver.
    if (d != nullptr && d->sender && d->errors.load() <= 99) {
        if (message.size() > 4095) message.resize(4095);
        d->sender->sendreport(0, ustring(severity), ustring(message.c_str()));
    }
    if (withdump) dump(address);
}

// Does not return. The call to exit is the member function, so with crashonexit set the process
// aborts instead of ending with status 1.
void debug::fatalstop(const char *kind, const char *fmt, va_list args)
{
    memman::allocreport(false);
    memman::vbreadcrumb(kind, fmt, args);
    exit(1);
}

void debug::error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    doerror_low(false, nullptr, fmt, ap, "ERROR");
    va_end(ap);
}

void debug::errordump(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    doerror_low(true, nullptr, fmt, ap, "ERROR");
    va_end(ap);
}

void debug::errordumpat(const void *address, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    doerror_low(true, address, fmt, ap, "ERROR");
    va_end(ap);
}

// Returns to the caller when an object is installed and stoponfatal is off, so code after a call
// to fatal must be prepared to run.
void debug::fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    doerror_low(false, nullptr, fmt, ap, "FATAL");
    va_end(ap);
    debug *d = global();
    if (d == nullptr || d->stoponfatal) {
        // The argument list was used up by doerror_low and has to be started afresh for the second
        // formatting.
        va_start(ap, fmt);
        fatalstop("fatal", fmt, ap);
    }
}

void debug::fataldump(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    doerror_low(true, nullptr, fmt, ap, "FATAL");
    va_end(ap);
    debug *d = global();
    if (d == nullptr || d->stoponfatal) {
        va_start(ap, fmt);
        fatalstop("fatal", fmt, ap);
    }
}

// Logs with a stack dump and ends the process only if stoponassertion is set or no object is
// installed. The severity shows which it was: "FATAL" when stopping, "INTERNAL" when the caller
// goes on.
void debug::internalerror(const char *fmt, ...)
{
    debug *d = global();
    bool stop = d == nullptr || d->stoponassertion;
    va_list ap;
    va_start(ap, fmt);
    doerror_low(true, nullptr, fmt, ap, stop ? "FATAL" : "INTERNAL");
    va_end(ap);
    if (stop) {
        va_start(ap, fmt);
        fatalstop("assertion", fmt, ap);
    }
}

void debug::internalerrorunless(bool condition, const char *fmt, ...)
{
    // The arguments are evaluated by the caller even when the condition holds; only the formatting
    // is saved.
    if (condition) return;
    debug *d = global();
    bool stop = d == nullptr || d->stoponassertion;
    va_list ap;
    va_start(ap, fmt);
    doerror_low(true, nullptr, fmt, ap, stop ? "FATAL" : "INTERNAL");
    va_end(ap);
    if (stop) {
        va_start(ap, fmt);
        fatalstop("assertion", fmt, ap);
    }
}

void debug::infoline(int number, const std::string &message)
{
    std::string text = format("<%04d> ", number) + message;
    if (debug *d = global())
        d->writeline(LINE_SERVICE | LINE_TIMESTAMP, text);
    else
        tostderr(text);
}

// Infos are neither counted nor limited, and they are written even while the object is disabled.
void debug::info(const char *fmt, ...)
{
    const char *rest = fmt;
    int number = messagenumber(fmt, &rest, nullptr);
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(rest, ap);
    va_end(ap);
    infoline(number, message);
}

void debug::infonumber(int number, ...)
{
    va_list ap;
    va_start(ap, number);
    std::string message = vformat(messagetext(number), ap);
    va_end(ap);
    infoline(number, message);
}

void debug::infoprefixed(int number, const char *prefix, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    infoline(number, std::string(prefix ? prefix : "") + message);
}

// ---- message numbers and repeat counting ----

int debug::messagenumber(const char *text, const char **rest, bool *brace)
{
    // The outputs are set before any return, so a caller may use them whatever the result. Without
    // a global object the number is 0 and rest keeps the whole text, prefix included.
    if (rest) *rest = text;
    if (brace) *brace = false;
    debug *d = global();
    if (d == nullptr || text == nullptr) return 0;
    if (strlen(text) > 3 && (text[0] == '<' || text[0] == '{')) {
        char close = text[0] == '<' ? '>' : '}';
        const char *end = strchr(text + 1, close);
        if (end != nullptr && end - text >= 2) {
            std::string candidate(text + 1, (size_t)(end - text - 1));
            long value = strtol(candidate.c_str(), nullptr, 10);
            // strtol stops at the first non-digit, so "<12a>" counts as 12. Zero is accepted only
            // when written in digits: "<0>" is number 0, whereas "<abc>" also converts to 0 but is
            // treated as ordinary text and looked up.
            if (value > 0 || (value == 0 && isdecimal(candidate.c_str()))) {
                if (rest) *rest = end + 1;
                if (brace) *brace = text[0] == '{';
                return (int)value;
            }
        }
    }
    int number = 0;
    if (d->catalogue.lookup(ustring(text), number)) return number;
    // The second lookup ignores newlines, so a message written with a trailing newline still finds
    // a catalogue text that has none.
    std::string joined;
    for (const char *p = text; *p; p++)
        if (*p != '\n') joined += *p;
    return d->catalogue.lookup(ustring(joined), number) ? number : 0;
}

// Never returns null, so the result can be used as a format. A number inside a range but without a
// text gives what the catalogue holds there, possibly an empty string.
const char *debug::messagetext(int number)
{
    debug *d = global();
    if (d == nullptr) return "(No Error Message - this == NULL)";
    if (number >= 1 && number < d->firstsize) return ::catalogue().first[number];
    if (number >= 5000 && number <= 19999 && number < 5000 + d->secondsize)
        return ::catalogue().second[number - 5000];
    if (number >= 40000 && number <= 25000 + d->secondsize - 1) return ::catalogue().second[number - 25000];
    return "(No Error Message)";
}

// Switching on while already on keeps the counts and just changes the limit; switching off
// discards them, so a later start begins at zero again.
void debug::setrepeatcounting(bool on, int limit)
{
    std::lock_guard<std::mutex> guard(countmutex);
    repeatcounting = on;
    repeatlimit = limit;
    if (on) {
        if (errorcounts == nullptr) errorcounts = new errorcountmaptype;
        if (warningcounts == nullptr) warningcounts = new errorcountmaptype;
    } else {
        delete errorcounts;
        delete warningcounts;
        errorcounts = warningcounts = nullptr;
    }
}

namespace
{
int countup(std::mutex &m, bool on, errorcountmaptype *map, int number)
{
    std::lock_guard<std::mutex> guard(m);
    // 0 means "not counted", and withinlimit lets such a message through.
    if (!on || map == nullptr) return 0;
    // Reading and storing happen under one lock, so two threads reporting the same number get
    // different counts and only one of them meets the limit exactly.
    int count = map->get(number) + 1;
    map->set(number, count);
    return count;
}
} // namespace

int debug::counterror(int number)
{
    debug *d = global();
    return d ? countup(d->countmutex, d->repeatcounting, d->errorcounts, number) : 0;
}

int debug::countwarning(int number)
{
    debug *d = global();
    return d ? countup(d->countmutex, d->repeatcounting, d->warningcounts, number) : 0;
}

int debug::repeatlimitof()
{
    debug *d = global();
    return d ? d->repeatlimit : 0;
}

int debug::errorcountof(int number)
{
    debug *d = global();
    if (d == nullptr) return 0;
    std::lock_guard<std::mutex> guard(d->countmutex);
    return d->errorcounts ? d->errorcounts->get(number) : 0;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// counting.
std::vector<std::pair<int, int>> debug::countlist(bool warnings)
{
    std::vector<std::pair<int, int>> list;
    debug *d = global();
    if (d == nullptr) return list;
    std::lock_guard<std::mutex> guard(d->countmutex);
    errorcountmaptype *map = warnings ? d->warningcounts : d->errorcounts;
    if (map == nullptr) return list;
    for (const scalar<int> &k : map->keys())
        list.emplace_back(k.value, map->get(k));
    return list;
}

ustring debug::errorcounttext()
{
    std::string text;
    int unnumbered = 0;
    for (const auto &nc : countlist(false)) {
        // An error without a message number has no code to list.
        if (nc.first == 0) {
            unnumbered = nc.second;
            continue;
        }
        if (!text.empty()) text += ", ";
        // A number seen once stands alone and a repeated one carries its count: 7792 once and 7800
        // three times read "7792, 7800(3)".
        text += nc.second == 1 ? format("%d", nc.first) : format("%d(%d)", nc.first, nc.second);
    }
    if (unnumbered > 0) text += format("%s%d without a number", text.empty() ? "" : ", ", unnumbered);
    return ustring(text);
}

bool debug::isdowngraded(int number)
{
    debug *d = global();
    if (d == nullptr) return false;
    for (int n : d->downgrades)
        if (n == number) return true;
    return false;
}

int debug::setdowngrades(const std::vector<ustring> &texts)
{
    for (const ustring &t : texts) {
        if (!isdecimal(t.c_str())) {
            error("<7792>Downgrade error-code list must be in decimal value");
            continue;
        }
        downgrades.push_back(atoi(t.c_str()));
    }
    return (int)texts.size();
}

// Codes that are already downgraded are skipped and left out of the result. Passing the returned
// list to remove_ignerr_code therefore takes back just what this call added.
std::vector<ustring> debug::enter_ignore_code_not_exist(const std::vector<ustring> &texts)
{
    std::vector<ustring> added;
    for (const ustring &t : texts) {
        if (!isdecimal(t.c_str())) {
            error("debug::enter_ignore_code_not_exist downgrade error-code list must be in decimal value");
            continue;
        }
        int n = atoi(t.c_str());
        if (std::find(downgrades.begin(), downgrades.end(), n) != downgrades.end()) continue;
        downgrades.push_back(n);
        added.push_back(t);
    }
    return added;
}

void debug::remove_ignerr_code(const std::vector<ustring> &texts)
{
    for (const ustring &t : texts) {
        if (!isdecimal(t.c_str())) {
            error("debug::remove_ignerr_code downgrade error-code list must be in decimal value");
            continue;
        }
        int n = atoi(t.c_str());
        // Removes all occurrences of the code, so one call is enough even if setdowngrades entered
        // it twice.
        downgrades.erase(std::remove(downgrades.begin(), downgrades.end(), n), downgrades.end());
    }
}

// ---- failed consistency checks ----

namespace
{
ustring basenameof(const char *path)
{
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return ustring(slash ? slash + 1 : (path ? path : ""));
}
} // namespace

// Files are known by base name alone, so "a/x.cpp" and "b/x.cpp" share one entry.
bool debug::addsrcfileexception(const char *path, int number)
{
    ustring file = basenameof(path);
    bool added;
    {
        std::lock_guard<std::mutex> guard(srcmutex);
        // emplace leaves an existing entry alone: adding the same file with another number returns
        // false and keeps the first number. Delete the entry first to change it.
        added = srcexceptions.emplace(file, number).second;
    }
    // Printed after srcmutex is released, since print can run the hook, and a hook that came back
    // to these methods would block on the non-recursive mutex.
    if (added)
        print("%s added file=%s msgerr=%d", KP_FUNC, file.c_str(), number);
    else
        print("%s already present file=%s msgerr=%d", KP_FUNC, file.c_str(), number);
    return added;
}

bool debug::delsrcfileexception(const char *path)
{
    ustring file = basenameof(path);
    bool removed;
    {
        std::lock_guard<std::mutex> guard(srcmutex);
        removed = srcexceptions.erase(file) > 0;
    }
    if (removed)
        print("%s removed file=%s", KP_FUNC, file.c_str());
    else
        print("%s not present file=%s", KP_FUNC, file.c_str());
    return removed;
}

int debug::srcfileexception(const char *path)
{
    ustring file = basenameof(path);
    std::lock_guard<std::mutex> guard(srcmutex);
    auto found = srcexceptions.find(file);
    // 1 stands for "no exception registered" and sends checkassertion down the internal error
    // path; a file registered with 1 behaves the same.
    return found == srcexceptions.end() ? 1 : found->second;
}

// A failed check in an ordinary file is an internal error; in a file with a registered number it
// becomes a server_exception carrying that number. In the first case control comes back to the
// caller if stoponassertion is off, so the code behind the check then runs with the condition
// false.
void debug::checkassertion(bool condition, const char *text, const char *path, int line)
{
    if (condition) return;
    debug *d = global();
    int n = d ? d->srcfileexception(path) : 1;
    if (n == 1) {
        char buf[1024];
        snprintf(buf, sizeof buf, "assert error (%s), %s line %d", text, path, line);
        // The text is passed as an argument and not as the format, because a condition such as "a
        // % b" would otherwise be read as a conversion.
        internalerror("%s", buf);
        return;
    }
    errordump("assert exception (%s), %s line %d", text, path, line);
    throw server_exception(n);
}

// ---- threads ----

void debug::setthreadops(const threadops *ops)
{
    // The release store pairs with the acquire loads in threadname and registerthreadof, so a
    // thread that sees the pointer also sees the filled table.
    threadopsp.store(ops, std::memory_order_release);
}

threaddata *debug::ownthread()
{
    auto *td = static_cast<threaddata *>(key.get(nullptr));
    // A thread that never registered gets the record built into the object, so the result is never
    // null.
    return td ? td : &own;
}

void debug::doregister(threadbase *thread, const char *name, int enginetid, bool quiet)
{
    auto *td = new threaddata;
    td->systid = (int32_t)syscall(SYS_gettid);
    td->enginetid = enginetid;
    td->thread = thread;
    td->name = name;
    // Stored before the startup line is written, so that line already carries the new thread's
    // name.
    key.set(td);
    if (startuplines && isenabled && !quiet)
        writeline(LINE_TIMESTAMP, format("Startup, pid=%d tid=%d stack=%p td=%p", (int)td->systid,
                                         (int)td->enginetid, td->stackmarker, (void *)td));
}

void debug::registerthread(threadbase *thread, const char *name, int enginetid, bool quiet)
{
    if (debug *d = global()) d->doregister(thread, name, enginetid, quiet);
}

void debug::registerthreadof(threadbase *thread, const char *appname, const char *threadname, bool quiet)
{
    // The registered name is always "app.thread"; a null part leaves its side of the dot empty.
    std::string name = std::string(appname ? appname : "") + "." + (threadname ? threadname : "");
    const threadops *ops = threadopsp.load(std::memory_order_acquire);
    int id = (thread != nullptr && ops != nullptr && ops->id != nullptr) ? ops->id(thread) : 0;
    registerthread(thread, name.c_str(), id, quiet);
}

void debug::releasethread()
{
    debug *d = global();
    if (d == nullptr) return;
    if (auto *td = static_cast<threaddata *>(d->key.get(nullptr))) {
        // The slot is cleared before the record is freed, so a later lookup on this thread finds
        // no record instead of a freed one.
        d->key.set(nullptr);
        delete td;
    }
}

threaddata *debug::registeredthread()
{
    debug *d = global();
    // Null for an unregistered thread, unlike currentthread, which falls back to the shared
    // record.
    return d ? static_cast<threaddata *>(d->key.get(nullptr)) : nullptr;
}

threaddata *debug::currentthread()
{
    debug *d = global();
    return d ? d->ownthread() : nullptr;
}

// ---- settings ----

void debug::setenabled(bool on)
{
    isenabled = on;
}

void debug::setstartuplines(bool on)
{
    startuplines = on;
}

void debug::settag(const char *tag)
{
    defaulttag = tag;
}

void debug::settraceid(const char *id)
{
    ustring text(id != nullptr ? id : "");
    std::lock_guard<std::mutex> guard(tracemutex);
    tracetext = text;
}

ustring debug::traceid() const
{
    // Returns a copy under the lock, because another thread may replace the text while a line is
    // being built.
    std::lock_guard<std::mutex> guard(tracemutex);
    return tracetext;
}

void debug::setprefix(const char *name)
{
    lineprefix = format("{%s} ", name ? name : "").c_str();
}

void debug::setprefixp(const char *name)
{
    lineprefix = format("{P%s} ", name ? name : "").c_str();
}

void debug::setlabel(const char *text)
{
    linelabel = text ? text : "";
}

void debug::settimeformat(int form, int zone)
{
    timeform = form;
    timezonemode = zone;
}

void debug::settimeoffset(double seconds)
{
    // Shifts only the time shown in line headers; now itself is unaffected.
    timeoffset = seconds;
}

void debug::setflush(bool on)
{
    flusheveryline = on;
}

void debug::setcrashonexit(bool on)
{
    crashonexit = on;
}

void debug::setstoponfatal(bool on)
{
    stoponfatal = on;
}

void debug::setstoponassertion(bool on)
{
    stoponassertion = on;
}

debug::linehook debug::sethook(linehook newhook, void *userdata, void **olduserdata)
{
    // Since writeline runs the hook under this mutex, a hook running on another thread has
    // finished before the swap. After the return its user data can be released, and the returned
    // hook and olduserdata allow the former state to be put back.
    std::lock_guard<std::recursive_mutex> guard(hookmutex);
    linehook previous = hook;
    if (olduserdata) *olduserdata = hookdata;
    hook = newhook;
    hookdata = userdata;
    return previous;
}

void debug::setlogfile(const char *name)
{
    auto *l = new logfile(name, loglimit, loggenerations);
    // The new file is opened before the lock is taken, so logging threads wait just for the
    // exchange of the pointers.
    std::lock_guard<std::recursive_mutex> guard(writelock);
    redirected = true;
    delete log;
    log = l;
}

void debug::setlogrotation(bool on)
{
    std::lock_guard<std::recursive_mutex> guard(writelock);
    if (log != nullptr) log->setrotate(on);
    if (servlog != nullptr) servlog->setrotate(on);
}

void debug::setservlog(const char *name)
{
    auto *s = new servlogfile(name, 26214400, 1000);
    std::lock_guard<std::recursive_mutex> guard(writelock);
    delete servlog;
    servlog = s;
}

int64_t debug::servlogposition()
{
    debug *d = global();
    if (d == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(d->writelock);
    // -1 means there is no service log, or no global object.
    return d->servlog ? d->servlog->position() : -1;
}

bool debug::servlogfind(int64_t pos, int64_t &linepos, ustring &filename)
{
    debug *d = global();
    if (d == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(d->writelock);
    return d->servlog != nullptr && d->servlog->find(pos, linepos, filename);
}

void debug::setloglimit(int32_t bytes)
{
    std::lock_guard<std::recursive_mutex> guard(writelock);
    // Stored as well as passed on, so a log opened later by setlogfile gets the same limit;
    // setloggenerations works alike.
    loglimit = bytes;
    if (log != nullptr) log->setlimit(bytes);
}

void debug::setloggenerations(int32_t count)
{
    std::lock_guard<std::recursive_mutex> guard(writelock);
    loggenerations = count;
    if (log != nullptr) log->setgenerations(count);
}

// The FILE stays the caller's and must remain open until output is redirected elsewhere, as
// logfile does not close a borrowed one. Null sends output back to stderr.
void debug::redirect(FILE *file)
{
    {
        std::lock_guard<std::recursive_mutex> guard(writelock);
        redirected = file != nullptr;
        delete log;
        log = file ? new logfile(file) : nullptr;
    }
    // Written after writelock is released. A hook that logs holds hookmutex while it takes
    // writelock, so calling writeline, which takes hookmutex, with writelock held could deadlock.
    if (file != nullptr && isenabled) writeline(LINE_TIMESTAMP, "Debug output redirected");
}

// ---- process end and figures ----

void debug::exit(int status)
{
    debug *d = global();
    // abort ends the process without running exit handlers or static destructors, leaving its
    // state as it was at this point.
    if (d != nullptr && d->crashonexit) abort();
    ::exit(status);
}

int debug::errorcount()
{
    debug *d = global();
    return d ? d->errors.load() : 0;
}

int debug::warningcount()
{
    debug *d = global();
    return d ? d->warnings.load() : 0;
}

const char *debug::label()
{
    debug *d = global();
    return d ? d->linelabel : "";
}

double debug::now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

void debug::formattime(char *buf, size_t size, int form, int zone, double seconds)
{
    // floor and not a cast, so the fraction is not negative for times before 1970 either: -0.25
    // splits into -1 and 0.75.
    double whole = floor(seconds);
    double frac = seconds - whole;
    time_t t = (time_t)whole;
    struct tm tm;
    if (zone == 1)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    // Form 1 shows milliseconds, so 0.5 in UTC reads "1970-01-01T00:00:00.500Z"; other forms use
    // slashes, five decimals and no zone mark.
    if (form == 1) {
        int ms = (int)(frac * 1000);
        // An offset of 19800 seconds prints as "+05:30": 19800 / 3600 = 5 and 19800 % 3600 / 60 =
        // 30. Local time with a zero offset ends in "Z" like UTC.
        long offset = zone == 1 ? tm.tm_gmtoff : 0;
        if (offset != 0)
            snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%+.2d:%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, (int)(offset / 3600),
                     (int)(labs(offset) % 3600 / 60));
        else
            snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    } else {
        snprintf(buf, size, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(frac * 100000));
    }
}

// ---- pause control ----

void debug::setpause(pauserecord *record)
{
    std::lock_guard<std::mutex> guard(pausemutex);
    // The object owns the record it is given and frees the one before it, so callers must pass a
    // heap object and not delete it themselves.
    delete pause;
    pause = record;
}

bool debug::ispaused()
{
    debug *d = global();
    if (d == nullptr) return false;
    std::lock_guard<std::mutex> guard(d->pausemutex);
    return d->pause != nullptr && d->pause->state == 2;
}

void debug::clearpause()
{
    debug *d = global();
    if (d == nullptr) return;
    std::lock_guard<std::mutex> guard(d->pausemutex);
    delete d->pause;
    d->pause = nullptr;
}

// ---- message sender ----

void debug::setsender(basedbmsgsender *s)
{
    sender = s;
}

void debug::sendtext(const char *text)
{
    debug *d = global();
    if (d != nullptr && d->sender)
        d->sender->send(0, ustring(text), std::vector<xml_message *>(), false, false);
}

void debug::sendxml(const char *text, xml_message *first, xml_message *second, bool flag1, bool flag2)
{
    debug *d = global();
    if (d == nullptr || !d->sender) return;
    std::vector<xml_message *> messages;
    // Null messages are left out, so the sender receives a list of zero, one or two valid
    // pointers.
    if (first) messages.push_back(first);
    if (second) messages.push_back(second);
    d->sender->send(0, ustring(text), messages, flag1, flag2);
}

void debug::sendmessage(const char *severity, const char *fmt, ...)
{
    debug *d = global();
    if (d == nullptr || !d->sender) return;
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    if (message.size() > 4095) message.resize(4095);
    d->sender->sendreport(0, ustring(severity), ustring(message.c_str()));
}

// ---- trace switches ----

bool debug::traceswitch(int n)
{
    // Numbers outside 0 to 1023 read as off and are ignored when set. Number 13 is in byte 13 / 8
    // = 1 under the mask 1 << 5 = 32.
    if (n < 0 || n >= 1024) return false;
    return (__atomic_load_n(&traceswitches[n / 8], __ATOMIC_RELAXED) & (1u << (n % 8))) != 0;
}

void debug::settraceswitch(int n, bool on)
{
    if (n < 0 || n >= 1024) return;
    uint8_t bit = (uint8_t)(1u << (n % 8));
    // Eight switches share a byte, so the change must be one atomic operation; a plain read and
    // write could undo a neighbour set by another thread. The relaxed order publishes no other
    // data along with the switch.
    if (on)
        __atomic_fetch_or(&traceswitches[n / 8], bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&traceswitches[n / 8], (uint8_t)~bit, __ATOMIC_RELAXED);
}

// Each switch is a whole 32-bit word that is replaced at once, so setting one needs no read of the
// old value.
static uint32_t internalswitches[64];

uint32_t debug::internalswitch(int n)
{
    if (n < 0 || n >= 64) return 0;
    return __atomic_load_n(&internalswitches[n], __ATOMIC_RELAXED);
}

void debug::setinternalswitch(int n, uint32_t bits)
{
    if (n < 0 || n >= 64) return;
    __atomic_store_n(&internalswitches[n], bits, __ATOMIC_RELAXED);
}

// ---- dumps ----

void debug::dump(const void *address)
{
    // The optional address comes first, ahead of the frames, in the same '|' form.
    if (address != nullptr) print("| %016lx", (unsigned long)(uintptr_t)address);
    void *frames[100];
    int n = stackframes(frames);
    for (int i = 0; i < n; i++)
        print("| %016lx", (unsigned long)(uintptr_t)frames[i]);
    // The values below belong to a thread record, which exists only with a global object; the
    // stack above is printed either way.
    if (global() == nullptr) return;
    threaddata *td = currentthread();
    for (int j = 0; j < 32; j++)
        if (td->dbval[j] != 0)
            print("dbval[%d]=%016lx %ld\n", j, (unsigned long)td->dbval[j], (long)td->dbval[j]);
}

// Writes to the given file directly, past writeline and its locks, which makes it usable from the
// recursion branch of doerror_low.
void debug::printstack(FILE *f)
{
    void *frames[100];
    int n = stackframes(frames);
    for (int i = 0; i < n; i++)
        fprintf(f, "| %016lx\n", (unsigned long)(uintptr_t)frames[i]);
}

// ---- logfile ----

debug::logfile::logfile(FILE *f)
    : rotatefailed(false), name("unknown"), owned(false), isoutputfile(false), rotate(false), limit(0),
      generations(1), file(f), written(0)
{
    // A borrowed file may be the one the global output object uses for its log. That is noted
    // here, and the file is then left alone once the output object is gone.
    output *o = output::global();
    isoutputfile = o != nullptr && f != nullptr && o->logfile() == f;
}

debug::logfile::logfile(const char *n)
    : rotatefailed(false), name(n), owned(true), isoutputfile(false), rotate(false), limit(0), generations(1),
      file(nullptr), written(0)
{
    // A failed open leaves file null; the object stays usable and drops what is written to it. The
    // limit of 0 set above means this log does not rotate.
    open();
}

debug::logfile::logfile(const char *n, int32_t l, int32_t g)
    : rotatefailed(false), name(n), owned(true), isoutputfile(false), rotate(false), limit(l), generations(g),
      file(nullptr), written(0)
{
    open();
}

debug::logfile::~logfile()
{
    if (owned && file != nullptr) fclose(file);
}

void *debug::logfile::operator new(size_t size)
{
    return memman::getspace(size, "logfile");
}

void debug::logfile::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "logfile");
}

void debug::logfile::rotategenerations()
{
    rotatelogfiles(name, generations);
}

// Serves the first opening and the rotation alike. With a file already open it moves the old
// generations, closes the file and starts a new one under the same name.
bool debug::logfile::open()
{
    if (file != nullptr) {
        if (limit == 0) return true;
        try {
            // The old generations move while the file is still open, so a
            // failure leaves the lines going into the current file.
            rotategenerations();
        } catch (const unix_exception &e) {
            if (!rotatefailed)
                fprintf(stderr, "debug::logfile cannot rotate %s: %s\n", name.c_str(), e.text().c_str());
            // Keeps the complaint from being repeated, since each later write above the limit
            // tries the rotation again while the current file goes on growing.
            rotatefailed = true;
            return true;
        }
        fclose(file);
        file = nullptr;
    }
    // A new log is its owner's alone, whatever the umask.
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    // After a failed fdopen the descriptor belongs to nobody and would leak.
    if (fd >= 0 && file == nullptr) ::close(fd);
    if (file == nullptr) {
        fprintf(stderr, "cannot redirect output to %s errno=%s\n", name.c_str(), strerror(errno));
        return false;
    }
    // Unbuffered, so each line reaches the system as it is written and is not lost if the process
    // aborts. This is also why flush has nothing to do for an owned file.
    setvbuf(file, nullptr, _IONBF, 0);
    struct stat st;
    // The file is opened for appending, so what it already holds counts towards the limit from the
    // start.
    written = fstat(fileno(file), &st) == 0 ? (uint64_t)st.st_size : 0;
    return true;
}

void debug::logfile::put(const char *text, size_t n)
{
    if (fwrite(text, 1, n, file) == n) written += n;
}

void debug::logfile::writebytes(const char *text, size_t n)
{
    if (!owned) {
        if (file == nullptr || (isoutputfile && output::global() == nullptr)) return;
        put(text, n);
        return;
    }
    if (file == nullptr) return;
    // Checked before writing, so a line is not split across two files. With a limit of 1000 and
    // 950 written, 50 more bytes still fit, while 51 go into a new file. One line longer than the
    // limit is written whole.
    if (rotate && limit > 0 && written + n > (uint64_t)limit) open();
    // Tested again because open can close the old file and then fail to create the new one.
    if (file == nullptr) return;
    const char *nl = (const char *)memchr(text, '\n', n);
    // No newline, or just one at the very end, means a single line that can be written as it is.
    if (nl == nullptr || nl == text + n - 1) {
        put(text, n);
        return;
    }
    // Every further line gets the first one's header: up to its first ']'
    // and the blanks after it.
    std::string line(text, n);
    std::string header;
    size_t close = line.find(']');
    // The bracket must lie in the first line; one that appears in a later line is message text,
    // and then no header is repeated.
    if (close != std::string::npos && close < (size_t)(nl - text)) {
        size_t end = close + 1;
        while (end < line.size() && line[end] == ' ')
            end++;
        header = line.substr(0, end);
    }
    size_t start = 0;
    bool first = true;
    // "T [x] a", newline, "b", newline comes out as "T [x] a" and "T [x] b". A final newline puts
    // start at the end of the text, so no empty extra line follows, and a last piece without a
    // newline is given one.
    while (start < line.size()) {
        size_t end = line.find('\n', start);
        std::string piece = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string out = (first ? "" : header) + piece + "\n";
        put(out.data(), out.size());
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void debug::logfile::write(const char *fmt, va_list args)
{
    char buf[4096];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    // A result of up to 4095 characters is written from the stack buffer. args is still unused
    // then, because the attempt worked on a copy, so the longer path can format it again.
    if (n >= 0 && (size_t)n < sizeof buf) {
        writebytes(buf, (size_t)n);
        return;
    }
    if (!owned) {
        std::string line = vformat(fmt, args);
        writebytes(line.data(), line.size());
        return;
    }
    // An owned log marks such a long line with this prefix but still writes all of it; a borrowed
    // one gets the text unmarked.
    std::string line = std::string("DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- ") + vformat(fmt, args);
    writebytes(line.data(), line.size());
}

void debug::logfile::writetext(const ustring &text)
{
    writebytes(text.c_str(), (size_t)text.length());
}

void debug::logfile::flush()
{
    if (owned || file == nullptr) return;
    // The output object's file must not be touched once that object is gone, the same rule as in
    // writebytes.
    if (isoutputfile && output::global() == nullptr) return;
    fflush(file);
}
