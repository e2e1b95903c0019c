// The application frame: start-up (memory modes, seed, fatal handlers, TLS and
// XML), the logs, the routed control signals with their dispatch thread, the
// fatal-signal handler, cancel, the last-resort run, and the program names.

#include "quillet/options/uapp.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/associd.h"
#include "quillet/base/buserrorscope.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/sigscope.h"
#include "quillet/base/threadbase.h"
#include "quillet/options/breadcrumb.h"

#include <atomic>
#include <errno.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

extern "C" char __executable_start;
extern "C" char etext;

uint8_t uapp::exitonfatal = 0;
uint8_t uapp::fd3passed = 0;

namespace
{

// ---- process-wide state ----

std::atomic<uapp *> appobject{nullptr};

// The build record below the frame is the application object's.
struct runningbuildsource final : buildinfo::source {
    runningbuildsource() { buildinfo::setrunningsource(this); }
    const buildinfo *running() override
    {
        uapp *a = appobject.load();
        return a != nullptr ? &a->build : nullptr;
    }
} installrunningbuild;
// The application's stage is RunStage::current() once this frame is linked in.
struct appstagesource final : RunStage::source {
    appstagesource() { RunStage::setsource(this); }
    RunStage &stage() override { return uapp::currentstage(); }
} installappstage;

// Set by the static initialisation; saferun refuses to trust an environment
// in which it is missing (global constructors were not called).
const int32_t initmarkervalue = 0x12a5345a;
__attribute__((noinline)) int32_t makeinitmarker()
{
    volatile int32_t v = initmarkervalue;
    return v;
}
int32_t initmarker = makeinitmarker();

std::atomic<bool> outputcreated{false};

// The thread's interrupted mark: a control signal was handled on it before.
thread_local bool interruptedmark = false;
// The last fatal signal of the thread.
thread_local int lastfatal = 0;

void writestderr(const char *text)
{
    ssize_t n = write(2, text, strlen(text));
    (void)n;
}

// ---- routed control signals ----

// The handler writes the signal number here; the dispatch thread reads it.
int sigpipe[2] = {-1, -1};
pthread_once_t pipeonce = PTHREAD_ONCE_INIT;
void (*volatile afterhooks[NSIG])(int);

void makepipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    sigpipe[0] = fds[0];
    __atomic_store_n(&sigpipe[1], fds[1], __ATOMIC_SEQ_CST);
}

// Async-signal-safe: one write, errno kept. A full pipe drops the signal.
void controlhandler(int sig)
{
    int saved = errno;
    int fd = __atomic_load_n(&sigpipe[1], __ATOMIC_SEQ_CST);
    if (fd >= 0 && sig > 0 && sig < 256) {
        unsigned char b = (unsigned char)sig;
        ssize_t n = write(fd, &b, 1);
        (void)n;
    }
    errno = saved;
}

class signalthread : public threadbase
{
  public:
    signalthread() : threadbase(ustring("signals")) {}
    ~signalthread() override { join(); }

    void body() override
    {
        for (;;) {
            unsigned char b = 0;
            ssize_t n = read(sigpipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1 || b == 0) return;
            int sig = b;
            uapp::handleint(sig, true);
            void (*after)(int) = afterhooks[sig];
            if (after != nullptr) after(sig);
        }
    }
};

pthread_mutex_t dispatchlock = PTHREAD_MUTEX_INITIALIZER;
signalthread *dispatcher = nullptr;

// ---- fatal signals ----

// The words above the handler's frame, up to the next page boundary, that
// point into the program's code. Reads the raw stack, so no address checks.
__attribute__((no_sanitize_address)) void rawstackdump(void *bp)
{
    uintptr_t base = (uintptr_t)bp;
    uintptr_t limit = (base | 4095) + 1;
    uintptr_t codestart = (uintptr_t)&__executable_start, codeend = (uintptr_t)&etext;
    const unsigned long *word = static_cast<const unsigned long *>(bp);
    for (int i = 0; i < 300 && (uintptr_t)(word + i) + sizeof(unsigned long) <= limit; i++) {
        unsigned long v = word[i];
        if (v >= codestart && v < codeend) fprintf(stderr, "bp[%3d] | %016lx\n", i, v);
    }
}

