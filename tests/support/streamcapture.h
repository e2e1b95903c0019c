// The text that a writer puts on a C stream, captured in memory.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace kptest {

// Runs write(FILE *) on a memory stream and returns what it wrote.
template <typename F> std::string streamtext(F write)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace kptest
