// The engine's threads: the POSIX implementation behind threadbase, the thread
// entry with its bookkeeping (numbers, signal mask, log registration), and the
// engine's sleeps.

#include "quillet/base/threadbase.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/atomic.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/xslots.h"

#include <cxxabi.h>
#include <errno.h>
#include <exception>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

int32_t threadbase::threadstacksize = 0;

namespace
{

int addtls(struct dl_phdr_info *info, size_t, void *data)
{
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<size_t *>(data) += info->dlpi_phdr[i].p_memsz;
    return 0;
}

// The C library carves a thread's static thread-local blocks out of its stack,
// so a requested stack size is what the thread gets only with their size added.
size_t statictlssize()
{
    static const size_t size = [] {
        size_t total = 0;
        dl_iterate_phdr(addtls, &total);
        return (total + 4095) & ~(size_t)4095;
    }();
    return size;
}

} // namespace
uint8_t threadbase::handlessignals = 0;

namespace
{

class lockguard
{
  public:
    explicit lockguard(pthread_mutex_t *m) : m(m) { pthread_mutex_lock(m); }
    ~lockguard() { pthread_mutex_unlock(m); }
    lockguard(const lockguard &) = delete;
    lockguard &operator=(const lockguard &) = delete;

  private:
    pthread_mutex_t *m;
};

void initmutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// Thread creation, one at a time in the whole process.
pthread_mutex_t startlock = PTHREAD_MUTEX_INITIALIZER;

// Numbers of ended threads, reused newest first; never-used numbers from 32.
pthread_mutex_t poollock = PTHREAD_MUTEX_INITIALIZER;
std::vector<int32_t> *numberpool;
volatile int32_t nextnumber = 32;

int32_t takenumber()
{
    {
        lockguard guard(&poollock);
        if (numberpool != nullptr && !numberpool->empty()) {
            int32_t n = numberpool->back();
            numberpool->pop_back();
            return n;
        }
    }
    return atomic_fetch_increment(&nextnumber);
}

void returnnumber(int32_t n)
{
    lockguard guard(&poollock);
    if (numberpool == nullptr) {
        numberpool = new std::vector<int32_t>;
        numberpool->reserve(1024);
    }
    numberpool->push_back(n);
}

// How the diagnostic log asks a thread object for its name and number.
ustring opsname(const threadbase *thread)
{
    return thread->getname();
}
int opsid(const threadbase *thread)
{
    return thread->getthreadnumber();
}
const debug::threadops logthreadops = {opsname, opsid};

[[maybe_unused]] const bool opsinstalled = (debug::setthreadops(&logthreadops), true);

// SIGALRM only wakes a thread out of a blocking call; without an action of
// its own its default would end the whole process.
void alarmnoop(int) {}

void ensurealarmaction()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        struct sigaction old;
        if (sigaction(SIGALRM, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
            return;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = alarmnoop;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the point is to interrupt the call
        sigaction(SIGALRM, &sa, nullptr);
    });
}

// A SIGINT or SIGTERM sent to this thread alone (tgkill, a tracer) stays
// pending while the thread blocks it, and is lost when the thread ends. Let
// through for a moment, it reaches the process's handler here and now, and
// so stops the process as one sent to the process would.
void handonstopsignals()
{
    if (!threadbase::handlessignals) return;
    sigset_t pending;
    if (sigpending(&pending) != 0 || (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)))
        return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

} // namespace

// ---- the POSIX implementation ----

class threadbase::threadimpl : public threadimplcommon
{
  public:
    explicit threadimpl(threadbase *owner)
        : threadimplcommon(owner), started(0), startdone(0), thread(), tid(0), number(-1), running(0),
          detached(0), pendingstarts(0)
    {
    }
    ~threadimpl() override = default;

    int getid() override { return 0; }
    int gettid() override { return tid; }
    int getthreadnumber() override { return number; }
    void start() override;
    int detach() override;
    void join() override;
    void kick() override;
    void signal(int sig) override;
    int lowerpriority() override { return nice(20); }
    void noop() override {}
    bool getschedpolicy(int &policy, int &priority) override;
    bool setschedpolicy(int policy, int priority) override;
    bool setpriority(int priority) override;

    static void *operator new(size_t size) { return memman::getspace(size, "threadimpl"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "threadimpl"); }

    semaphore started;              // posted once by the new thread after its registration
    semaphore startdone;            // posted once at the end of every start call
    pthread_t thread;               // the POSIX handle
    int32_t tid;                    // kernel thread id, 0 until the thread runs
    int32_t number;                 // engine thread number, -1 until the thread runs
    uint8_t running;                // 1 from registration until joined
    volatile int32_t detached;      // set once, atomically, by detach
    ustring creatorname;            // name of the thread that called start
    volatile int32_t pendingstarts; // start calls not yet matched by a join or a detached end
};

threadimplcommon::threadimplcommon(threadbase *o) : owner(o), serial(32)
{
    initmutex(&lock);
}

threadimplcommon::~threadimplcommon()
{
    pthread_mutex_destroy(&lock);
}

