// Run stages: the staged state machine of the application frame and the exit
// timer.

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/outputroute.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int ExitTimerThread::pollms = 10000;

static time_t wallclock()
{
    return time(nullptr);
}
time_t (*ExitTimerThread::readclock)() = wallclock;

namespace
{

// Every operation of the staged form runs under this lock. Not recursive: the
// texts the operations log are built from the state directly.
pthread_mutex_t stagelock = PTHREAD_MUTEX_INITIALIZER;

class stageguard
{
  public:
    stageguard() { pthread_mutex_lock(&stagelock); }
    ~stageguard() { pthread_mutex_unlock(&stagelock); }
    stageguard(const stageguard &) = delete;
    stageguard &operator=(const stageguard &) = delete;
};

// The exit timer started by the staged form; it lives until endexittimer.
ExitTimerThread *exittimer = nullptr;

// The staged form the exit timer speaks through; built during static
// initialisation, while the run is still in its running stage.
uapp_staged::RunStageMultiple timerstageobject;
uapp_staged::RunStageMultiple &timerstage()
{
    return timerstageobject;
}

unsigned requesttid()
{
    return (unsigned)syscall(SYS_gettid);
}

const char *stageconstname(int s)
{
    switch (s) {
    case 0:
        return "RSTAGE_RUNNING";
    case 1:
        return "RSTAGE_WRAPUP";
    case 2:
        return "RSTAGE_FINAL";
    default:
        return "(unknown stage)";
    }
}

} // namespace

// ---- the staged form ----

uapp_staged::RunStageMultiple::RunStageMultiple()
{
    if (stagevalue != RSTAGE_RUNNING) {
        startTermination(exitcodevalue, "construction", true);
        if (stagevalue != RSTAGE_WRAPUP) setStageFinal("construction", true);
    }
}

uapp_staged::RunStageMultiple::~RunStageMultiple() = default;

void uapp_staged::RunStageMultiple::skipWrapup(bool value, bool log)
{
    stageguard guard;
    if (stagevalue == RSTAGE_RUNNING)
        skipwrapvalue = value ? 1 : 0;
    else if (log)
        debug::print("%s: already terminating", KP_FUNC);
}

void uapp_staged::RunStageMultiple::setTimeout(int seconds, bool log)
{
    stageguard guard;
    if (stagevalue == RSTAGE_RUNNING)
        timeoutvalue = seconds;
    else if (log)
        debug::print("%s: already terminating", KP_FUNC);
}

bool uapp_staged::RunStageMultiple::startTermination(unsigned code, const ustring &reason, bool log)
{
    ExitTimerThread *oldtimer = nullptr;
    ExitTimerThread *newtimer = nullptr;
    {
        stageguard guard;
        if (stagevalue != RSTAGE_RUNNING) {
            if (log)
                debug::print("%s: already terminating (request by "
                             "TID: %u, reason: %s)",
                             KP_FUNC, requesttid(), reason.c_str());
            return false;
        }
        if (code != 0 && (code < 151 || code > 214)) {
            if (log)
                debug::print("%s: invalid exit code %u, using "
                             "EXIT_MISC (%u))",
                             KP_FUNC, code, (unsigned)EXIT_MISC);
            code = EXIT_MISC;
        }
        exitcodevalue = code;
        stagevalue = skipwrapvalue ? RSTAGE_FINAL : RSTAGE_WRAPUP;
        if (log) {
            outputroute::print(3, "<9772>Starting graceful (staged) termination, %s (%s stage)",
                               reason.c_str(), RunStage::stagename(stagevalue).c_str());
            ustring text = ustring::sprintf("[stage:%s/%u excode:%s skipwrap:%s]", stageconstname(stagevalue),
                                            (unsigned)stagevalue, exitcode_name(exitcodevalue).c_str(),
                                            skipwrapvalue ? "t" : "f");
            debug::print(
                "Starting graceful (staged) termination, run stage %s (request by TID: %u, reason: %s)",
                text.c_str(), requesttid(), reason.c_str());
        }
        if (stagevalue == RSTAGE_FINAL) return true;
        if (log) debug::print("%s: create exit timer thread", KP_FUNC);
        // A timer left from an earlier termination (after a reset) is ended
        // outside the lock: it may be waiting for this lock itself.
        oldtimer = exittimer;
        newtimer = new ExitTimerThread(timeoutvalue);
        exittimer = newtimer;
    }
    if (oldtimer != nullptr) {
        oldtimer->stopnow();
        delete oldtimer;
    }
    newtimer->start();
    return true;
}

