// Puts the whole test program into network and mount namespaces of its own
// before any test runs (tests/support/netns-run), since its servers take the
// well-known ports; the discovery of the test names runs where it is.
#include <fstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
struct reexec {
    reexec()
    {
        if (getenv("KP_IN_NETNS") != nullptr) return;
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\0', at);
            if (end == std::string::npos) end = all.size();
            args.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        for (auto &a : args)
            if (a.rfind("--gtest_list_tests", 0) == 0) return;
        setenv("KP_IN_NETNS", "1", 1);
        std::vector<char *> v;
        v.push_back((char *)KP_NETNS_RUN);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = 0;
        v.push_back(self);
        for (size_t i = 1; i < args.size(); i++)
            v.push_back((char *)args[i].c_str());
        v.push_back(nullptr);
        execv(KP_NETNS_RUN, v.data());
    }
} reexec_now;
} // namespace
