// A stand-in for the iSCSI target the client starts: it checks the arguments
// and the environment entry it is given, reads the CHAP secret of "-K", hands over its port on the "-P"
// descriptor as the real target does, and waits for SIGTERM.
//
// KP_FAKE_TARGET says what it does: "port:<n>" writes n, "minus" writes -1,
// "exit" ends at once without writing, "silent" writes nothing and waits.
// A "-L" list must name the image in one line. A failed check ends it with status 3 before anything is
// written.
#include "agent/backup/vhdx/IscsiClient.h"

#include <fstream>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    int portFd = -1;
    bool maskedPassword = false, listGood = true;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-P") == 0) portFd = atoi(argv[i + 1]);
        if (strcmp(argv[i], "-L") == 0) {
            std::ifstream in(argv[i + 1]);
            std::string line;
            listGood = std::getline(in, line) && !line.empty() && in.peek() == EOF;
        }
        if (strcmp(argv[i], "-p") == 0) maskedPassword = strcmp(argv[i + 1], "******") == 0;
        // The CHAP name and secret come as two lines on this descriptor, as the real target reads them.
        if (strcmp(argv[i], "-K") == 0) {
            std::string text;
            char b[256];
            ssize_t n;
            int fd = atoi(argv[i + 1]);
            while ((n = read(fd, b, sizeof b)) > 0)
                text.append(b, size_t(n));
            close(fd);
            size_t nl = text.find('\n');
            if (nl == 0 || nl == std::string::npos || nl + 2 > text.size() || text.back() != '\n') return 3;
        }
    }
    const char *secret = getenv("g_pwdenctd"), *expected = getenv("KP_FAKE_TARGET_PWD");
    if (portFd < 0 || !maskedPassword || !listGood || secret == nullptr || expected == nullptr ||
        strcmp(secret, expected) != 0)
        return 3;

    std::string mode = getenv("KP_FAKE_TARGET") ? getenv("KP_FAKE_TARGET") : "";
    if (mode == "exit") return 0;
    if (mode == "minus" && !send_iscsi_port(-1, portFd)) return 4;
    if (mode.rfind("port:", 0) == 0 && !send_iscsi_port(atoi(mode.c_str() + 5), portFd)) return 4;
    int sig = 0;
    sigwait(&term, &sig);
    return 0;
}