uint64_t threadimplcommon::nextserial()
{
    uint64_t s = __atomic_fetch_add(&serial, 1, __ATOMIC_SEQ_CST);
    if (s + 1 == 0) __atomic_store_n(&serial, 32, __ATOMIC_SEQ_CST);
    return s;
}

void threadbase::threadimpl::start()
{
    pthread_mutex_lock(&lock);
    atomic_increment(&pendingstarts);

    // The creator's name: its own thread object's, else the name it registered with.
    if (threaddata *td = debug::currentthread())
        creatorname = td->thread != nullptr ? td->thread->getname() : td->name;

    int rc;
    pthread_mutex_lock(&startlock);
    int32_t stacksize = threadbase::threadstacksize;
    if (stacksize != 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A size the system refuses fails the creation rather than quietly
        // giving the thread some other stack.
        rc = pthread_attr_setstacksize(&attr, (size_t)stacksize + statictlssize());
        if (rc == 0) rc = pthread_create(&thread, &attr, threadbase::runthread, this);
        pthread_attr_destroy(&attr);
        if (rc == 0) {
            struct sched_param param;
            memset(&param, 0, sizeof param);
            int src = pthread_setschedparam(thread, SCHED_OTHER, &param);
            if (src != 0) debug::print("%s setschedpolicy %s", KP_FUNC, strerror(src));
        }
    } else {
        rc = pthread_create(&thread, nullptr, threadbase::runthread, this);
    }
    pthread_mutex_unlock(&startlock);

    if (rc != 0) {
        pthread_mutex_unlock(&lock);
        debug::error("Cannot create thread (%d) %s", rc, strerror(rc));
    } else {
        pthread_mutex_unlock(&lock);
        started.wait(0);
    }
    startdone.post();
}

int threadbase::threadimpl::detach()
{
    int32_t previous = atomic_exchange(&detached, 1);
    if (previous) return previous;
    return pthread_detach(thread);
}

void threadbase::threadimpl::join()
{
    if (atomic_fetch_decrement(&pendingstarts) > 0) startdone.wait(0);
    pthread_mutex_lock(&lock);
    if (running) {
        running = 0;
        if (!__atomic_load_n(&detached, __ATOMIC_SEQ_CST)) {
            pthread_t t = thread;
            pthread_mutex_unlock(&lock);
            pthread_join(t, nullptr);
            return;
        }
    }
    pthread_mutex_unlock(&lock);
}

void threadbase::threadimpl::kick()
{
    ensurealarmaction();
    lockguard guard(&lock);
    if (!running) return; // never ran, or joined: the handle is no longer valid
    int rc = pthread_kill(thread, SIGALRM);
    if (rc != 0 && rc != ESRCH)
        debug::warning("threadbase::kick errno=%d (%s) tid=%d pid=%d", rc, strerror(rc), (int)number,
                       (int)tid);
}

void threadbase::threadimpl::signal(int sig)
{
    lockguard guard(&lock);
    int rc = running ? pthread_kill(thread, sig) : ESRCH;
    if (rc != 0) debug::warning("threadbase::kick, pthread_kill gave error %d, %s", rc, strerror(rc));
}

bool threadbase::threadimpl::getschedpolicy(int &policy, int &priority)
{
    struct sched_param param;
    int p = 0;
    int rc = pthread_getschedparam(thread, &p, &param);
    if (rc != 0) {
        debug::print("%s %s", KP_FUNC, strerror(rc));
        return false;
    }
    policy = p;
    priority = param.sched_priority;
    return true;
}

bool threadbase::threadimpl::setschedpolicy(int policy, int priority)
{
    if (policy == SCHED_OTHER) priority = 0;
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = priority;
    int rc = pthread_setschedparam(thread, policy, &param);
    if (rc != 0) debug::print("%s %s", KP_FUNC, strerror(rc));
    int readpolicy = 0, readpriority = 0;
    if (!getschedpolicy(readpolicy, readpriority))
        debug::print("%s tried policy=%d priority=%d", KP_FUNC, policy, priority);
    else if (readpolicy == policy && readpriority == priority)
        debug::print("%s changed policy=%d priority=%d", KP_FUNC, policy, priority);
    else
        debug::print("%s failed policy=%d priority=%d", KP_FUNC, policy, priority);
    return rc == 0;
}

bool threadbase::threadimpl::setpriority(int priority)
{
    int policy = 0, current = 0;
    if (!getschedpolicy(policy, current)) return false;
    return setschedpolicy(policy, priority);
}

// ---- the thread entry ----

