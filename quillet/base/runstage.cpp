// Run stages: the process-wide stage and exit code and the simple state
// machine; the application frame's staged form is quillet/options.

#include "quillet/base/runstage.h"

#include "quillet/base/exitcode.h"

#include <atomic>

// These values are static, so all RunStage objects share one stage and exit code, and the queries
// below derive their answers from them.
volatile int32_t RunStage::stagevalue = 0;
volatile uint32_t RunStage::exitcodevalue = 0;
volatile uint8_t RunStage::skipwrapvalue = 0;
volatile int32_t RunStage::timeoutvalue = 270;

namespace
{

bool iscancelcode(unsigned code)
{
    return code == EXIT_CANCELED || code == EXIT_QMVCANCEL || code == EXIT_SIGINT || code == EXIT_SIGTERM ||
           code == EXIT_LIMIT_EXCEEDED;
}

} // namespace

// ---- the simple form ----

RunStage::~RunStage() = default;

void RunStage::skipWrapup(bool value, bool)
{
    skipwrapvalue = value ? 1 : 0;
}

// The simple form ignores the request, and timeout() goes on reporting timeoutvalue unchanged.
void RunStage::setTimeout(int, bool) {}

bool RunStage::startTermination(unsigned code, const ustring &, bool)
{
    exitcodevalue = code;
    // Only a cancel code passes through wrap-up: EXIT_SIGINT leads to RSTAGE_WRAPUP, EXIT_OK
    // straight to RSTAGE_FINAL.
    stagevalue = iscancelcode(code) ? RSTAGE_WRAPUP : RSTAGE_FINAL;
    return true;
}

// Whichever stage is reported done, the simple form goes directly to final and leaves the exit
// code alone.
bool RunStage::setStageDone(int, const ustring &, bool)
{
    stagevalue = RSTAGE_FINAL;
    return true;
}

bool RunStage::setStageFinal(const ustring &, bool)
{
    stagevalue = RSTAGE_FINAL;
    return true;
}

ustring RunStage::stagename(int s)
{
    switch (s) {
    case 0:
        return "running";
    case 1:
        return "wrap-up";
    case 2:
        return "final";
    default:
        return ustring::sprintf("other stage (%u)", (unsigned)s);
    }
}

ustring RunStage::describe()
{
    return ustring::sprintf("[excode:%s]", exitcode_name(exitcodevalue).c_str());
}

bool RunStage::notbeyond(int s, bool never)
{
    // never overrides the comparison. Otherwise, at stage 1, asking for 0 gives false and asking
    // for 1 or 2 gives true.
    if (never) return false;
    return stagevalue <= s;
}

int RunStage::stage()
{
    return stagevalue;
}

unsigned RunStage::exitcode()
{
    return exitcodevalue;
}

bool RunStage::skipwrap()
{
    return skipwrapvalue != 0;
}

int RunStage::timeout()
{
    return timeoutvalue;
}

bool RunStage::succeeded()
{
    return exitcodevalue == 0;
}

bool RunStage::completed()
{
    // The volatile value is read once, so all three comparisons judge the same code.
    unsigned c = exitcodevalue;
    return c == EXIT_OK || c == EXIT_OK_WITH_OPENFILES || c == EXIT_OK_WITH_ERRORS;
}

bool RunStage::iswrapupexit()
{
    return iscancelcode(exitcodevalue);
}

bool RunStage::failed()
{
    return !completed() && !iswrapupexit();
}

// A cancel code counts as interrupted only when wrap-up is skipped; a failure code counts
// regardless.
bool RunStage::interrupted()
{
    if (completed()) return false;
    if (iswrapupexit()) return skipwrapvalue != 0;
    return true;
}

// The timeout value and the registered source survive a reset.
void RunStage::reset()
{
    stagevalue = RSTAGE_RUNNING;
    exitcodevalue = 0;
    skipwrapvalue = 0;
}

namespace
{

std::atomic<RunStage::source *> registered{nullptr};

} // namespace

void RunStage::setsource(source *s)
{
    registered.store(s);
}

RunStage &RunStage::processdefault()
{
    static RunStage stage;
    return stage;
}

RunStage &RunStage::current()
{
    // The pointer is loaded once, so the null test and the call use the same source. Nothing here
    // owns it: it must outlive its registration, and setsource(nullptr) brings back the default.
    source *s = registered.load();
    return s != nullptr ? s->stage() : processdefault();
}
