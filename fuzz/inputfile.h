// The fuzz input as a file, for readers that take a path: written below
// TMPDIR under a name of the target and the process, removed by the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

// The file's path, or the empty text when it could not be written.
inline std::string fuzz_input_file(const char *tag, const uint8_t *data, size_t size)
{
    const char *t = getenv("TMPDIR");
    std::string path = std::string(t && *t ? t : "/tmp") + "/fuzz_" + tag + "_" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return std::string();
    bool ok = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !ok) {
        unlink(path.c_str());
        return std::string();
    }
    return path;
}
