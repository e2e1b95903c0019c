// connerror: what a cycle throws when the run stops under it (code 0: the run
// stopped; 1 time-out, 3 bad answer, 7 unauthorized). It unwinds to the
// run's handler.
#pragma once

struct connerror {
    int code;
};
