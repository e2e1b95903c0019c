/*
** Fault rules, call counters and the call trace of our platform stand-ins:
** parsing of the rule text, per-rule counting, the rule file that is re-read
** when it changes, and the append-only trace file.
*/
#include "platform/common/stub_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// Decides whether a counted call meets a fault, and keeps the call counters and the trace. Rules
// from the environment, a file and the process share one list under g_lock; loading one source
// replaces its own rules and leaves the others with their counts. stub_check is the hub: it counts
// the call, leaves early while g_have_rules is 0, and otherwise takes the lock, looks at the rule
// file again and walks the list. Functions with names ending in _locked expect g_lock to be held.
// Counters and the trace descriptor are atomics, so they are read without it.
enum { SRC_ENV = 0, SRC_FILE = 1, SRC_PROC = 2 };

struct rule {
    std::string fn;   /* function name */
    std::string glob; /* path glob, empty = any path */
    long from;        /* first firing call (1-based) */
    long to;          /* last firing call, 0 = no end */
    // Parsing starts this at 0, so a rule that is loaded again counts afresh even when its text
    // has not changed.
    long seen;        /* matching calls so far */
    int source;       /* SRC_* */
    stub_action act;  /* what to do */
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The list and the two strings below are made on first use and not deleted here, so calls do not
// depend on the order in which static objects are built or destroyed.
std::vector<rule> *g_rules;        /* all sources, guarded by g_lock */
// Stays 1 while a rule file is named, even one without rules, because rules may be written to it
// later.
std::atomic<int> g_have_rules{0};  /* fast path: skip the lock when 0 */
std::string *g_prefix;             /* "ZQPSTUB" */
std::string *g_rule_file;          /* <PREFIX>_FAULTS_FILE or empty */
struct timespec g_rule_file_mtime; /* when it was read */
// -1 means not read yet, or missing. No real file size equals it, so the next refresh that finds
// the file reads it.
off_t g_rule_file_size = -1;
std::atomic<int> g_trace_fd{-1};
std::atomic<stub_fn *> g_fns{nullptr}; /* registry of counted functions */

// The result points into the environment and not into buf, so a caller may reuse buf for the next
// name.
const char *env_of(const char *suffix, std::string *buf)
{
    *buf = *g_prefix + suffix;
    return getenv(buf->c_str());
}

// Tries the named forms first; what is left must start with a decimal code above 0. "12:disk full"
// gives code 12 and text "disk full", while "0" and "zero:1" are refused. Text longer than the
// field is cut by snprintf.
int parse_action(const char *s, stub_action *a)
{
    memset(a, 0, sizeof(*a));
    char *end = nullptr;
    if (strncmp(s, "delay:", 6) == 0) {
        a->kind = STUB_ACT_DELAY;
        a->delay_ms = strtol(s + 6, &end, 10);
        // end == s + 6 means no digits and *end means something follows them, so "delay:" and
        // "delay:5s" are both refused.
        return (end == s + 6 || *end || a->delay_ms < 0) ? -1 : 0;
    }
    if (strncmp(s, "hold:", 5) == 0) {
        a->kind = STUB_ACT_HOLD;
        snprintf(a->text, sizeof(a->text), "%s", s + 5);
        return a->text[0] ? 0 : -1;
    }
    if (strncmp(s, "short:", 6) == 0) {
        a->kind = STUB_ACT_SHORT;
        a->short_bytes = strtoull(s + 6, &end, 10);
        return (end == s + 6 || *end) ? -1 : 0;
    }
    if (strncmp(s, "over:", 5) == 0) {
        a->kind = STUB_ACT_OVER;
        a->short_bytes = strtoull(s + 5, &end, 10);
        return (end == s + 5 || *end) ? -1 : 0;
    }
    if (strncmp(s, "value:", 6) == 0) {
        a->kind = STUB_ACT_VALUE;
        // Base 0 takes the prefixes of C, so "0x10" is 16 and "010" is 8.
        a->code = strtol(s + 6, &end, 0);
        return (end == s + 6 || *end) ? -1 : 0;
    }
    if (strcmp(s, "zero") == 0) {
        a->kind = STUB_ACT_ZERO;
        return 0;
    }
    if (strcmp(s, "panic") == 0) {
        a->kind = STUB_ACT_PANIC;
        return 0;
    }
    if (strncmp(s, "event:", 6) == 0) {
        a->kind = STUB_ACT_EVENT;
        snprintf(a->text, sizeof(a->text), "%s", s + 6);
        return 0;
    }
    if (strncmp(s, "status:", 7) == 0) {
        a->kind = STUB_ACT_STATUS;
        a->code = (long)strtoul(s + 7, &end, 16);
        if (end == s + 7) return -1;
        if (*end == ':')
            snprintf(a->text, sizeof(a->text), "%s", end + 1);
        else if (*end)
            return -1;
        return 0;
    }
    a->kind = STUB_ACT_CODE;
    a->code = strtol(s, &end, 10);
    if (end == s || a->code <= 0) return -1;
    if (*end == ':')
        snprintf(a->text, sizeof(a->text), "%s", end + 1);
    else if (*end)
        return -1;
    return 0;
}

/*
** True when name is a function this library exports: a rule for a misspelt
** name would otherwise never fire and the test relying on it prove nothing.
*/
bool exported_here(const std::string &name)
{
    Dl_info self, found;
    if (!dladdr((void *)&exported_here, &self)) return false;
    // RTLD_NOLOAD only hands back a library that is already loaded; it still adds a reference,
    // which dlclose below gives back.
    void *lib = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return false;
    /* dlsym also searches the library's dependencies: the name must be ours. */
    void *sym = dlsym(lib, name.c_str());
    bool ours = sym && dladdr(sym, &found) && found.dli_fbase == self.dli_fbase;
    dlclose(lib);
    return ours;
}

/* One rule "function[(glob)][#count]=action"; 0, -1 when malformed, -2 for an unknown function. */
int parse_rule(const std::string &text, int source, rule *r)
{
    // The first '=' ends the head, so a glob cannot contain one, but the text of an action can.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return -1;
    std::string head = text.substr(0, eq);
    r->from = 1;
    r->to = 0;
    r->seen = 0;
    r->source = source;
    // The count is cut off before the glob is looked for, because the glob check expects ')' to be
    // the last character. For "f(*.dat)#2-4=5" the range becomes 2 to 4, the head shrinks to
    // "f(*.dat)", then glob is "*.dat" and fn is "f".
    size_t hash = head.find('#');
    if (hash != std::string::npos) {
        const char *c = head.c_str() + hash + 1;
        char *end = nullptr;
        r->from = strtol(c, &end, 10);
        if (end == c || r->from < 1) return -1;
        if (*end == '\0')
            r->to = r->from;
        else if (*end == '+' && end[1] == '\0')
            r->to = 0;
        else if (*end == '-') {
            const char *m = end + 1;
            r->to = strtol(m, &end, 10);
            if (end == m || *end || r->to < r->from) return -1;
        } else
            return -1;
        head.resize(hash);
    }
    size_t open = head.find('(');
    if (open != std::string::npos) {
        if (head.back() != ')') return -1;
        r->glob = head.substr(open + 1, head.size() - open - 2);
        head.resize(open);
    }
    if (head.empty()) return -1;
    r->fn = head;
    if (parse_action(text.c_str() + eq + 1, &r->act) != 0) return -1;
    return exported_here(head) ? 0 : -2;
}

std::string source_name(int source)
{
    if (source == SRC_ENV) return *g_prefix + "_FAULTS";
    if (source == SRC_FILE) return *g_prefix + "_FAULTS_FILE " + *g_rule_file;
    return *g_prefix + " rules set in the process";
}

/*
** Replaces the rules of one source with those of text; -1 (and no change) for a
** bad rule, which is named on standard error.
*/
int load_rules_locked(const char *text, int source)
{
    // New rules gather here and reach g_rules after the last one has parsed, so a bad rule leaves
    // the list as it was.
    std::vector<rule> fresh;
    std::string all = text ? text : "";
    size_t pos = 0;
    // At the end of the text semi is all.size(), so pos becomes one more than that and the loop
    // ends; empty text makes one pass that adds nothing.
    while (pos <= all.size()) {
        size_t semi = all.find_first_of(";\n", pos);
        if (semi == std::string::npos) semi = all.size();
        std::string one = all.substr(pos, semi - pos);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\r' || one.back() == '\t'))
            one.pop_back();
        size_t lead = one.find_first_not_of(" \t");
        one = lead == std::string::npos ? "" : one.substr(lead);
        // Blank pieces and those starting with '#' are skipped, so a rule file can hold comment
        // lines. A ';' inside such a line ends the comment, as pieces are split first.
        if (!one.empty() && one[0] != '#') {
            rule r;
            int bad = parse_rule(one, source, &r);
            if (bad != 0) {
                fprintf(stderr, "%s: fault rule '%s' refused (%s); no rule of it is in force\n",
                        source_name(source).c_str(), one.c_str(),
                        bad == -2 ? "no such function in this library" : "malformed");
                return -1;
            }
            fresh.push_back(r);
        }
        pos = semi + 1;
    }
    std::vector<rule> kept;
    // Rules of other sources are copied with their counts and stay ahead of the new ones. The
    // order matters, since stub_check takes the action of the first rule that fires.
    for (const rule &r : *g_rules)
        if (r.source != source) kept.push_back(r);
    kept.insert(kept.end(), fresh.begin(), fresh.end());
    *g_rules = kept;
    g_have_rules.store(g_rules->empty() && g_rule_file->empty() ? 0 : 1);
    return 0;
}

/* Re-reads the rule file when its time or size changed. */
void refresh_rule_file_locked()
{
    if (g_rule_file->empty()) return;
    struct stat st;
    if (stat(g_rule_file->c_str(), &st) != 0) {
        // A file that has gone takes its rules with it, once; the size of -1 then spares later
        // calls the reload.
        if (g_rule_file_size != -1) load_rules_locked("", SRC_FILE);
        g_rule_file_size = -1;
        return;
    }
    if (st.st_size == g_rule_file_size && st.st_mtim.tv_sec == g_rule_file_mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_rule_file_mtime.tv_nsec)
        return;
    std::string text;
    int fd = open(g_rule_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            text.append(buf, (size_t)n);
        close(fd);
    }
    // These values come from the stat made before the read, so a change during the read shows up
    // as a difference at the next call. They are stored even when the text is refused, so a bad
    // file is reported once and not at each call.
    g_rule_file_mtime = st.st_mtim;
    g_rule_file_size = st.st_size;
    if (load_rules_locked(text.c_str(), SRC_FILE) != 0) load_rules_locked("", SRC_FILE);
}

// Starts over for all three sources, so rules set in the process go too. The rule file is only
// named here; its content is read by the next refresh.
void read_environment_locked()
{
    std::string name;
    if (!g_rules) g_rules = new std::vector<rule>;
    g_rules->clear();
    const char *file = env_of("_FAULTS_FILE", &name);
    *g_rule_file = file ? file : "";
    g_rule_file_size = -1;
    memset(&g_rule_file_mtime, 0, sizeof(g_rule_file_mtime));
    if (load_rules_locked(env_of("_FAULTS", &name), SRC_ENV) != 0) load_rules_locked("", SRC_ENV);
    g_have_rules.store(g_rules->empty() && g_rule_file->empty() ? 0 : 1);
    int old = g_trace_fd.exchange(-1);
    if (old >= 0) close(old);
    const char *trace = env_of("_TRACE", &name);
    if (trace && *trace) g_trace_fd.store(open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

void ensure_configured_locked()
{
    if (!g_prefix) {
        g_prefix = new std::string("STUB");
        g_rule_file = new std::string;
        read_environment_locked();
    }
}

// Puts fn on the list at its first call. The exchange on linked lets one thread do it, since
// linking a node twice would corrupt the list. Nodes are never taken off, so readers can walk the
// list without a lock.
void register_fn(stub_fn *fn)
{
    int expected = 0;
    if (!fn->linked.compare_exchange_strong(expected, 1)) return;
    stub_fn *head = g_fns.load();
    do {
        // A failed exchange loads the current head into head, so next is set again before the next
        // try.
        fn->next = head;
    } while (!g_fns.compare_exchange_weak(head, fn));
}

} // namespace

// g_prefix and g_rule_file are made together, here or in ensure_configured_locked, so testing one
// for null covers both.
void stub_configure(const char *prefix)
{
    pthread_mutex_lock(&g_lock);
    if (!g_prefix) {
        g_prefix = new std::string;
        g_rule_file = new std::string;
    }
    *g_prefix = prefix;
    read_environment_locked();
    pthread_mutex_unlock(&g_lock);
}

int stub_check(stub_fn *fn, const char *path, stub_action *act)
{
    if (!fn->linked.load(std::memory_order_relaxed)) register_fn(fn);
    fn->calls.fetch_add(1, std::memory_order_relaxed);
    if (!g_have_rules.load(std::memory_order_relaxed)) return 0;
    int fired = 0;
    pthread_mutex_lock(&g_lock);
    ensure_configured_locked();
    refresh_rule_file_locked();
    // The walk goes on after a rule has fired, so that later rules still count this call. With
    // "f#1=5;f#2=6" the first call fires code 5 and the second code 6; stopping early would leave
    // the second rule at 1 on the second call.
    for (rule &r : *g_rules) {
        if (r.fn != fn->name) continue;
        // With no flags '*' also matches '/', so "*.dat" fits a file in any folder. A null path is
        // matched as empty text.
        if (!r.glob.empty() && fnmatch(r.glob.c_str(), path ? path : "", 0) != 0) continue;
        r.seen++;
        if (!fired && r.seen >= r.from && (r.to == 0 || r.seen <= r.to)) {
            *act = r.act;
            fired = 1;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return fired;
}

void stub_sleep_ms(long ms, const std::atomic<int> *cancel)
{
    while (ms > 0 && !(cancel && cancel->load())) {
        // Slices of at most 10 ms bound how late a cancel is noticed: 25 ms runs as 10, 10 and 5.
        long slice = ms < 10 ? ms : 10;
        struct timespec ts = {0, slice * 1000000L};
        // A signal leaves the remaining time in ts, so the repeated call sleeps just the rest of
        // the slice.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        ms -= slice;
    }
}

void stub_hold(const char *path, const std::atomic<int> *cancel)
{
    std::string held = std::string(path) + ".held";
    // The marker is made before the first look at path, so a test that sees it knows the thread
    // has arrived. It is not removed here.
    int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    struct stat st;
    while (stat(path, &st) != 0 && !(cancel && cancel->load()))
        stub_sleep_ms(10, cancel);
}

int stub_rules_active(void)
{
    return g_have_rules.load(std::memory_order_relaxed);
}

int stub_tracing(void)
{
    return g_trace_fd.load(std::memory_order_relaxed) >= 0;
}

void stub_trace(const char *fn, const char *args, long rc)
{
    int fd = g_trace_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    char line[1024];
    int n = snprintf(line, sizeof(line), "%d %ld %s %s -> %ld\n", (int)getpid(), (long)syscall(SYS_gettid),
                     fn, args ? args : "", rc);
    if (n < 0) return;
    if (n >= (int)sizeof(line)) {
        // snprintf returns the length it wanted, not what it stored. A longer line is cut to 1023
        // bytes, the last of them replaced by the newline so the next line starts on its own.
        n = (int)sizeof(line) - 1;
        line[n - 1] = '\n';
    }
    /* One write per line, so lines of several processes never interleave. */
    if (write(fd, line, (size_t)n) < 0) {
    }
}

int stub_set_rules(const char *rules)
{
    pthread_mutex_lock(&g_lock);
    ensure_configured_locked();
    // A refused text returns -1 and leaves the earlier in-process rules in force.
    int rc = load_rules_locked(rules, SRC_PROC);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

long stub_calls(const char *name)
{
    long n = 0;
    // Counts are added up because several stub_fn objects may carry the same name.
    for (stub_fn *f = g_fns.load(); f; f = f->next)
        if (name && strcmp(f->name, name) == 0) n += f->calls.load();
    return n;
}

void stub_reset(void)
{
    for (stub_fn *f = g_fns.load(); f; f = f->next)
        f->calls.store(0);
    pthread_mutex_lock(&g_lock);
    ensure_configured_locked();
    read_environment_locked();
    pthread_mutex_unlock(&g_lock);
}

// The child has only the thread that called fork, so it makes the mutex anew instead of unlocking
// the copy it inherited in a locked state.
void stub_fork_lock(pthread_mutex_t *lock, int phase)
{
    if (phase == STUB_FORK_PREPARE)
        pthread_mutex_lock(lock);
    else if (phase == STUB_FORK_PARENT)
        pthread_mutex_unlock(lock);
    else
        pthread_mutex_init(lock, nullptr);
}

void stub_fork(int phase)
{
    stub_fork_lock(&g_lock, phase);
}
