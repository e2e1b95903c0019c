// Path texts as they arrive in requests, lists and option values: the first
// byte picks the separator ('/' or '\\'), the second the destination size of
// the component readers; then the path and a folder (NUL between). Every
// reader writes into a buffer of exactly the size its callers give, so an
// overrun shows; the canonical form of '/' paths must be its own canonical form.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_path.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    char sep = in.byte() & 1 ? '\\' : '/';
    size_t room = in.byte();
    std::string path = in.text();
    std::string folder = in.text();

    std::vector<char> canon(path.size() + 1);
    canon_dirsep(path.c_str(), canon.data(), sep);
    if (sep == '/') {
        std::string once(canon.data());
        std::vector<char> twice(once.size() + 1);
        canon_dirsep(once.c_str(), twice.data(), sep);
        kpfuzz::check(once == twice.data(), "canonical form is stable");
    }
    std::vector<char> full(folder.size() + path.size() + 3);
    fullcanon_dirsep(path.c_str(), full.data(), folder.c_str(), sep);

    (void)getpathdepth_dirsep(path.c_str(), sep);
    std::vector<char> dest(room == 0 ? 1 : room);
    (void)getpathparent_dirsep(path.c_str(), dest.data(), dest.size(), sep);
    (void)getpathchild_dirsep(path.c_str(), dest.data(), dest.size(), sep);
    free(getpathparent_dirsep(path.c_str(), nullptr, 0, sep));
    free(getpathchild_dirsep(path.c_str(), nullptr, 0, sep));
    return 0;
}
