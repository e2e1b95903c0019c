// A host of the test's own for the controller's application-system and
// preferred-node commands, in a mount and host-name namespace of the test
// process (root only; every kelcon the test starts inherits it): a host
// name, a hosts file laid over /etc/hosts, the operating-system description
// lsb_release gives (a script laid over /usr/bin/lsb_release, which the
// system runs by its full path), names looked up in that file alone (no
// name server is asked), an /etc/os-release of a system without cluster
// support, and on demand a Pacemaker cluster of fake systemctl and cibadmin
// first on PATH, with the os-release and /proc/1/comm of a supported system.
#pragma once

#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <errno.h>
#include <fstream>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace apptest
{

// One clustered file system: its resource, device and folder, and the nodes it is active on.
struct clusterfs {
    std::string id, device, directory;
    bool clone;                        // a clone runs on several nodes, a group on one
    std::vector<std::string> activeOn; // in the order the status lists the nodes
};

class host
{
  public:
    // name becomes the host name; lines are added to a hosts file that
    // already names localhost on 127.0.0.1 and ::1.
    host(const std::string &name, const std::string &lines)
    {
        hosts_ = dir.file("hosts");
        description_ = dir.file("description");
        osRelease_ = dir.file("os-release");
        // A system the cluster support does not take, whatever this machine is, until cluster().
        std::ofstream(osRelease_) << "NAME=\"Debian GNU/Linux\"\nID=debian\n";
        std::string lsb = dir.file("lsb_release"), nsswitch = dir.file("nsswitch.conf");
        std::ofstream(nsswitch) << kptest::command_output("grep -v '^hosts:' /etc/nsswitch.conf")
                                << "hosts: files\n";
        setHosts(lines);
        setDescription("Debian GNU/Linux 12 (bookworm)");
        std::ofstream(lsb) << "#!/bin/sh\n[ \"$1\" = -ds ] && exec cat '" << description_ << "'\nexit 1\n";
        chmod(lsb.c_str(), 0755);
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            sethostname(name.c_str(), name.size()) != 0 || !bind(hosts_, "/etc/hosts") ||
            !bind(nsswitch, "/etc/nsswitch.conf") || !bind(osRelease_, "/etc/os-release") ||
            !bind(lsb, "/usr/bin/lsb_release"))
            why_ = "cannot lay the test's host: " + kptest::private_mounts_why(errno);
    }

    // Empty when the host is in place, else why not.
    const std::string &why() const { return why_; }
    // The hosts file's own lines (the localhost lines stay).
    void setHosts(const std::string &lines)
    {
        std::ofstream(hosts_) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" << lines;
    }
    // What lsb_release -ds prints next.
    void setDescription(const std::string &text) { std::ofstream(description_) << text << "\n"; }

    // A cluster of name with the configured nodes (ids 1, 2, ... in order),
    // all online members, and the file systems; uuid is its stored identifier.
    bool cluster(const std::string &name, const std::string &uuid, const std::vector<std::string> &nodes,
                 const std::vector<clusterfs> &filesystems)
    {
        bin_ = dir.file("bin"), answers_ = bin_ + "/answers";
        std::string comm = dir.file("comm");
        mkdir(bin_.c_str(), 0755);
        mkdir(answers_.c_str(), 0755);
        std::ofstream(osRelease_) << "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\n";
        std::ofstream(comm) << "systemd\n";
        if (!bind(comm, "/proc/1/comm")) return false;
        const char *path = getenv("PATH");
        setenv("PATH", (bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        script("systemctl", "echo active\n");
        script("cibadmin", "for f in \"$d\"/answers/*; do\n"
                           "  if [ \"$(head -n 1 \"$f\")\" = \"$3\" ]; then tail -n +2 \"$f\"; exit 0; fi\n"
                           "done\nexit 6\n");
        answer("name", "//configuration/crm_config/cluster_property_set/nvpair[@name='cluster-name']",
               "<nvpair id=\"n\" name=\"cluster-name\" value=\"" + name + "\"/>");
        answer("uuid", "//configuration/crm_config/cluster_property_set/nvpair[@name='trellm-cluster-uuid']",
               "<nvpair name=\"trellm-cluster-uuid\" value=\"" + uuid + "\"/>");
        std::string configured = "<nodes>", states = "<xpath-query>";
        for (size_t i = 0; i < nodes.size(); i++) {
            std::string id = std::to_string(i + 1);
            configured += "<node id=\"" + id + "\" uname=\"" + nodes[i] + "\"/>";
            answer("state" + id, "//status//node_state[@uname='" + nodes[i] + "']",
                   "<node_state id=\"" + id + "\" uname=\"" + nodes[i] +
                       "\" crmd=\"online\" join=\"member\"/>");
            states += "<node_state id=\"" + id + "\" uname=\"" + nodes[i] +
                      "\" crmd=\"online\" join=\"member\"><lrm id=\"" + id + "\"><lrm_resources>";
            for (const auto &fs : filesystems)
                for (const auto &on : fs.activeOn)
                    if (on == nodes[i])
                        states +=
                            "<lrm_resource id=\"" + fs.id + "\" type=\"Filesystem\"><lrm_rsc_op id=\"" +
                            fs.id + "_last_0\" operation_key=\"" + fs.id +
                            "_start_0\" operation=\"start\" rc-code=\"0\" op-status=\"0\"/></lrm_resource>";
            states += "</lrm_resources></lrm></node_state>";
        }
        answer("nodes", "//configuration//nodes", configured + "</nodes>");
        answer("all", "//status/node_state", states + "</xpath-query>");
        std::string clones = "<xpath-query>", groups = "<xpath-query>";
        for (const auto &fs : filesystems)
            (fs.clone ? clones : groups) += primitive(fs);
        answer("clone", "//configuration/resources/clone//primitive[@type='Filesystem']",
               clones + "</xpath-query>");
        answer("group", "//configuration/resources/group//primitive[@type='Filesystem']",
               groups + "</xpath-query>");
        return true;
    }
    // Garbles the cluster's node list, so that the nodes cannot be read.
    void garbleNodes() { answer("nodes", "//configuration//nodes", "<nodes><node id="); }

    kptest::tempdir dir;

  private:
    static bool bind(const std::string &from, const char *to)
    {
        return mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nd=$(dirname \"$0\")\n" << body;
        chmod(path.c_str(), 0755);
    }
    void answer(const std::string &name, const std::string &xpath, const std::string &xml)
    {
        std::ofstream(answers_ + "/" + name) << xpath << "\n" << xml << "\n";
    }
    static std::string primitive(const clusterfs &fs)
    {
        return "<primitive id=\"" + fs.id +
               "\" class=\"ocf\" provider=\"heartbeat\" type=\"Filesystem\">"
               "<instance_attributes id=\"" +
               fs.id + "-ia\"><nvpair id=\"a\" name=\"device\" value=\"" + fs.device +
               "\"/><nvpair id=\"b\" name=\"directory\" value=\"" + fs.directory +
               "\"/><nvpair id=\"c\" name=\"fstype\" value=\"xfs\"/></instance_attributes></primitive>";
    }

    std::string why_, hosts_, description_, osRelease_, bin_, answers_;
};

// "R01" and the digest the shell's tools give of "FILE_SYSTEM" + identity, lower-cased.
inline std::string naturalId(const kptest::tempdir &dir, std::string identity)
{
    for (char &c : identity)
        c = (char)tolower((unsigned char)c);
    std::string file = dir.file("identity");
    std::ofstream(file) << "FILE_SYSTEM" << identity;
    std::string digest =
        kptest::command_output("openssl dgst -sha256 -binary '" + file + "' | basenc --base64url");
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' '))
        digest.pop_back();
    return "R01" + digest;
}

// The host's machine identity as the shell reads it.
inline std::string machineId()
{
    std::string id = kptest::command_output("head -n 1 /etc/machine-id");
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

} // namespace apptest