bool uapp_staged::RunStageMultiple::setStageDone(int s, const ustring &reason, bool log)
{
    stageguard guard;
    ustring refusal;
    if (stagevalue == RSTAGE_RUNNING)
        refusal = "not yet in exit staging";
    else if (s < stagevalue)
        refusal = ustring::sprintf("not in or past stage %u, [stage:%s/%u excode:%s skipwrap:%s]",
                                   (unsigned)s, stageconstname(stagevalue), (unsigned)stagevalue,
                                   exitcode_name(exitcodevalue).c_str(), skipwrapvalue ? "t" : "f");
    else if (stagevalue == RSTAGE_FINAL)
        refusal = "already in final stage";
    if (!refusal.empty()) {
        if (log)
            debug::print("%s: %s (request by TID: %u, reason: %s)", KP_FUNC, refusal.c_str(), requesttid(),
                         reason.c_str());
        return false;
    }
    stagevalue = RSTAGE_FINAL;
    if (log) {
        outputroute::print(3, "Entering the '%s' phase of termination, %s",
                           RunStage::stagename(stagevalue).c_str(), reason.c_str());
        ustring text = ustring::sprintf("[stage:%s/%u excode:%s skipwrap:%s]", stageconstname(stagevalue),
                                        (unsigned)stagevalue, exitcode_name(exitcodevalue).c_str(),
                                        skipwrapvalue ? "t" : "f");
        debug::print("Now in run stage %s (request by TID: %u, reason: %s)", text.c_str(), requesttid(),
                     reason.c_str());
    }
    return true;
}

bool uapp_staged::RunStageMultiple::setStageFinal(const ustring &reason, bool log)
{
    stageguard guard;
    const char *refusal = nullptr;
    if (stagevalue == RSTAGE_RUNNING)
        refusal = "not yet in exit staging";
    else if (stagevalue == RSTAGE_FINAL)
        refusal = "already in final stage";
    if (refusal != nullptr) {
        if (log)
            debug::print("%s: %s (request by TID: %u, reason: %s)", KP_FUNC, refusal, requesttid(),
                         reason.c_str());
        return false;
    }
    stagevalue = RSTAGE_FINAL;
    if (log) {
        outputroute::print(3, "Entering the '%s' phase of termination, %s)",
                           RunStage::stagename(stagevalue).c_str(), reason.c_str());
        debug::print("Moved to final run stage (request by TID: %u, reason: %s)", requesttid(),
                     reason.c_str());
    }
    return true;
}

ustring uapp_staged::RunStageMultiple::describe()
{
    stageguard guard;
    return ustring::sprintf("[stage:%s/%u excode:%s skipwrap:%s]", stageconstname(stagevalue),
                            (unsigned)stagevalue, exitcode_name(exitcodevalue).c_str(),
                            skipwrapvalue ? "t" : "f");
}

void uapp_staged::RunStageMultiple::endexittimer()
{
    ExitTimerThread *timer;
    {
        stageguard guard;
        timer = exittimer;
        exittimer = nullptr;
    }
    if (timer == nullptr) return;
    timer->stopnow();
    delete timer;
}

// ---- the exit timer ----

ExitTimerThread::ExitTimerThread(int secs)
    : threadbase(ustring("ExitTimer")), stop(0), seconds(secs), reason("timer trigger")
{
}

ExitTimerThread::~ExitTimerThread()
{
    // The thread uses stop and reason until it ends.
    join();
}

void *ExitTimerThread::operator new(size_t size)
{
    return memman::alloc(size, "ExitTimerThread", false);
}

void ExitTimerThread::operator delete(void *p, size_t)
{
    memman::free(p, false);
}

void ExitTimerThread::stopnow()
{
    stop.post();
}

void ExitTimerThread::body()
{
    time_t start = readclock();
    int s;
    for (;;) {
        if (stop.wait(pollms) == 0) return;
        // The clock is read before the stage: a run that turned final by the
        // time the deadline is seen ends the timer without a request.
        time_t now = readclock();
        s = RunStage::stagevalue;
        if (s == RunStage::RSTAGE_FINAL) return;
        if (now >= start + seconds) break;
    }
    // The staged form's own request: the state is process-wide, so this is
    // the request of the staged run stage that started the timer, also when
    // no application object is there to name it.
    timerstage().setStageDone(s, reason, true);
}
