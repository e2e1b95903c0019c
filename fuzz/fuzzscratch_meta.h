// A scratch file of the metadata-section targets, made once per process under
// TMPDIR (else /tmp) and removed at exit with its folder.
#pragma once

#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace kpfuzz
{

inline std::string &scratch_dir()
{
    static std::string dir;
    return dir;
}

inline void remove_scratch()
{
    std::string cmd = "rm -rf '" + scratch_dir() + "'";
    if (!scratch_dir().empty() && system(cmd.c_str()) != 0) return;
}

// The path of the scratch file, created empty on first use.
inline const std::string &scratch_file()
{
    static std::string file;
    if (file.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpfuzz-meta.XXXXXX";
        check(mkdtemp(&tmpl[0]) != nullptr, "scratch folder can be made");
        scratch_dir() = tmpl;
        atexit(remove_scratch);
        file = tmpl + "/target";
        writefile(file, "");
    }
    return file;
}

} // namespace kpfuzz
