// Code-set conversion of UTF-8 text through a process-wide table of iconv's
// entry points, and the string constructor built on it.
#include "quillet/base/uiconv.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/encodings.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"

#include <errno.h>
#include <string.h>

namespace
{

// Converts text through iconv functions held in one shared table, and builds strings in other code
// sets on top of that. Each converter takes a reference to the table on construction, even if
// opening fails, and gives it back on destruction. The mutex guards the table pointer and is
// created on first use; the conversion itself runs outside it.
mtex &tablelock()
{
    static mtex m(false);
    return m;
}

// The pointer holds no reference of its own, so a count of 1 means the last converter.
uiconv::impl *table; // the shared table, null when no converter lives

// iconv_open reports failure as (iconv_t)-1; null means that no open was attempted.
bool opened(iconv_t h)
{
    return h != nullptr && h != (iconv_t)-1;
}

ustring errortext(int e)
{
    return platerror(platerror::GENERAL, e).describe();
}

} // namespace

uiconv::impl::impl() : open(&iconv_open), convert(&iconv), close(&iconv_close) {}

void *uiconv::impl::operator new(size_t size)
{
    return memman::alloc(size, "impl", false);
}

void uiconv::impl::operator delete(void *p, size_t)
{
    memman::free(p, false);
}

uiconv::uiconv(const char *from, const char *to) : handle(nullptr)
{
    mtexscope hold(tablelock());
    if (table == nullptr) table = new impl();
    table->addref();
    if (!table->usable()) return;
    // iconv_open takes the target code set first, the reverse of this constructor's order.
    handle = table->open(to, from);
    if (!opened(handle))
        debug::print("%s(): iconv_open() failed with '%s'", KP_FUNC, errortext(errno).c_str());
}

uiconv::~uiconv()
{
    // isopen takes and releases the lock itself, so it must run before hold is taken. This
    // converter's reference keeps the table alive during close.
    if (isopen() && table->close(handle) != 0)
        debug::print("%s(): iconv_close() failed with '%s'", KP_FUNC, errortext(errno).c_str());
    mtexscope hold(tablelock());
    // The table pointer is cleared before the last reference goes, so the
    // next converter makes a new one.
    impl *t = table;
    if (t->getrefcount() == 1) table = nullptr;
    t->delref();
}

bool uiconv::isopen() const
{
    mtexscope hold(tablelock());
    return table != nullptr && table->usable() && opened(handle);
}

size_t uiconv::convert(const char *in, size_t inlen, char *out, size_t &outsize)
{
    if (!isopen()) return (size_t)-1;
    char *inp = const_cast<char *>(in);
    char *outp = out;
    size_t outleft = outsize;
    size_t r = table->convert(handle, &inp, &inlen, &outp, &outleft);
    if (r == (size_t)-1) {
        debug::print("%s(): iconv() failed with '%s'", KP_FUNC, errortext(errno).c_str());
        return r;
    }
    // iconv advances outp, so the difference is the byte count; r is iconv's count of irreversible
    // conversions. On failure outsize keeps its old value.
    outsize = (size_t)(outp - out);
    return r;
}

ustring::ustring(int codeset, const char *text, int n)
{
    if (text == nullptr || n == 0) return;
    // A negative n means that the text ends at its null byte.
    if (n < 0) n = (int)strlen(text);
    if (codeset == utf8codeset) {
        *this = ustring(text, n);
        return;
    }
    ustring target = encodings::encodingof(codeset);
    uiconv conv("UTF-8", target.c_str());
    if (!conv.isopen()) {
        if (output *o = output::global())
            o->print(2, "Unable to perform codeset conversion from '%s' to '%s'.", "UTF-8", target.c_str());
        *this = ustring(text, n);
        return;
    }
    // Four output bytes are allowed per input byte, so 10 bytes get room for 40. If iconv fails,
    // also for lack of room, the string stays empty.
    size_t room = (size_t)n * 4;
    char *buffer = static_cast<char *>(memman::getspace(room, "uiconv"));
    // A separate variable is needed because convert overwrites it, while freespace must get the
    // allocated size.
    size_t written = room;
    size_t r = conv.convert(text, (size_t)n, buffer, written);
    if (r != (size_t)-1 && written > 0) *this = ustring(buffer, (int)written);
    memman::freespace(buffer, room, "uiconv");
}
