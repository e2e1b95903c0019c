// The product's fixed install folders (/opt/quenapps/...) for one test: a
// folder of the test's own is laid over /opt in a mount namespace of the
// test process, so that readers which find their files by the real install
// paths read what the test wrote there, and nothing outside changes. Needs
// root (or a user namespace); ok() says whether the folder is in place.
#pragma once

#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace kptest
{

class installroot
{
  public:
    installroot() { error_ = lay(dir_.path()); }
    ~installroot()
    {
        if (error_ == 0) umount2("/opt", MNT_DETACH);
    }
    installroot(const installroot &) = delete;
    installroot &operator=(const installroot &) = delete;

    // Whether /opt shows the test's folder; otherwise why() tells the error.
    bool ok() const { return error_ == 0; }
    std::string why() const { return private_mounts_why(error_); }
    // Makes the folder /opt/<rel> and its parents; returns its path.
    std::string folder(const std::string &rel) const
    {
        std::string path = "/opt";
        size_t at = 0;
        while (at <= rel.size()) {
            size_t slash = rel.find('/', at);
            path += "/" + rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            mkdir(path.c_str(), 0755);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        return path;
    }

    // Lays dir over /opt for the calling process (single-threaded); 0 or an errno value.
    static int lay(const std::string &dir)
    {
        if (unshare(CLONE_NEWNS) != 0) return errno;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
        if (mount(dir.c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) return errno;
        return 0;
    }

  private:
    tempdir dir_;
    int error_;
};

} // namespace kptest
