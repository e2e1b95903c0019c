// connerror: what a cycle throws when the run stops under it or a server
// answer ends the run: 0 the run stopped (or was cancelled, EXC_CANCEL),
// 1 time-out, 3 bad answer, 7 unauthorized. It unwinds to the run's handler,
// so every thrower and catcher uses this one type.
#pragma once

#include "quillet/base/platerror.h"

class connerror : public ufailure
{
  public:
    explicit connerror(int c = 0) : ufailure(c, textof(c)) {}
    // The code as thrown (one of the four above).
    int code() const { return (int)ufailure::code(); }

  private:
    static const char *textof(int c)
    {
        switch (c) {
        case 0: return "the run stopped";
        case 1: return "time-out";
        case 3: return "bad answer";
        case 7: return "unauthorized";
        default: return "connection error";
        }
    }
};

// The cancel code, thrown as connerror(EXC_CANCEL).
inline constexpr int EXC_CANCEL = 0;
