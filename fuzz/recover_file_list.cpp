// The -I list of a file-based recovery over what a list file may hold. The
// first byte picks the road: bit 0 a disaster-recovery asset, bit 1 the
// Oruvel layout (the backup key read as hexadecimal). Only a line feed ends
// a line, so a line gives at most one path and no path holds a line feed; a
// list holding a NUL byte is refused, any other is read; nothing escapes the
// reader.
#include "agent/recover/RecoveryConnection.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "fuzz/fuzzinput.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace
{

std::string Scratch;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-filelist.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    Scratch = tmpl;
    setenv("BXR_DIR_PATH", tmpl, 1);
    kpfuzz::check(mkdir(find_bxrtmpdir(), 0700) == 0, "the tmp folder can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t road = in.byte();
    set_recover_attr("DFA_SI_USE_ORUVEL", (road & 2) != 0 ? "True" : nullptr);
    std::string text = in.rest();
    std::string path = Scratch + "/list";
    kpfuzz::writefile(path, text);
    const char *asset = (road & 1) != 0 ? "DISASTER_RECOVERY:" : "/data/";
    std::vector<upath> files;
    RecoveryResult result;
    int rc = readRecoverFileList(path.c_str(), files, "1f", asset, "host1", result);
    bool nul = text.find('\0') != std::string::npos;
    kpfuzz::check(rc == (nul ? -1 : 0), "a list is refused only for a NUL byte");
    size_t lines = (size_t)std::count(text.begin(), text.end(), '\n') + 1;
    kpfuzz::check(files.size() <= lines, "at most one path a line");
    for (const upath &p : files) {
        std::string s = p.unix_image().c_str();
        kpfuzz::check(s.find('\n') == std::string::npos, "no path holds a line feed");
    }
    set_recover_attr("DFA_SI_USE_ORUVEL", nullptr);
    return 0;
}