void fatalaction(int sig, siginfo_t *, void *)
{
    uapp::handlefatal(sig);
}

void installfatal(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fatalaction;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// ---- program names ----

const char *const appnames[] = {
    nullptr,      nullptr,    "quillet",   "qscan",    "qverify",  "qmaint",   "morvane",   "qmanage",
    "oqagent",    "qdbmaint", "qreport",   "qindex",   "qcatalog", "qsqlplug", "qmailplug", "qvmplug",
    "qreplicate", "qmigrate", "qtier",     "qsched",   "qmonitor", "qconsole", "qaudit",    "qpurge",
    "qcheck",     "qrestore", "qexport",   "qimport",  "qsync",    "qhashsrv", "qsnap",     "qclone",
    "qarchive",   "qseal",    "qretain",   "qstage",   "qpolicy",  "qjobrun",  "qdiag",     "qlogcol",
    "qstats",     "qupgrade", "qinstall",  "qlicense", "qkeymgr",  "qcertmgr", "qtape",     "qndmp",
    "qvault",     "qdedup",   "qcompress", "qencrypt", "qnotify",  "qbrowse",  "qmount",    "qwatch",
    "qcleanup",   "kelsave",  "qtiermove", "qrecall"};

// Numbers the name-to-number lookup does not know.
bool unlisted(int n)
{
    return n == 35 || n == 37 || n == 42 || n == 48 || n == 57 || n == 59;
}

bool envset(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != 0;
}

// Names that --memmantrigger= gives must outlive the process: the statistics
// entry keeps the pointer.
std::vector<char *> *triggernames;

} // namespace

// ---- construction ----

uapp::shutdowner::~shutdowner()
{
    // The id maps live in the memory manager's pools: gone before it stops.
    userid::shutdown();
    groupid::shutdown();
    memman::shutdown();
}

uapp::uapp() : appnumber(0), argc(0), argv(nullptr), build(0), nosignals(false), xmlstarted(false)
{
    appobject.store(this);
}

uapp::uapp(int count, char **args)
    : appnumber(0), argc(count), argv(args), build(0), nosignals(false), xmlstarted(false)
{
    appobject.store(this);
}

uapp::uapp(int number, int versionkind, int count, char **args)
    : appnumber(number), argc(count), argv(args), build(versionkind), nosignals(false), xmlstarted(false)
{
    appobject.store(this);
}

uapp::uapp(const char *name, int versionkind)
    : appnumber(0), argc(0), argv(nullptr), build(versionkind), nosignals(false), xmlstarted(false)
{
    appobject.store(this);
    exitonfatal = 0;
    startup(name, versionkind);
}

uapp::uapp(const char *name, int versionkind, int count, char **args)
    : appnumber(0), argc(count), argv(args), build(versionkind), nosignals(false), xmlstarted(false)
{
    appobject.store(this);
    startup(name, versionkind);
}

uapp::~uapp()
{
    stopsignals();
    const outputops *ops = outputroute::current();
    if (ops != nullptr && ops->destroy != nullptr && outputcreated.exchange(false)) ops->destroy();
    if (xmlstarted) xmlCleanupParser();
    uapp *self = this;
    appobject.compare_exchange_strong(self, nullptr);
}

RunStage &uapp::runstage()
{
    return RunStage::processdefault();
}

uapp *uapp::application()
{
    return appobject.load();
}

RunStage &uapp::currentstage()
{
    uapp *a = appobject.load();
    return a != nullptr ? a->runstage() : RunStage::processdefault();
}

