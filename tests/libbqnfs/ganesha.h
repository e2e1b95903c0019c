// rpcbind and an NFS server (nfs-ganesha with its VFS back end) on the
// loopback address for one test, with a configuration of the test's own:
// NFS version 3 and MOUNT version 3, three exports of folders in the test's
// temporary folder ("sys", "none" with AUTH_NONE only, "priv" for reserved
// ports only), state and log inside the temporary folder. The exports are the
// server's bare blocks (its caches and root squashing on); a test that needs
// another export setting names it, with why, as the server's argument.
// The test runs in namespaces of its own (tests/support/netns-run), so the
// well-known ports are its alone. Waiting is by polling the port mapper's
// registrations a bounded number of times.
#pragma once

#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nfstest
{

inline pid_t spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A test that dies takes its servers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back((char *)a.c_str());
        v.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(v[0], v.data());
        _exit(127);
    }
    return pid;
}

inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class server
{
  public:
    kptest::tempdir dir;
    std::string sys, none, priv; // the exported folders

    // settings: export settings of a test about them, added to each export.
    explicit server(const std::string &settings = "")
    {
        kptest::name_v6_loopback();
        sys = dir.path() + "/sys";
        none = dir.path() + "/none";
        priv = dir.path() + "/priv";
        for (auto &d : {sys, none, priv, dir.path() + "/state"})
            mkdir(d.c_str(), 0755);
        std::ofstream c(dir.path() + "/ganesha.conf");
        c << "NFS_CORE_PARAM { Protocols = 3; NFS_Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; "
             "}\n"
          << "NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = " << dir.path() << "/state; }\n"
          << "NFS_KRB5 { Active_krb5 = false; }\n";
        int id = 1;
        for (auto &e : {std::make_pair(sys, "SecType = sys;"), std::make_pair(none, "SecType = none;"),
                        std::make_pair(priv, "SecType = sys; PrivilegedPort = true;")})
            c << "EXPORT { Export_Id = " << id++ << "; Path = " << e.first << "; Pseudo = " << e.first
              << "; Protocols = 3; Transports = TCP, UDP; Access_Type = RW; " << settings << " " << e.second
              << " FSAL { Name = VFS; } }\n";
        c.close();
        rpcbind = spawn({"rpcbind", "-f", "-w"});
        if (!wait_for("portmapper")) {
            ADD_FAILURE() << "rpcbind did not come up";
        }
        start();
    }

    ~server()
    {
        stop();
        if (rpcbind > 0) {
            kill(rpcbind, SIGTERM);
            waitpid(rpcbind, nullptr, 0);
        }
    }

    // Starts the NFS server and waits for MOUNT version 3 over TCP.
    void start()
    {
        ganesha = spawn({"ganesha.nfsd", "-F", "-f", dir.path() + "/ganesha.conf", "-L",
                         dir.path() + "/ganesha.log", "-p", dir.path() + "/ganesha.pid"});
        if (!wait_for("100005    3   tcp")) {
            ADD_FAILURE() << "the NFS server did not register:\n" << log();
        }
        if (!wait_for("100003    3   tcp")) {
            ADD_FAILURE() << "the NFS server did not register NFS";
        }
    }

    // Stops it at once and forgets its registrations.
    void stop()
    {
        if (ganesha <= 0) return;
        kill(ganesha, SIGKILL);
        waitpid(ganesha, nullptr, 0);
        ganesha = -1;
        run("rpcinfo -d 100005 1 2>/dev/null; rpcinfo -d 100005 3 2>/dev/null; rpcinfo -d 100003 3 "
            "2>/dev/null");
    }

    std::string log() { return run("cat '" + dir.path() + "/ganesha.log'"); }

    // The NFS server's process id (-1 while stopped), for tests that pause it.
    pid_t pid() const { return ganesha; }

  private:
    pid_t rpcbind = -1;
    pid_t ganesha = -1;

    bool wait_for(const std::string &what)
    {
        for (int i = 0; i < 600; i++) {
            if (run("rpcinfo -p 127.0.0.1 2>/dev/null").find(what) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
};

} // namespace nfstest
