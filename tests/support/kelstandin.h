// kelsave and kelrecover run as programs against the appliance stand-in:
// the install folders laid over /opt, ::1 named for the library's start-up
// check (through a hosts file of the test's own, bound over /etc/hosts in the
// test's mount namespace), and the appliance "zq1" with the storage unit
// "su1" and the user "backup" of password "right".
#pragma once

#include "tests/support/changetimes.h"
#include "tests/support/installroot.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <memory>
#include <regex>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace kptest
{

class kelstandin
{
  public:
    kelstandin()
    {
        if (!opt.ok()) {
            why_ = "no private /opt: " + opt.why();
            return;
        }
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings", "config"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        std::string lib = install + "/lib/libQuoralink.so";
        if (symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", lib.c_str()) != 0) {
            why_ = "cannot link the appliance library: " + std::string(strerror(errno));
            return;
        }
        std::string hosts = dir.file("hosts");
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost\n";
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            why_ = "cannot bind a hosts file: " + std::string(strerror(errno));
            return;
        }
        hostsbound = true;
        appliance = dir.file("appliance");
        add_appliance(appliance);
    }
    ~kelstandin()
    {
        if (hostsbound) umount2("/etc/hosts", MNT_DETACH);
    }
    kelstandin(const kelstandin &) = delete;
    kelstandin &operator=(const kelstandin &) = delete;

    // Empty when the programs can run here; else why not.
    const std::string &why() const { return why_; }

    // Makes root a further stand-in folder with the appliance "zq1", its unit and its user.
    void add_appliance(const std::string &root) const
    {
        command_output("mkdir -p '" + root + "/zq1/su1' '" + root + "/zq1/.zqpstub'");
        std::string hash = command_output("openssl passwd -6 -salt kpsalt12 right");
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        std::ofstream(root + "/zq1/.zqpstub/users") << "backup:" << hash << ":su1\n";
    }

    // kelsave of folder onto the stand-in folder root (the case's appliance
    // when empty), with extra arguments before the folder and extra NAME=VALUE
    // entries of the environment.
    ran kelsave(const std::string &folder, const std::vector<std::string> &extra = {},
                const std::vector<std::string> &env = {}, const std::string &root = "") const
    {
        std::vector<std::string> args = {"-a", "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=backup",
                                         "-a", "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(folder);
        std::vector<std::string> e = {"ZQPSTUB_ROOT=" + (root.empty() ? appliance : root),
                                      "ZQPSTUB_AUTOCREATE=1", "BXR_DIR_PATH=" + install,
                                      "DFA_SI_ZQ_PASSWORD=right"};
        e.insert(e.end(), env.begin(), env.end());
        std::string out = dir.file("kelsave.out");
        // The backup in seconds of its own (backups keep times to the second).
        std::unique_ptr<backupseconds> seconds;
        if (std::filesystem::is_directory(folder)) seconds.reset(new backupseconds(folder));
        return finish_program(start_program(KP_KELSAVE, args, cleared(), e, out), out);
    }

#ifdef KP_KELRECOVER
    // kelrecover with the data-target pairs and args, extra NAME=VALUE entries of the environment.
    ran kelrecover(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> all = {"-h", "DFA_SI_ZQ_HOST=zq1",    "-h", "DFA_SI_DEVICE_PATH=su1",
                                        "-h", "DFA_SI_ZQ_USER=backup", "-h", "DFA_SI_ZQ_PASSWORD=cmlnaHQ="};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> e = {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install, "BXR_MAST=1"};
        e.insert(e.end(), env.begin(), env.end());
        std::string out = dir.file("kelrecover.out");
        return finish_program(start_program(KP_KELRECOVER, all, cleared(), e, out), out);
    }
#endif

    // The save set id kelsave's summary names; empty when none.
    static std::string saveset_id(const ran &r)
    {
        std::smatch m;
        return std::regex_search(r.out, m, std::regex("save set ID: ([0-9]+)")) ? m[1].str() : "";
    }

    installroot opt;
    tempdir dir;
    std::string install, appliance;

  private:
    // Nothing the test process was started with reaches the programs unless a case gives it.
    static std::vector<std::string> cleared()
    {
        return {"BXR_MAST",
                "BXR_DIR_PATH",
                "DFA_SI_ZQ_PASSWORD",
                "DFA_SI_ZQ_PASSWORD_FD",
                "ZQPSTUB_FAULTS",
                "LC_ALL",
                "LANG",
                "LC_CTYPE"};
    }
    std::string why_;
    bool hostsbound = false;
};

} // namespace kptest
