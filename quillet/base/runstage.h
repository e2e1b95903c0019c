// RunStage: the staged end of an engine run, and the engine's exit codes.
//
// A run goes running (0) -> wrap-up (1: the work in progress is brought to a
// consistent end) -> final (2: everything stops as soon as possible). The first
// request to terminate fixes the program's exit code. Long loops, waits and
// sleeps ask RunStage::notbeyond(RSTAGE_RUNNING) and stop when it turns false;
// an exit timer moves a wrap-up that takes too long on to the final stage.
//
// All run-stage state is process-wide; the objects carry only behaviour, so
// every object sees the same state. RunStage is the simple form (no checks, no
// log); uapp_staged::RunStageMultiple (uapp.h) is the staged applications'
// form with validation, logging, the time-out and the ExitTimerThread. The
// current one is RunStage::current(): the application's, or a process-wide
// default when there is no application object.
//
// Thread safety: the static queries are plain reads of the state (a reader may
// see a change slightly late). The simple form takes no lock; the staged form
// serialises all its operations on one process-wide stage lock, which is not
// recursive (never call one operation from inside another).
#pragma once

#include "quillet/base/exitcode.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/ustring.h"
#include "quillet/base/threadbase.h"

#include <stdint.h>
#include <time.h>

class RunStage
{
  public:
    enum : int { RSTAGE_RUNNING = 0, RSTAGE_WRAPUP = 1, RSTAGE_FINAL = 2 };

    RunStage() = default;
    virtual ~RunStage();

    // skipwrap = value: a termination then goes straight to the final stage.
    virtual void skipWrapup(bool value, bool log);
    // The seconds the exit timer allows for wrap-up; the simple form ignores it.
    virtual void setTimeout(int seconds, bool log);
    // Records code as the exit code; wrap-up for the codes of a cancellation
    // (163, 169, 172, 173, 182), final for every other code. True when the
    // state changed.
    virtual bool startTermination(unsigned code, const ustring &reason, bool log);
    // Declares stage done; the simple form always moves to final.
    virtual bool setStageDone(int stage, const ustring &reason, bool log);
    // Moves to the final stage; the simple form always does.
    virtual bool setStageFinal(const ustring &reason, bool log);
    // "running", "wrap-up", "final", else "other stage (%u)".
    virtual ustring stagename(int stage);
    // "[excode:%s]" with the exit code's name.
    virtual ustring describe();

    // False when never is set; else whether the stage is at most s.
    // notbeyond(RSTAGE_RUNNING) is the engine's still-running test.
    static bool notbeyond(int s, bool never = false);
    static int stage();
    static unsigned exitcode();
    static bool skipwrap();
    static int timeout();
    // The exit code is 0.
    static bool succeeded();
    // The exit code is 0, 160 or 170.
    static bool completed();
    // The exit code is one of a cancellation: 163, 169, 172, 173 or 182.
    static bool iswrapupexit();
    // Neither completed nor a cancellation.
    static bool failed();
    // The run's interrupted message is due: false when completed, skipwrap for a
    // cancellation, true otherwise.
    static bool interrupted();
    // Stage, exit code and skipwrap back to 0 (timeout keeps its value).
    static void reset();

    // The current run stage: the application's, or the process-wide default.
    static RunStage &current();

    // Where current() finds the application's stage: the application frame
    // (quillet/options/uapp.cpp) registers its own; without one, current() is
    // the process-wide default.
    class source
    {
      public:
        virtual RunStage &stage() = 0;

      protected:
        ~source() = default;
    };
    static void setsource(source *s);
    // The process-wide default stage.
    static RunStage &processdefault();

  protected:
    friend class ExitTimerThread;
    // The process-wide state, shared by every object.
    static volatile int32_t stagevalue;     // 0 running, 1 wrap-up, 2 final
    static volatile uint32_t exitcodevalue; // the engine exit code
    static volatile uint8_t skipwrapvalue;  // termination goes straight to final
    static volatile int32_t timeoutvalue;   // seconds of wrap-up the exit timer allows, 270 at start
};

// Moves a wrap-up that is still going on after its time-out to the final
// stage. Made and started by the staged form's startTermination; it checks
// every pollms milliseconds and ends once the run is final or stopnow is called.
class ExitTimerThread : public threadbase
{
  public:
    explicit ExitTimerThread(int seconds);
    ~ExitTimerThread() override;

    void body() override;
    // Ends the thread at its next wake-up (at once when it is waiting).
    void stopnow();

    // Milliseconds between two checks of the time-out; 10000.
    static int pollms;
    // The wall clock in seconds the time-out is measured by: time(nullptr),
    // unless a test drives the timer with a clock of its own.
    static time_t (*readclock)();

    // Made through the memory manager's tracked allocator as "ExitTimerThread".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    semaphore stop;  // posted to end the thread
    int32_t seconds; // the time-out
    ustring reason;  // "timer trigger"
};
