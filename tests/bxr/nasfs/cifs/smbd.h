// smbd on 127.0.0.1:445 for one test, with a configuration of its own: one
// share of a folder in the test's temporary folder, private, state, cache,
// lock and log folders there too, the system user "nobody" added with a
// password of the test. The test program runs in namespaces of its own, so
// port 445 is its alone; waiting is by polling the port a bounded number of times.
#pragma once

#include "tests/libbqnfs/ganesha.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace smbtest
{

const char USER[] = "nobody";
const char PASSWORD[] = "Pa55-word";

class server
{
  public:
    kptest::tempdir dir;
    std::string share; // the shared folder
    std::string conf;  // smb.conf of the test

    // maxProtocol: the server's highest protocol ("" for the default).
    explicit server(const std::string &maxProtocol = "")
    {
        share = dir.path() + "/share";
        conf = dir.path() + "/smb.conf";
        for (const char *d : {"/share", "/private", "/state", "/cache", "/lock", "/pid", "/ncalrpc", "/log"})
            mkdir((dir.path() + d).c_str(), 0755);
        chmod(share.c_str(), 0777);
        std::ofstream c(conf);
        c << "[global]\n"
          << "interfaces = 127.0.0.1\nbind interfaces only = yes\nsmb ports = 445\n"
          << "server role = standalone server\nmap to guest = never\n"
          << "private dir = " << dir.path() << "/private\n"
          << "state directory = " << dir.path() << "/state\n"
          << "cache directory = " << dir.path() << "/cache\n"
          << "lock directory = " << dir.path() << "/lock\n"
          << "pid directory = " << dir.path() << "/pid\n"
          << "ncalrpc dir = " << dir.path() << "/ncalrpc\n"
          << "log file = " << dir.path() << "/log/smbd.log\n"
          << "passdb backend = tdbsam:" << dir.path() << "/private/passdb.tdb\n"
          << "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
          << "store dos attributes = yes\n";
        if (!maxProtocol.empty())
            c << "server min protocol = " << maxProtocol << "\nserver max protocol = " << maxProtocol << "\n";
        c << "[share]\npath = " << share << "\nread only = no\nforce user = root\n";
        c.close();
        nfstest::run("printf '%s\\n%s\\n' '" + std::string(PASSWORD) + "' '" + PASSWORD +
                     "' | smbpasswd -c '" + conf + "' -a -s " + USER + " >/dev/null 2>&1");
        smbd = fork();
        if (smbd == 0) {
            // A group of its own, so that the server and the children it forks go together.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::string cf = "--configfile=" + conf;
            execlp("smbd", "smbd", "--foreground", "--no-process-group", cf.c_str(), (char *)nullptr);
            _exit(127);
        }
        setpgid(smbd, smbd);
        if (!listening()) {
            ADD_FAILURE() << "smbd did not listen:\n" << log();
        }
    }

    ~server()
    {
        if (smbd > 0) {
            kill(-smbd, SIGKILL);
            waitpid(smbd, nullptr, 0);
        }
    }

    std::string log() { return nfstest::run("cat '" + dir.path() + "/log/smbd.log' 2>&1"); }

    // smbclient on the share as the test's user, with commands.
    std::string client(const std::string &commands)
    {
        return nfstest::run("smbclient //127.0.0.1/share -s '" + conf + "' -U '" + USER + "%" + PASSWORD +
                            "' -c '" + commands + "' 2>&1");
    }

  private:
    pid_t smbd = -1;

    bool listening()
    {
        for (int i = 0; i < 600; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(445);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
            close(s);
            if (ok) return true;
            usleep(50000);
        }
        return false;
    }
};

} // namespace smbtest
