// errfailure: an errinfo carried as a ufailure.
#include "quillet/base/errfailure.h"

#include <string.h>

errfailure::errfailure(const errinfo *e) : ufailure(e != nullptr ? e->code : 0, err_text_of(e))
{
    memset(&held, 0, sizeof held);
    err_dup2(e, &held);
}

errfailure::errfailure(const errfailure &other) : ufailure(other)
{
    memset(&held, 0, sizeof held);
    err_dup2(&other.held, &held);
}

errfailure &errfailure::operator=(const errfailure &other)
{
    if (this == &other) return *this;
    ufailure::operator=(other);
    msg_free(&held);
    err_dup2(&other.held, &held);
    return *this;
}

errfailure::~errfailure()
{
    msg_free(&held);
}

void errfailure::raise(errinfo *e)
{
    if (e == nullptr) return;
    throw of(e);
}

errfailure errfailure::of(errinfo *e)
{
    errfailure made(e);
    err_free(e);
    return made;
}

errinfo *errfailure::to_errinfo(const std::exception &x, int code)
{
    if (const errfailure *own = dynamic_cast<const errfailure *>(&x)) return err_dup(&own->held);
    return msg_create(0, code, "%s", STX_KIND_TEXT, x.what());
}
