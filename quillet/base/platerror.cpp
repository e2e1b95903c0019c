// Texts of platform errors, and the exceptions that carry a call stack.

#include "quillet/base/platerror.h"

#include "quillet/base/exitcode.h"

#include <errno.h>
#include <execinfo.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// Gives failures a code, a one-line text and, for some, a call stack. ufailure keeps the text
// behind a shared pointer, so copies of an exception share one string. The derived classes supply
// that text while they are being constructed, whereas recorded stack frames stay raw addresses
// until backtrace formats them.
int processid()
{
    static const int pid = (int)getpid();
    return pid;
}

} // namespace

// ---- ufailure ----

ufailure::ufailure(int64_t c, const std::string &text)
    : failcode(c), failtext(std::make_shared<const std::string>(text))
{
}

ufailure::~ufailure() = default;

const char *ufailure::what() const noexcept
{
    return failtext->c_str();
}

// ---- platerror ----

platerror::platerror(int k) : platerror(k, k == GIVEN ? -1 : errno) {}

platerror::platerror(int k, long c) : ufailure(c, std::string()), kind(k)
{
    // describe reads the code from the base, so the base is first built with an empty text and
    // receives the real one here.
    settext(describe().tostdstring());
}

platerror::~platerror() = default;

ustring platerror::describe() const
{
    const int64_t code = ufailure::code();
    // A negative code is an error code, never a signal, whatever its bits.
    if (code >= 0 && (code & SIGNALBIT) != 0) {
        // Clearing the marker bit leaves the signal number: 0x10009 gives 9, "Signal 9 exit -
        // Killed".
        long n = (long)(code & ~SIGNALBIT);
        // The range test prevents narrowing to a different signal; sigdescr_np returns null for
        // numbers it does not know, which leads to the shorter text.
        const char *text = (n >= 0 && n <= INT32_MAX) ? sigdescr_np((int)n) : nullptr;
        if (text != nullptr && *text != 0) return ustring::sprintf("Signal %ld exit - %s", n, text);
        return ustring::sprintf("Signal %ld exit", n);
    }
    if (code == 0 || (code >= 151 && code <= 214))
        return ustring::sprintf("code %lu: %s", (unsigned long)code, exitcode_text((unsigned)code).c_str());
    char buf[256];
    // This strerror_r returns the text's address, which need not be buf, so the result is what
    // counts. Without the range test, 4294967301 would narrow to 5 and get the text of an
    // unrelated error.
    const char *text =
        (code >= INT32_MIN && code <= INT32_MAX) ? strerror_r((int)code, buf, sizeof buf) : nullptr;
    if (text == nullptr || *text == 0) text = "No error description string";
    return ustring::sprintf("code %ld: %s", (long)code, text);
}

// ---- uexception ----

uexception::uexception() : uexception(0, "internal exception") {}

uexception::uexception(int64_t c, const std::string &text) : ufailure(c, text), nframes(0)
{
    // The leading :: selects the C library's function instead of the member with the same name.
    nframes = ::backtrace(frames, 100);
    if (nframes < 0) nframes = 0;
}

uexception::uexception(const uexception &other) : ufailure(other), nframes(other.nframes)
{
    // Only the first nframes entries were ever filled in; the rest are indeterminate and are not
    // copied.
    memcpy(frames, other.frames, sizeof(void *) * (size_t)nframes);
}

uexception &uexception::operator=(const uexception &other)
{
    ufailure::operator=(other);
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
        // The longest line takes 34 bytes with its terminator, so 64 cannot truncate it.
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

// The text is looked up while the base's arguments are evaluated, before the stack is captured,
// and stays fixed from then on.
unix_exception::unix_exception(int error) : uexception(error, errortext(error).tostdstring()), errnum(error) {}

unix_exception::~unix_exception() = default;

ustring unix_exception::backtrace() const
{
    // The qualified call reaches the base version; an unqualified one would call this override
    // again without end.
    std::string text =
        std::string("Unix exception ") + what() + "\n" + uexception::backtrace().c_str();
    return ustring(text.c_str());
}

bool unix_exception::isstoragefailure() const
{
    return errnum == ENOSPC || errnum == EIO || errnum == EROFS;
}
