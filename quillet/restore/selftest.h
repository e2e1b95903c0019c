// The engine's self tests of its own building blocks: a timing suite (digest,
// compression, memory XOR, 64-bit checksum, thread context switches, spin
// loops, the gated counter and the spread of hash codes) and a randomised
// test of the data-extent maps' union and intersection. Both print on the
// engine's output channels and read their settings from the options.
//
// Thread safety: run from one thread. The timing suite's thread tests set the
// process-wide thread stack size (and, with x01, switch off the log's
// start-up line of new threads) and leave them so; the gated counter and its
// shared word are process-wide and never reset.
#pragma once

#include <stdint.h>

class utar_flags_info;

// Runs the timing tests that debug slot x12 selects (bit 1 SHA-1, 2
// compression, 4 memory XOR, 8 checksum, 16 context switch, 32 spin loop, 64
// gated counter, 128 spread; 0 all) with the size, count, numthreads,
// compress, cpercent, clevel, start and force options. Returns the number of
// failure lines printed (0 when every check held).
int selftest_timing(utar_flags_info &flags);

// count rounds (5000 when 0) of random extent maps checked against their bit
// masks; stops early when the run leaves its running stage. Returns the
// number of failed checks.
int testdataextents(int32_t count);