// ---- start-up ----

void uapp::startup(const char *name, int versionkind)
{
    ustring fullname = name != nullptr ? ustring(name) : appname(appnumber);
    shortname = fullname.basename().stripextension();
    initialise(fullname.c_str(), versionkind, true, true);
}

void uapp::initialise(const char *name, int versionkind, bool handlesignals, bool initxml)
{
    if (shortname.empty()) shortname = name;
    if (handlesignals) threadbase::handlessignals = 1;
    initmemory(name);
    build.appname = name;
    build.setversion(versionkind);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    BIO_sock_init();
    if (initxml) {
        xmlInitParser();
        xmlstarted = true;
    }
}

void uapp::initmemory(const char *name)
{
    ustring trigger;
    uint32_t modes = prestart(trigger);
    memman::init(modes, name);
    set_memman_trigger(trigger);
}

uint32_t uapp::prestart(ustring &trigger)
{
    appobject.store(this);
    fd3passed = fcntl(3, F_GETFL) != -1 ? 1 : 0;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    srand((unsigned)tv.tv_sec ^ (unsigned)(tv.tv_usec / 1000));

    installfatalhandlers();
    setvbuf(stderr, nullptr, _IONBF, 0);

    ustring mode = getenv("MEMMAN");
    for (int i = 0; i < argc && argv != nullptr; i++) {
        const char *a = argv[i];
        if (a == nullptr) continue;
        if (strncmp(a, "--MEMMAN=", 9) == 0 || strncmp(a, "--memman=", 9) == 0)
            mode = a + 9;
        else if (strncmp(a, "--memmantrigger=", 16) == 0)
            trigger = a + 16;
    }
    if (mode.empty()) return 0;

    fprintf(stderr, "Found MEMMAN=%s\n", mode.c_str());
    static const struct {
        const char *name;
        uint32_t bits;
    } modes[] = {{"STATS", 0x08}, {"CHECK", 0x02}, {"PAGE", 0x04},
                 {"PROT", 0x10},  {"FIXED", 0x20}, {"STATSREPEAT", 0x48}};
    for (const auto &m : modes)
        if (strcasecmp(mode.c_str(), m.name) == 0) return m.bits;
    fprintf(stderr, "Bad memory mode: %s\n", mode.c_str());
    return 0;
}

