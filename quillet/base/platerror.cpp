// Texts of platform errors, and the exceptions that carry a call stack.

#include "quillet/base/platerror.h"

#include <errno.h>
#include <execinfo.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// The engine's exit-code texts (0 and 151..214); other codes read "other exit (%u)".
ustring exitcodetext(unsigned code)
{
    static const char *const texts[] = {
        "login failed - logins disabled or invalid user-id or password",             // 151
        "invalid command line flag(s)",                                              // 152
        "lock error - process already running or error creating local lock file",    // 153
        "local file permissions error",                                              // 154
        "error processing exclude list",                                             // 155
        "cannot read local mount table",                                             // 156
        "miscellaneous error",                                                       // 157
        "cannot establish connection with server (possible network or DNS failure)", // 158
        "error processing include list",                                             // 159
        "completed with only open file errors",                                      // 160
        "restore failed",                                                            // 161
        "error in source or target list",                                            // 162
        "externally cancelled",                                                      // 163
        "internal failure",                                                          // 164
        "invalid session ticket issued by server administrator",                     // 165
        "session cancelled by Server",                                               // 166
        "error initializing or using encrypted socket connection",                   // 167
        "login failed - no machine specified for snapup",                            // 168
        "externally cancelled by Administrator",                                     // 169
        "completed with errors, client log should be examined",                      // 170
        "externally aborted by INT or TERM signals",                                 // 171
        "externally cancelled by INT signal",                                        // 172
        "externally cancelled by TERM signal",                                       // 173
        "error occurred while processing DUMP stream",                               // 174
        "unhandled exception",                                                       // 175
        "fatal signal",                                                              // 176
        "no matching backups selected",                                              // 177
        "operation failed because target server is full",                            // 178
        "error processing zqr block list",                                           // 179
        "script terminated due to timeout",                                          // 180
        "workorder rejected",                                                        // 181
        "hard limit exceeded",                                                       // 182
        "completed with backup, promoted to full",                                   // 183
        "size of backup source exceeds the hard limit",                              // 184
        "size of backup source exceeds the soft limit",                              // 185
    };
    if (code == 0) return ustring("success");
    if (code >= 151 && code <= 185) return ustring(texts[code - 151]);
    if (code >= 200 && code <= 214) return ustring::sprintf("plugin error %02u", code - 200);
    return ustring::sprintf("other exit (%u)", code);
}

int processid()
{
    static const int pid = (int)getpid();
    return pid;
}

} // namespace

// ---- platerror ----

platerror::platerror(int k) : kind(k), code(k == GIVEN ? -1 : errno) {}

platerror::platerror(int k, long c) : kind(k), code(c) {}

platerror::~platerror() = default;

ustring platerror::describe() const
{
    // A negative code is an error code, never a signal, whatever its bits.
    if (code >= 0 && (code & SIGNALBIT) != 0) {
        long n = (long)(code & ~SIGNALBIT);
        const char *text = (n >= 0 && n <= INT32_MAX) ? sigdescr_np((int)n) : nullptr;
        if (text != nullptr && *text != 0) return ustring::sprintf("Signal %ld exit - %s", n, text);
        return ustring::sprintf("Signal %ld exit", n);
    }
    if (code == 0 || (code >= 151 && code <= 214))
        return ustring::sprintf("code %lu: %s", (unsigned long)code, exitcodetext((unsigned)code).c_str());
    char buf[256];
    const char *text =
        (code >= INT32_MIN && code <= INT32_MAX) ? strerror_r((int)code, buf, sizeof buf) : nullptr;
    if (text == nullptr || *text == 0) text = "No error description string";
    return ustring::sprintf("code %ld: %s", (long)code, text);
}

// ---- uexception ----

uexception::uexception() : nframes(0)
{
    nframes = ::backtrace(frames, 100);
    if (nframes < 0) nframes = 0;
}

uexception::uexception(const uexception &other) : nframes(other.nframes)
{
    memcpy(frames, other.frames, sizeof(void *) * (size_t)nframes);
}

uexception &uexception::operator=(const uexception &other)
{
    nframes = other.nframes;
    memcpy(frames, other.frames, sizeof(void *) * (size_t)nframes);
    return *this;
}

uexception::~uexception() = default;

ustring uexception::backtrace() const
{
    std::string text;
    char line[64];
    for (int i = 0; i < nframes; i++) {
        snprintf(line, sizeof line, "[%d] | %016lx\n", processid(), (unsigned long)(uintptr_t)frames[i]);
        text += line;
    }
    return ustring(text.c_str());
}

// ---- unix_exception ----

namespace
{

ustring errortext(int error)
{
    char buf[256];
    return ustring(strerror_r(error, buf, sizeof buf));
}

} // namespace

// errno is read before the stack is captured: capturing may load a library
// and change it.
unix_exception::unix_exception() : unix_exception(errno) {}

unix_exception::unix_exception(int error) : uexception(), errnum(error), errtext(errortext(error)) {}

unix_exception::~unix_exception() = default;

ustring unix_exception::backtrace() const
{
    std::string text =
        std::string("Unix exception ") + errtext.c_str() + "\n" + uexception::backtrace().c_str();
    return ustring(text.c_str());
}

bool unix_exception::isstoragefailure() const
{
    return errnum == ENOSPC || errnum == EIO || errnum == EROFS;
}