void *threadbase::runthread(void *arg)
{
    auto *impl = static_cast<threadimpl *>(arg);
    int32_t stacksize = threadbase::threadstacksize;
    memman::threadstack_alloc((size_t)stacksize);
    int32_t number = takenumber();

    if (threadbase::handlessignals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGQUIT);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    threadbase *self;
    {
        lockguard guard(&impl->lock);
        self = impl->owner;
        impl->tid = (int32_t)syscall(SYS_gettid);
        impl->number = number;
        ustring name = ustring::concat_sep(impl->creatorname, self->getname(), '.');
        debug::registerthread(self, name.c_str(), number, self->quiet != 0);
        impl->running = 1;
    }
    impl->started.post();

    // The end of the thread's life, also when a fatal signal ends the thread
    // (pthread_exit unwinds through here).
    struct ending {
        threadbase *self;
        threadimpl *impl;
        int32_t number;
        int32_t stacksize;
        ~ending()
        {
            handonstopsignals();
            debug::releasethread();
            returnnumber(number);
            if (__atomic_load_n(&impl->detached, __ATOMIC_SEQ_CST)) {
                if (atomic_fetch_decrement(&impl->pendingstarts) > 0) impl->startdone.wait(0);
                self->selfdelete();
            }
            memman::threadstack_free((size_t)stacksize);
        }
    } end{self, impl, number, stacksize};

    runbody(self);
    return nullptr;
}

// The thread's body with the last-resort catch. pthread_exit (a fatal signal
// ends its thread that way) unwinds as abi::__forced_unwind, which must pass
// on untouched; the library hands it to the handler as a null reference,
// which the null-reference check would take for a fault.
__attribute__((no_sanitize("null"))) void threadbase::runbody(threadbase *self)
{
    try {
        self->body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const uexception &e) {
        debug::error("threadimpl::runthread Exception %s", e.backtrace().c_str());
    } catch (const std::exception &e) {
        debug::error("threadimpl::runthread Exception %s", e.what());
    } catch (...) { // logs what no handler above knows and rethrows it
        debug::error("threadimpl::runthread Unknown exception");
        throw;
    }
}

// ---- threadbase ----

threadbase::threadbase() : threadbase(ustring("(none)")) {}

threadbase::threadbase(const ustring &threadname) : quiet(0), name(threadname)
{
    initmutex(&namelock);
    impl = new threadimpl(this);
}

threadbase::~threadbase()
{
    join();
    pthread_mutex_lock(&impl->lock);
    impl->owner = nullptr;
    pthread_mutex_unlock(&impl->lock);
    delete impl;
    pthread_mutex_destroy(&namelock);
}

void *threadbase::operator new(size_t size)
{
    return memman::getspace(size, "threadbase");
}

void threadbase::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "threadbase");
}

ustring threadbase::getname() const
{
    lockguard guard(&namelock);
    return name;
}

void threadbase::setname(const ustring &newname)
{
    lockguard guard(&namelock);
    name = newname;
}

void threadbase::start()
{
    impl->start();
}

void threadbase::join()
{
    impl->join();
}

void threadbase::kick()
{
    impl->kick();
}

void threadbase::signal(int sig)
{
    impl->signal(sig);
}

int threadbase::lowerpriority()
{
    return impl->lowerpriority();
}

void threadbase::noop()
{
    impl->noop();
}

int threadbase::detach()
{
    return impl->detach();
}

void threadbase::selfdelete()
{
    delete this;
}

bool threadbase::getschedpolicy(int &policy, int &priority)
{
    return impl->getschedpolicy(policy, priority);
}

bool threadbase::setschedpolicy(int policy, int priority)
{
    return impl->setschedpolicy(policy, priority);
}

bool threadbase::setpriority(int priority)
{
    return impl->setpriority(priority);
}

int threadbase::getid() const
{
    return impl->getid();
}

int threadbase::gettid() const
{
    return impl->gettid();
}

int threadbase::getthreadnumber() const
{
    return impl->getthreadnumber();
}

pthread_t threadbase::gethandle() const
{
    return impl->thread;
}

uint64_t threadbase::nextserial()
{
    return impl->nextserial();
}

// ---- sleeps ----

void threadsleep(unsigned ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int res = select(0, nullptr, nullptr, nullptr, &tv);
    if (res < 0 && errno != EINTR) {
        int e = errno;
        debug::errordump("threadsleep error res=%d errno=%d %s", -1, e, strerror(e));
    }
}

void threadbase::sleep(int ms)
{
    threadsleep((unsigned)ms);
}

void threadbase::yield()
{
    sched_yield();
}

void (*threadbase::cancelcheckstep)(unsigned ms) = threadsleep;

bool threadbase::threadsleep_with_cancel_check(unsigned ms)
{
    bool tracing = (debugslot(19) & 0x80) != 0;
    if (tracing) debug::print("%s - Request to sleep %d msec.", KP_FUNC, (int)ms);
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING, false)) return false;
    unsigned slept = ms % 1000;
    if (slept != 0) cancelcheckstep(slept);
    while (slept < ms) {
        handonstopsignals();
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING, false)) {
            if (tracing)
                debug::print("%s - Slept %d msec., then %s", KP_FUNC, (int)slept,
                             RunStage::current().describe().c_str());
            return false;
        }
        cancelcheckstep(1000);
        slept += 1000;
    }
    if (tracing) debug::print("%s - Total slept %d msec", KP_FUNC, (int)ms);
    return true;
}

void deadline_after_ms(unsigned long ms, struct timespec &out)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    out.tv_sec = now.tv_sec + (time_t)(ms / 1000);
    long nsec = now.tv_usec * 1000L + (long)(ms % 1000) * 1000000L;
    out.tv_sec += nsec / 1000000000L;
    out.tv_nsec = nsec % 1000000000L;
}
