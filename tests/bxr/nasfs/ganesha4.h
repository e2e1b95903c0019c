// nfs-ganesha serving NFS version 4.0 only on the loopback address for one
// test: one export of a folder in the test's temporary folder under the
// pseudo path "/share4", owners sent as the server's defaults send them
// ("name@domain"; as digits only in the tests of that setting), the export's
// bare block (caches and root squashing on), state and log
// kept in the temporary folder. The test program runs in namespaces of its own, so port
// 2049 is its alone; waiting is by polling the port a bounded number of times.
#pragma once

#include "tests/libbqnfs/ganesha.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nfstest
{

class server4
{
  public:
    kptest::tempdir dir;
    std::string root; // the exported folder

    // numericOwners: the server's Only_Numeric_Owners setting, off by default;
    // settings: export settings of a test about them.
    explicit server4(bool numericOwners = false, const std::string &settings = "")
    {
        kptest::name_v6_loopback();
        root = dir.path() + "/exp";
        for (auto &d : {root, dir.path() + "/state"})
            mkdir(d.c_str(), 0755);
        std::ofstream c(dir.path() + "/ganesha.conf");
        c << "NFS_CORE_PARAM { Protocols = 4; NFS_Protocols = 4; Enable_NLM = false; Enable_RQUOTA = false; "
             "}\n"
          << "NFSV4 { Graceless = true; Minor_Versions = 0; "
          << (numericOwners ? "Only_Numeric_Owners = true; " : "")
          << "RecoveryBackend = fs; RecoveryRoot = " << dir.path() << "/state; }\n"
          << "NFS_KRB5 { Active_krb5 = false; }\n"
          << "EXPORT { Export_Id = 1; Path = " << root
          << "; Pseudo = /share4; Protocols = 4; Transports = TCP; Access_Type = RW; " << settings
          << " FSAL { Name = VFS; } }\n";
        c.close();
        rpcbind = spawn({"rpcbind", "-f", "-w"});
        start();
    }

    ~server4()
    {
        stop();
        if (rpcbind > 0) {
            kill(rpcbind, SIGTERM);
            waitpid(rpcbind, nullptr, 0);
        }
    }

    void start()
    {
        ganesha = spawn({"ganesha.nfsd", "-F", "-f", dir.path() + "/ganesha.conf", "-L",
                         dir.path() + "/ganesha.log", "-p", dir.path() + "/ganesha.pid"});
        if (!listening()) {
            ADD_FAILURE() << "the NFS server did not listen:\n" << log();
        }
    }

    void stop()
    {
        if (ganesha <= 0) return;
        kill(ganesha, SIGKILL);
        waitpid(ganesha, nullptr, 0);
        ganesha = -1;
    }

    std::string log() { return run("cat '" + dir.path() + "/ganesha.log'"); }

    // The server's process id (-1 while stopped), for tests that pause it.
    pid_t pid() const { return ganesha; }

  private:
    pid_t rpcbind = -1;
    pid_t ganesha = -1;

    // Polls for port 2049 accepting connections, a bounded number of times.
    bool listening()
    {
        for (int i = 0; i < 600; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(2049);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
            close(s);
            if (ok) return true;
            usleep(50000);
        }
        return false;
    }
};

} // namespace nfstest
