// Stand-ins for the snapshot module's programs and bxrexec: small shell
// scripts first on PATH that record each run's arguments and environment,
// print a chosen output and end with a chosen status.
#pragma once

#include "liblocal/kpinit.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kptest
{

// Names under .invalid never reach the resolver: they are other hosts that do not answer.
inline int snap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                            struct addrinfo **res)
{
    size_t n = node != nullptr ? strlen(node) : 0;
    if (n > 8 && strcmp(node + n - 8, ".invalid") == 0) return EAI_NONAME;
    return getaddrinfo(node, service, hints, res);
}

class snapbin
{
  public:
    snapbin()
    {
        name_v6_loopback(snap_getaddrinfo);
        bin_ = dir_.path() + "/bin";
        mkdir(bin_.c_str(), 0755);
        const char *old = getenv("PATH");
        old_path_ = old != nullptr ? old : "/usr/bin:/bin";
        kp_putenv2(("PATH=" + bin_ + ":" + old_path_).c_str());
        // Temporary logs go to the installation's tmp folder: this test's own.
        const char *dp = getenv("BXR_DIR_PATH");
        old_dir_ = dp != nullptr ? dp : "";
        mkdir((dir_.path() + "/tmp").c_str(), 0755);
        kp_putenv2(("BXR_DIR_PATH=" + dir_.path()).c_str());
    }
    ~snapbin()
    {
        kp_putenv2(("PATH=" + old_path_).c_str());
        kp_putenv2(("BXR_DIR_PATH=" + old_dir_).c_str());
    }
    // Names of the files left in the tmp folder (temporary logs must not stay).
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> v;
        DIR *d = opendir((dir_.path() + "/tmp").c_str());
        for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') v.push_back(e->d_name);
        if (d != nullptr) closedir(d);
        return v;
    }

    // Installs program: its runs print out and end with status rc ("kill" ends it by signal 9).
    void program(const std::string &name, const std::string &out = "", const std::string &rc = "0")
    {
        write(name + ".out", out);
        write(name + ".rc", rc);
        std::string p = bin_ + "/" + name;
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "d='" << dir_.path() << "'\n"
          << "n=" << name << "\n"
          // Runs started together each claim their number: mkdir is atomic, a counter file is not.
          << "k=1; while ! mkdir \"$d/$n.run.$k\" 2>/dev/null; do k=$((k+1)); done\n"
          << ": > \"$d/$n.argv.$k\"\n"
          << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/$n.argv.$k\"; done\n"
          << "env > \"$d/$n.env.$k\"\n"
          << "cat \"$d/$n.out\"\n"
          << "rc=$(cat \"$d/$n.rc\")\n"
          << "if [ \"$rc\" = kill ]; then kill -9 $$; fi\n"
          << "exit $rc\n";
        f.close();
        chmod(p.c_str(), 0755);
    }
    // How many times program ran.
    int runs(const std::string &name) const
    {
        int k = 0;
        struct stat st;
        while (stat((dir_.path() + "/" + name + ".run." + std::to_string(k + 1)).c_str(), &st) == 0)
            k++;
        return k;
    }
    // The arguments (after the program name) of run k (1 first).
    std::vector<std::string> args(const std::string &name, int k = 1) const
    {
        std::vector<std::string> v;
        std::istringstream in(read(name + ".argv." + std::to_string(k)));
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    // The value of NAME in run k's environment; "<none>" when absent.
    std::string env(const std::string &name, const std::string &var, int k = 1) const
    {
        std::istringstream in(read(name + ".env." + std::to_string(k)));
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, var.size() + 1, var + "=") == 0) return l.substr(var.size() + 1);
        return "<none>";
    }
    // Everything every run of program recorded (for secret searches).
    std::string all(const std::string &name) const
    {
        std::string s;
        for (int k = 1; k <= runs(name); k++)
            s += read(name + ".argv." + std::to_string(k)) + read(name + ".env." + std::to_string(k));
        return s;
    }
    const std::string &path() const { return dir_.path(); }

  private:
    void write(const std::string &file, const std::string &text) const
    {
        std::ofstream(dir_.path() + "/" + file) << text;
    }
    std::string read(const std::string &file) const
    {
        std::ifstream f(dir_.path() + "/" + file);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    tempdir dir_;
    std::string bin_;
    std::string old_path_;
    std::string old_dir_;
};

} // namespace kptest
