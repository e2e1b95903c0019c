// connerror: what a cycle throws when the run stops under it or a server
// answer ends the run: 0 the run stopped (or was cancelled, EXC_CANCEL),
// 1 time-out, 3 bad answer, 7 unauthorized. It unwinds to the run's handler,
// so every thrower and catcher uses this one type.
#pragma once

struct connerror {
    constexpr explicit connerror(int c = 0) : code(c) {}
    int code;
};

// The cancel code, thrown as connerror(EXC_CANCEL).
inline constexpr int EXC_CANCEL = 0;