void uapp::set_memman_trigger(const ustring &trigger)
{
    if (trigger.empty()) return;
    std::vector<std::string> fields;
    std::string t = trigger.c_str();
    size_t start = 0;
    for (;;) {
        size_t comma = t.find(',', start);
        fields.push_back(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() != 4) {
        fprintf(stderr, "uapp::set_memman_trigger(trigger:'%s') not a valid trigger\n", trigger.c_str());
        return;
    }
    bool ispool = fields[1] == "t" || fields[1] == "T";
    size_t count = (size_t)strtoull(fields[2].c_str(), nullptr, 10);
    size_t value = (size_t)strtoull(fields[3].c_str(), nullptr, 10);
    if (triggernames == nullptr) triggernames = new std::vector<char *>;
    char *tag = strdup(fields[0].c_str());
    triggernames->push_back(tag);
    fprintf(stderr, "uapp::set_memman_trigger calling memman::set_trigger(%s, %d, %zu, %zu)\n", tag,
            ispool ? 1 : 0, count, value);
    memman::set_trigger(tag, ispool, count, value);
}

bool uapp::nosighandlers() const
{
    const char *env = getenv("NOSIGHANDLERS");
    if (env == nullptr || *env == 0) return false;
    std::string list = env;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty() && ustring(item.c_str()).equalnocase(shortname)) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

void uapp::installfatalhandlers()
{
    // The first backtrace loads the unwinder; done here, not in a handler.
    void *warm[4];
    backtrace(warm, 4);

    installfatal(SIGQUIT);
    if (nosighandlers()) return;
    const int fatal[] = {SIGILL, SIGFPE, SIGQUIT, SIGSEGV, SIGABRT, SIGXFSZ, SIGBUS};
    for (int sig : fatal)
        installfatal(sig);
}

void uapp::createlogs(const char *name, bool threadstart, int verbosity)
{
    auto *d = new debug(name, 0, threadstart, false);
    delete debug::setglobal(d);
    nosignals = nosighandlers();
    const outputops *ops = outputroute::current();
    if (ops != nullptr && ops->create != nullptr) {
        ops->create(name);
        outputcreated = true;
        if (ops->setverbosity != nullptr) ops->setverbosity(verbosity);
    }
}

// ---- the user-message log ----

void uapp::setoutputops(const outputops *ops)
{
    outputroute::install(ops);
}

void uapp::outputprintv(int channel, const char *fmt, va_list args)
{
    outputroute::printv(channel, fmt, args);
}

void uapp::outputprint(int channel, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    outputroute::printv(channel, fmt, ap);
    va_end(ap);
}

// ---- control signals and cancel ----

void uapp::routesignal(int sig, void (*after)(int))
{
    if (sig <= 0 || sig >= NSIG) return;
    pthread_once(&pipeonce, makepipe);
    afterhooks[sig] = after;
    pthread_mutex_lock(&dispatchlock);
    if (dispatcher == nullptr && sigpipe[0] >= 0) {
        dispatcher = new signalthread;
        dispatcher->start();
    }
    pthread_mutex_unlock(&dispatchlock);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = controlhandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void uapp::stopsignals()
{
    pthread_mutex_lock(&dispatchlock);
    signalthread *d = dispatcher;
    dispatcher = nullptr;
    pthread_mutex_unlock(&dispatchlock);
    if (d == nullptr) return;
    if (pthread_equal(pthread_self(), d->gethandle())) {
        // Asked from inside a routed reaction: the thread ends by itself and
        // its object is left to the process end.
        d->detach();
        return;
    }
    unsigned char stop = 0;
    while (write(sigpipe[1], &stop, 1) != 1 && (errno == EAGAIN || errno == EINTR))
        threadsleep(1);
    delete d;
}

int uapp::unroutedsignal()
{
    pthread_mutex_lock(&dispatchlock);
    bool running = dispatcher != nullptr;
    pthread_mutex_unlock(&dispatchlock);
    if (running || sigpipe[0] < 0) return 0;
    int last = 0;
    for (;;) {
        struct pollfd p = {sigpipe[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return last;
        unsigned char b = 0;
        if (read(sigpipe[0], &b, 1) != 1) return last;
        if (b != 0) last = b;
    }
}

void uapp::handleint(int sig, bool tracing)
{
    debug *d = debug::global();
    if (d == nullptr) return;
    const outputops *ops = outputroute::current();
    if (sig == SIGUSR1) {
        bool was = d->enabled();
        d->setenabled(tracing);
        if (ops != nullptr && ops->setchannel != nullptr) ops->setchannel(6, true);
        if (ops != nullptr && ops->setlevel != nullptr) ops->setlevel(3, 9);
        if (!was) {
            debug::print("%s: SIGNAL %d, DEBUG MESSAGES ENABLED", __func__, sig);
            writestderr("*DEBUG MESSAGES ENABLED*\n");
        }
        return;
    }
    if (sig == SIGUSR2) {
        bool was = d->enabled();
        if (was) debug::print("%s: SIGNAL %d, DEBUG MESSAGES DISABLED", __func__, sig);
        d->setenabled(false);
        if (ops != nullptr && ops->setchannel != nullptr) ops->setchannel(6, false);
        if (was) writestderr("*DEBUG MESSAGES DISABLED*\n");
        return;
    }
    RunStage &stage = currentstage();
    if (!interruptedmark) {
        if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING, false)) {
            cancel(sig == SIGTERM ? EXIT_SIGTERM : EXIT_SIGINT);
            debug::print("%s: SIGNAL %d (%s)", __func__, sig, stage.describe().c_str());
            writestderr("*INTERRUPT*\n");
        }
        interruptedmark = true;
        return;
    }
    if (stage.setStageFinal("second interrupt", true)) {
        writestderr("*ABORT*\n");
        debug::print("%s: SIGNAL %d, ABORTING (%s)", __func__, sig, stage.describe().c_str());
    }
}

uevent &uapp::cancelevent()
{
    return ::cancelevent();
}

void uapp::cancel(unsigned code)
{
    currentstage().startTermination(code, "uapp cancel", false);
    cancelevent().set();
}

bool uapp::waitcancel(unsigned ms)
{
    return cancelevent().wait_for_set(ms == 0 ? uevent::infinite : ms);
}

// ---- fatal signals ----

int uapp::lastfatalsignal()
{
    return lastfatal;
}

void uapp::handlefatal(int sig)
{
    debug *d = debug::global();
    if (d != nullptr) lastfatal = sig;
    int id = d != nullptr ? (int)syscall(SYS_gettid) : (int)getpid();

    if (sig == SIGBUS) {
        if (buserrorscope *scope = buserrorscope::current()) {
            debug::printdump("%s: caught SIGBUS signal", KP_FUNC);
            scope->handle();
        }
    }

    if (sigscope *scope = sigscope::current()) {
        outputprint(1, "Caught sigscoped signal %d", sig);
        sigscope::handle(*scope);
    }

    void *bp = __builtin_frame_address(0);
    if (d != nullptr) {
        debug::printdump("%s: begin stack dump bp=%p", KP_FUNC, bp);
    } else {
        fprintf(stderr, "begin stack dump bp=%p\n", bp);
        if ((uintptr_t)bp > 4096) rawstackdump(bp);
        fprintf(stderr, "end stack dump bp=%p\n", bp);
    }

    void *frames[100];
    int n = backtrace(frames, 100);
    outputprint(0, "Fatal signal %d in pid %d", sig, id);
    fprintf(stderr, "Fatal signal %d\n", sig);
    for (int i = 0; i < n; i++)
        fprintf(stderr, "[%d] | %016lx\n", id, (unsigned long)(uintptr_t)frames[i]);

    if (d != nullptr) {
        if (sig == SIGQUIT) {
            debug::errordump("uapp::handlefatal: Fatal signal %d", sig);
        } else {
            breadcrumb record;
            record.setsignal(sig);
            breadcrumb::write(record);
            debug::fatal("uapp::handlefatal: Fatal signal %d", sig);
        }
        threaddata *td = debug::currentthread();
        int stacksize = td != nullptr ? (int)((char *)td->stackmarker - (char *)bp) : 0;
        fprintf(stderr, "Stack size = %d\n", stacksize);
        debug::print("%s: Stack size = %d", KP_FUNC, stacksize);
        for (int j = 0; td != nullptr && j < 32; j++) {
            if (td->dbval[j] == 0) continue;
            fprintf(stderr, "dbval[%d]=%016lx %ld\n", j, (unsigned long)td->dbval[j], (long)td->dbval[j]);
            debug::print("dbval[%d]=%016lx %ld\n", j, (unsigned long)td->dbval[j], (long)td->dbval[j]);
        }
    }

    if (sig == SIGQUIT) {
        debug::error("uapp::handlefatal: not exiting pid=%d", id);
        return;
    }
    if (exitonfatal) {
        debug::error("uapp::handlefatal: aborting program pid=%d, sig=%d", id, sig);
        outputprint(0, "handlefatal: Aborting program with code %d, pid=%d, sig=%d", (int)EXIT_FATALSIGNAL,
                    id, sig);
        // Straight out: exit handlers and destructors must not run on a
        // thread that has just faulted.
        _exit(EXIT_FATALSIGNAL);
    }
    debug::error("uapp::handlefatal: exiting thread pid=%d, sig=%d", id, sig);
    outputprint(1, "handlefatal: exiting thread pid=%d, sig=%d", id, sig);
    pthread_exit(nullptr);
}

// ---- running ----

int uapp::saferun(bool rethrow)
{
    int code = 0;
    if (initmarker != initmarkervalue) {
        const char *first = "The global constructors of this program have not been called";
        const char *second = "This application cannot be run in this environment";
        outputprint(0, "%s", first);
        outputprint(0, "%s", second);
        debug::print("%s", first);
        debug::print("%s", second);
        fprintf(stderr, "%s\n%s\n", first, second);
        cancel(EXIT_ABORT);
    }
    if (!check64bit()) return EXIT_MISC;
    try {
        code = run();
        return code;
    } catch (const std::exception &e) {
        report("Unhandled Std Exception in %s", e.what());
        if (rethrow) throw;
    } catch (...) { // run() reaches every layer below, whose failures share no one base
        report("Unhandled Exception");
        if (rethrow) throw;
    }
    return RunStage::exitcode() != 0 ? (int)RunStage::exitcode() : (int)EXIT_UNHANDLEDEXCEPTION;
}

bool uapp::check64bit()
{
    const long value = 12345678901234L;
    bool ok = true;
    if (!envset("OQAPP_AVOID_64BIT_STDIO_CHECK")) {
        char buf[64];
        long back = 0;
        snprintf(buf, sizeof buf, "%ld", value);
        ok = ok && sscanf(buf, "%ld", &back) == 1 && back == value;
        unsigned long xback = 0;
        snprintf(buf, sizeof buf, "%lx", (unsigned long)value);
        ok = ok && sscanf(buf, "%lx", &xback) == 1 && xback == (unsigned long)value;
    }
    if (!envset("OQAPP_AVOID_64BIT_USTRING_CHECK")) {
        ok = ok && ustring::fromlong(value, 10).toulong(10) == (unsigned long)value;
        ok = ok && ustring::fromlong(value, 16).toulong(16) == (unsigned long)value;
    }
    if (!ok) outputprint(1, "This environment is unable to format and/or parse 64-bit integers.");
    return ok;
}

void uapp::report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ustring text = ustring::sprintfva(fmt, ap);
    va_end(ap);
    bool written = false;
    if (debug::global() != nullptr) {
        debug::error("%s", text.c_str());
        written = true;
    }
    if (outputroute::current() != nullptr && outputcreated.load()) {
        outputprint(1, "%s", text.c_str());
        written = true;
    }
    if (!written) {
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
        fprintf(stdout, "%s\n", text.c_str());
        fflush(stdout);
    }
}

// ---- names ----

ustring uapp::appname(int n)
{
    if (n < 2 || n > 59) return ustring();
    return ustring(appnames[n]);
}

int uapp::apptype(const ustring &path)
{
    ustring base = path.basename().stripextension();
    for (int n = 2; n <= 59; n++)
        if (!unlisted(n) && base.equalnocase(ustring(appnames[n]))) return n;
    return 0;
}

// ---- uapp_staged ----

uapp_staged::uapp_staged() : uapp() {}
uapp_staged::uapp_staged(int count, char **args) : uapp(count, args) {}
uapp_staged::uapp_staged(int number, int versionkind, int count, char **args)
    : uapp(number, versionkind, count, args)
{
}
uapp_staged::uapp_staged(const char *name, int versionkind) : uapp(name, versionkind) {}
uapp_staged::uapp_staged(const char *name, int versionkind, int count, char **args)
    : uapp(name, versionkind, count, args)
{
}

uapp_staged::~uapp_staged()
{
    stopsignals();
    RunStageMultiple::endexittimer();
}

RunStage &uapp_staged::runstage()
{
    return stages;
}
