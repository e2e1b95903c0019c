// A private /opt for the targets that read the agent's files at their install
// paths, and the skip of their replays where no mount namespace can be made.
#pragma once

#include "tests/support/installroot.h"

#include <stdio.h>
#include <string>
#include <unistd.h>

namespace kpfuzz
{

// The exit code of a replay that cannot run here (its tests' SKIP_RETURN_CODE):
// not 77, with which libFuzzer itself ends when it reports a finding.
const int skip_code = 75;

// Lays dir over /opt in a mount namespace of the process's own (while it still
// runs one thread); where none can be made here, ends the run as skipped with
// one line saying why.
inline void private_opt(const std::string &dir)
{
    int error = kptest::installroot::lay(dir);
    if (error == 0) return;
    fprintf(stderr, "SKIP: no private /opt: %s\n", kptest::private_mounts_why(error).c_str());
    _exit(skip_code);
}

} // namespace kpfuzz
