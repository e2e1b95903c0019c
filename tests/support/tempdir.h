// A private temporary folder for one test, removed with everything in it
// when the test ends. Tests write nowhere else.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kptest {

class tempdir {
public:
    tempdir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kptest.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // Which folder a test that switches to another user (such as nobody) works in.
    struct reachable_t {};
    static constexpr reachable_t reachable{};
    // A folder that user can reach whatever the checkout's path: TMPDIR may lie below a folder
    // only its owner may enter, so this one is made below the system's temporary folder, mode 0755.
    explicit tempdir(reachable_t) {
        std::string tmpl = std::string(P_tmpdir) + "/kptest.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        if (chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
    }
    ~tempdir() {
        nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    tempdir(const tempdir &) = delete;
    tempdir &operator=(const tempdir &) = delete;

    // The folder itself.
    const std::string &path() const { return path_; }
    // A name inside the folder.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_one(const char *p, const struct stat *, int, struct FTW *) {
        ::remove(p);
        return 0;
    }
    std::string path_;
};

}  // namespace kptest
