// A configuration or list file read line by line: the first byte chooses the
// caller's buffer size (0: larger than the line limit), the second the strip
// flag, the rest is the file. Every line handed out is non-empty, fits the
// buffer, and nothing is written past the size the reader was given.
#include "bxr/lib/resdb/bxrtext.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 100000) return 0;
    int bufsize = data[0] == 0 ? BXR_LINE_MAX + 64 : data[0];
    int strip = data[1] & 1;
    std::vector<char> file((const char *)data + 2, (const char *)data + size);
    FILE *f = fmemopen(file.empty() ? nullptr : file.data(), file.size(), "r");
    if (f == nullptr) return 0;
    std::vector<char> buf((size_t)bufsize + 16, '#');
    int lines = 0;
    while (nextline(f, "fuzz", buf.data(), bufsize, strip) != nullptr) {
        size_t n = strnlen(buf.data(), (size_t)bufsize);
        kpfuzz::check(n < (size_t)bufsize, "a line fits the buffer");
        kpfuzz::check(n > 0 && !(n == 1 && buf[0] == '\n'), "empty lines are skipped");
        if (strip) kpfuzz::check(buf[n - 1] != '\n', "stripped lines have no newline");
        kpfuzz::check(++lines <= (int)file.size(), "lines come from the file");
    }
    for (size_t i = (size_t)bufsize; i < buf.size(); i++)
        kpfuzz::check(buf[i] == '#', "nothing written past the buffer");
    fclose(f);
    return 0;
}
