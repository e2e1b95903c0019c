// A hosts file of the test's own laid over /etc/hosts in a mount namespace of
// the test process, so that a case sees the same names for localhost on every
// machine, whatever the machine's own file says. Needs root (or a user
// namespace); ok() says whether the file is in place.
#pragma once

#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <sched.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace kptest
{

class hostsfile
{
  public:
    // The two forms a test meets: a standard Debian install's, whose localhost
    // is ::1 as well as 127.0.0.1, and a file that names 127.0.0.1 alone.
    // Both name this machine's host name on 127.0.0.1.
    enum form { both_loopbacks, ipv4_only };

    explicit hostsfile(form f)
    {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::string text = "127.0.0.1 localhost\n127.0.0.1 " + std::string(host) + "\n";
        if (f == both_loopbacks) text += "::1 localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\n";
        std::string path = dir_.file("hosts");
        std::ofstream(path) << text;
        error_ = lay(path);
    }
    ~hostsfile()
    {
        if (error_ == 0) umount2("/etc/hosts", MNT_DETACH);
    }
    hostsfile(const hostsfile &) = delete;
    hostsfile &operator=(const hostsfile &) = delete;

    // Whether /etc/hosts shows the test's file; otherwise why() tells the error.
    bool ok() const { return error_ == 0; }
    std::string why() const { return private_mounts_why(error_); }
    // The name of a form, for parameterised test names.
    static const char *name(form f) { return f == both_loopbacks ? "both_loopbacks" : "ipv4_only"; }

  private:
    // Lays path over /etc/hosts for the calling process (single-threaded); 0 or an errno value.
    static int lay(const std::string &path)
    {
        if (unshare(CLONE_NEWNS) != 0) return errno;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
        if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return errno;
        return 0;
    }

    tempdir dir_;
    int error_;
};

} // namespace kptest
