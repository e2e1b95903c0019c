// A procedural library's errinfo * as an exception, and back.
//
// The agent calls the procedural libraries, which answer a failure with an
// errinfo * (null for success). errfailure is that answer as a ufailure, kept
// whole: its code is the errinfo's code, its text the errinfo's text, and the
// errinfo itself (structured message included) travels with it, so that where
// the agent must answer a procedural caller it gives back the same errinfo.
// raise() is the one place an errinfo becomes the exception, to_errinfo() the
// one place an exception becomes an errinfo.
//
// Thread safety: values are independent; the ring copies are the calling
// thread's, as every errinfo of the ring is.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "quillet/base/platerror.h"

#include <exception>

class errfailure : public ufailure
{
  public:
    // A deep copy of e (not null), which stays the caller's.
    explicit errfailure(const errinfo *e);
    errfailure(const errfailure &other);
    errfailure &operator=(const errfailure &other);
    ~errfailure() override;

    // The errinfo as it was given; valid as long as this value.
    const errinfo *info() const { return &held; }

    // Throws errfailure of e when e is not null (its contents then freed);
    // returns when it is null. e may be a ring or a heap errinfo.
    static void raise(errinfo *e);

    // The failure of a message just made for it (not null), whose contents
    // are then freed: raise() without the throw, for a failure kept or posted.
    static errfailure of(errinfo *e);

    // For a procedural caller: a ring errinfo of x, the errfailure's own
    // errinfo when it is one, else one with code and x.what() as its text.
    static errinfo *to_errinfo(const std::exception &x, int code);

  private:
    errinfo held; // a deep copy, freed with msg_free
};
