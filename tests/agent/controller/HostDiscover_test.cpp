// Asset discovery on this host: a loop-mounted ext4 file system is found
// with the natural identifier, capacity and UUID the tools give for it, the
// request of another application system finds nothing, a Linux cluster of
// fake systemctl and cibadmin (first on PATH) gives its file systems with
// the passive ones flagged, and its resources stay out of the local list.
#include "agent/controller/ClusterInfo.h"
#include "agent/controller/Command.h"
#include "agent/controller/HostDiscoverCommand.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_mount.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/privatemounts.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

using kptest::command_output;

namespace
{

// Strips newlines and spaces from the end only; a leading blank stays. The empty test comes first
// because back() on an empty string is undefined.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// "R01" and the digest the shell's tools give of "FILE_SYSTEM" + identity.
std::string shellNaturalId(const std::string &identity)
{
    // The unnamed stream is closed at the end of this statement, so the text is on file before
    // openssl opens it. No newline is written, as one more byte would change the digest. The
    // process id keeps test processes running side by side out of each other's file.
    std::ofstream("/tmp/.kp_identity_" + std::to_string(getpid())) << "FILE_SYSTEM" << identity;
    std::string file = "/tmp/.kp_identity_" + std::to_string(getpid());
    // The raw digest is 32 bytes, which base64url turns into 44 characters with the closing "=",
    // so a whole identifier has 47 characters with "R01" in front.
    std::string digest =
        trimmed(command_output("openssl dgst -sha256 -binary '" + file + "' | basenc --base64url"));
    unlink(file.c_str());
    return "R01" + digest;
}

// The compact text of a value.
std::string dump(const json_t *v)
{
    char *text = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string out = text != nullptr ? text : "<none>";
    free(text);
    return out;
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be, so each byte goes through unsigned char.
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Call mountTestFileSystem first: it sets mnt and loop, and fakeCluster writes loop into the
// cluster's answers.
struct HostDiscover : ::testing::Test {
    kptest::tempdir dir;
    std::string mnt, image, loop, bin, answers, root, oldpath;

    // A private mount namespace with an ext4 file system of 8 MiB on a loop device at mnt.
    bool mountTestFileSystem()
    {
        // The new namespace alone is not enough: where "/" is shared, mounts made here would still
        // spread to the host until the whole tree is made private. The mounts go away with the
        // namespace when its last process ends, so TearDown unmounts nothing.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        // Discovery queries every mount: none of the other tests' may be among them.
        if (!kptest::detach_other_tests_mounts()) return false;
        // The resolver's start-up checks ::1, which this host's /etc/hosts may lack.
        kptest::name_v6_loopback();
        // blkid trusts its cache for a loop device probed in the last seconds, as
        // another test's image on the same device may have been: a cache of this
        // namespace's own, empty, so each probe here reads the device.
        mkdir("/run/blkid", 0755);
        if (mount("tmpfs", "/run/blkid", "tmpfs", 0, "size=1m") != 0) return false;
        // The space and the capital letter are deliberate test data: the mount table writes a
        // space as \040, and the natural identifier is built from the path in lower case.
        mnt = dir.path() + "/asset Mnt";
        image = dir.path() + "/fs.img";
        mkdir(mnt.c_str(), 0755);
        if (system(("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "' && mount -o loop '" +
                    image + "' '" + mnt + "'")
                       .c_str()) != 0)
            return false;
        donefstab();
        // "mount -o loop" picks a free device itself, so its name has to be asked for afterwards.
        // No name counts as a failed set-up.
        loop = trimmed(command_output("findmnt -n -o SOURCE --target '" + mnt + "'"));
        return !loop.empty();
    }
    void TearDown() override
    {
        // PATH belongs to the whole process, so the fake tools must not stay first on it after the
        // test. A filled oldpath shows that fakeCluster has changed it.
        if (!oldpath.empty()) setenv("PATH", oldpath.c_str(), 1);
        libappcommon::set_linux_cluster_root("");
    }
    // The cluster tools of a cluster "HA Test" with the nodes localhost and n2.
    void fakeCluster(const std::string &activeHere, const std::string &activeElsewhere)
    {
        root = dir.path() + "/root";
        bin = dir.path() + "/bin dir";
        answers = bin + "/answers";
        // Parents stand before their children in this list, because mkdir makes one level at a
        // time.
        for (const std::string &d : {root, root + "/etc", root + "/proc", root + "/proc/1", bin, answers})
            mkdir(d.c_str(), 0755);
        std::ofstream(root + "/etc/os-release") << "ID=\"rhel\"\n";
        std::ofstream(root + "/proc/1/comm") << "systemd\n";
        libappcommon::set_linux_cluster_root(root);
        oldpath = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // The old PATH stays behind the fake folder, since the fake scripts themselves need
        // dirname, head and tail.
        setenv("PATH", (bin + ":" + oldpath).c_str(), 1);
        script("systemctl", "echo active\n");
        // Each answer file holds a query on its first line and the reply below it. The script
        // compares its third argument with that first line and prints the rest, or exits with 6 if
        // no file matches. The comparison is of the exact text, so a query that differs by one
        // character gets no reply.
        script("cibadmin", "for f in \"$d\"/answers/*; do\n"
                           "  if [ \"$(head -n 1 \"$f\")\" = \"$3\" ]; then tail -n +2 \"$f\"; exit 0; fi\n"
                           "done\nexit 6\n");
        answer("name", "//configuration/crm_config/cluster_property_set/nvpair[@name='cluster-name']",
               "<nvpair id=\"n\" name=\"cluster-name\" value=\"HA Test\"/>");
        answer("uuid", "//configuration/crm_config/cluster_property_set/nvpair[@name='trellm-cluster-uuid']",
               "<nvpair name=\"trellm-cluster-uuid\" value=\"5d1b-Cafe\"/>");
        answer("nodes", "//configuration//nodes",
               "<nodes><node id=\"1\" uname=\"localhost\"/><node id=\"2\" uname=\"n2\"/></nodes>");
        // Node states are asked for by node name, so each node in the list above needs an answer
        // of its own here.
        answer("state0", "//status//node_state[@uname='localhost']",
               "<node_state id=\"1\" uname=\"localhost\" crmd=\"online\" join=\"member\"/>");
        answer("state1", "//status//node_state[@uname='n2']",
               "<node_state id=\"2\" uname=\"n2\" crmd=\"online\" join=\"member\"/>");
        answer("clone", "//configuration/resources/clone//primitive[@type='Filesystem']", "<xpath-query/>");
        // "here" is the loop device really mounted on this host; "there" names a device that
        // exists only in the cluster's configuration.
        answer("group", "//configuration/resources/group//primitive[@type='Filesystem']",
               "<xpath-query>" + primitive("here", loop, activeHere) +
                   primitive("there", "/dev/vg/there", activeElsewhere) + "</xpath-query>");
        // The operations put "here" on localhost and "there" on n2, which makes the second one
        // passive as seen from this host.
        answer("all", "//status/node_state",
               "<xpath-query>" + nodeState("1", "localhost", "here") + nodeState("2", "n2", "there") +
                   "</xpath-query>");
    }
    void script(const std::string &name, const std::string &body)
    {
        // The script finds its folder from $0, so the answers need no fixed path; the quotes are
        // needed because "bin dir" contains a space.
        std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nd=$(dirname \"$0\")\n" << body;
        chmod(path.c_str(), 0755);
    }
    void answer(const std::string &name, const std::string &xpath, const std::string &xml)
    {
        // The name only keeps the files apart; the query on the first line is what selects an
        // answer.
        std::ofstream(answers + "/" + name) << xpath << "\n" << xml << "\n";
    }
    static std::string primitive(const std::string &id, const std::string &device, const std::string &folder)
    {
        return "<primitive id=\"" + id +
               "\" class=\"ocf\" provider=\"heartbeat\" type=\"Filesystem\">"
               "<instance_attributes id=\"" +
               id + "-ia\"><nvpair id=\"a\" name=\"device\" value=\"" + device +
               "\"/><nvpair id=\"b\" name=\"directory\" value=\"" + folder +
               "\"/><nvpair id=\"c\" name=\"fstype\" value=\"ext4\"/></instance_attributes></primitive>";
    }
    static std::string nodeState(const std::string &id, const std::string &uname, const std::string &resource)
    {
        // Describes a resource whose last operation is a start that succeeded, with rc-code and
        // op-status both 0. For "here" the operation is "here_last_0" with the key "here_start_0".
        return "<node_state id=\"" + id + "\" uname=\"" + uname +
               "\" crmd=\"online\" join=\"member\"><lrm id=\"" + id +
               "\"><lrm_resources><lrm_resource id=\"" + resource +
               "\" type=\"Filesystem\"><lrm_rsc_op id=\"" + resource + "_last_0\" operation_key=\"" +
               resource +
               "_start_0\" operation=\"start\" rc-code=\"0\" "
               "op-status=\"0\"/></lrm_resource></lrm_resources></lrm>"
               "</node_state>";
    }
    static libcpp::JSONNode request(const std::string &type, const std::string &name, const std::string &id)
    {
        // json_pack copies the texts, so the c_str() pointers need to last only for this call. The
        // single id becomes a list of one.
        json_t *r = json_pack("{s:s,s:{s:s,s:{s:{s:s},s:s,s:[s]}}}", "command", "discovery", "arguments",
                              "discoveryType", "ASSETS", "applicationSystems", "applicationClusterDetail",
                              "type", type.c_str(), "name", name.c_str(), "naturalIds", id.c_str());
        return libcpp::JSONNode(r, true);
    }
    static json_t *run(const libcpp::JSONNode &req, libcpp::JSONNode &keep)
    {
        // The order is fixed: parse reads the request, execute does the discovery, result hands
        // over the answer. The command ends with this function, so the answer lives on in keep;
        // use the returned pointer only until keep is given another value.
        boost::shared_ptr<DiscoverCommand> c = createDiscoverCommand(req);
        c->parse();
        c->execute();
        keep = c->result();
        return keep.Value();
    }
    // The asset named mount in the answer, or null.
    static json_t *asset(json_t *answer, const std::string &mount)
    {
        // Jansson's getters accept null, and a null list has size 0, so an answer without
        // "response" or "ASSETS" gives null here instead of a crash. The item found still belongs
        // to the answer.
        json_t *list = json_object_get(json_object_get(answer, "response"), "ASSETS"), *item;
        size_t i;
        json_array_foreach(list, i,
                           item) if (mount == json_string_value(json_object_get(item, "name"))) return item;
        return nullptr;
    }
    static std::string text(json_t *o, const char *a, const char *b = nullptr)
    {
        // With two keys the value is looked up one level deeper. A missing value or a number gives
        // the marker text, so a comparison fails with a readable message rather than building a
        // string from null.
        json_t *v = json_object_get(o, a);
        if (b != nullptr) v = json_object_get(v, b);
        return json_is_string(v) ? json_string_value(v) : "<not a text>";
    }
};

TEST_F(HostDiscover, a_loop_mounted_file_system_is_listed_with_the_tools_values)
{
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    // unshare and the PATH change act on the whole process, so the body goes on only in a process
    // of its own.
    if (!kptest::in_fresh_process()) return;
    ASSERT_TRUE(mountTestFileSystem());
    std::list<std::string> ids;
    // The request must carry the identifier computed from the same name and cluster flag, or
    // discovery lists nothing, as the end of this test shows.
    DiscoverCommand::computeNaturalId(ids, "App One", false);
    libcpp::JSONNode keep;
    json_t *answer = run(request("STANDALONE", "App One", ids.front()), keep);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(answer, "errors")), 0u) << dump(answer);
    EXPECT_EQ(text(answer, "response", "APIVersion"), "2.3");
    json_t *a = asset(answer, mnt);
    ASSERT_NE(a, nullptr) << dump(answer);
    std::string uuid = trimmed(command_output("blkid -c /dev/null -o value -s UUID '" + loop + "'"));
    ASSERT_FALSE(uuid.empty());
    std::string host = bxr_getserverhost();
    // The host name counts only up to its first dot: "Web1.lan" gives "web1", then the UUID and
    // the mount folder, all in lower case. Without a dot, find gives npos and substr takes the
    // whole name.
    std::string identity = lower(host.substr(0, host.find('.')) + uuid + mnt);
    json_t *natural = json_object_get(a, "naturalIds");
    EXPECT_EQ(json_string_value(json_array_get(natural, 0)), shellNaturalId(identity));
    EXPECT_EQ(text(a, "type"), "FILE_SYSTEM");
    EXPECT_EQ(text(a, "subType"), "ext4");
    EXPECT_EQ(text(a, "categories"), "ASSET");
    EXPECT_EQ(text(a, "applicationExternalAttrs", "volumeGuid"), uuid);
    EXPECT_EQ(json_string_value(json_array_get(json_object_get(a, "applicationSystemIds"), 0)), ids.front());
    // df's 1-byte blocks: the size and the used bytes (size less free).
    std::string df = command_output("df -B1 --output=size,used,avail '" + mnt + "' | tail -n 1");
    unsigned long long size = 0, used = 0, avail = 0;
    ASSERT_EQ(sscanf(df.c_str(), "%llu %llu %llu", &size, &used, &avail), 3);
    EXPECT_EQ(text(a, "storageCapacity", "totalSize"), std::to_string(size));
    // Free blocks include those reserved for root, which df leaves out of "avail". With 1000
    // blocks, 400 free and 350 available, the used size is 600 and not 650.
    std::string free = trimmed(command_output("stat -f -c '%f %S' '" + mnt + "' | awk '{print $1*$2}'"));
    EXPECT_EQ(text(a, "storageCapacity", "usedSize"), std::to_string(size - std::stoull(free)));
    // On an active file system the key is absent altogether, not present as false.
    EXPECT_EQ(json_object_get(a, "fromPassiveNode"), nullptr);
    EXPECT_FALSE(json_is_true(json_object_get(a, "fromPassiveNode")));

    // The request of another application system (or another name) finds nothing.
    answer = run(request("STANDALONE", "Another", ids.front()), keep);
    EXPECT_EQ(dump(answer),
              std::string("{\"response\":{\"APIVersion\":\"2.3\",\"ASSETS\":[]},\"errors\":[]}"));
}

TEST_F(HostDiscover, cluster_file_systems_are_listed_with_the_passive_ones_and_kept_out_of_the_local_list)
{
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    if (!kptest::in_fresh_process()) return;
    ASSERT_TRUE(mountTestFileSystem());
    // The second folder is never mounted here, so discovery can know it only from the cluster.
    fakeCluster(mnt, "/srv/elsewhere");
    ASSERT_TRUE(libappcommon::is_linux_cluster_enabled());
    ClusterInfo info(true);
    EXPECT_EQ(info.clusterName, "HA Test");
    EXPECT_EQ(info.clusterAssetMountPoints, (std::list<std::string>{mnt, "/srv/elsewhere"}));
    ASSERT_EQ(info.nodeNames.size(), 2u);
    EXPECT_EQ(info.nodeNames.back(), "n2"); // does not resolve: kept as configured
    kp_fstab entry{};
    // mnt_dir is a plain pointer into the string, so slashed and mnt must outlive its use. Folders
    // are compared as written: one slash at the end is enough for no match.
    std::string slashed = mnt + "/";
    entry.ent.mnt_dir = &slashed[0];
    EXPECT_FALSE(info.isClusterAsset(&entry));
    entry.ent.mnt_dir = &mnt[0];
    EXPECT_TRUE(info.isClusterAsset(&entry));
    ClusterInfo without(false);
    EXPECT_TRUE(without.clusterAssetMountPoints.empty());

    std::list<std::string> ids;
    // The flag true goes with the GENERIC request below, as false goes with STANDALONE.
    DiscoverCommand::computeNaturalId(ids, "Cluster App", true);
    libcpp::JSONNode keep;
    json_t *answer = run(request("GENERIC", "Cluster App", ids.front()), keep);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(answer, "errors")), 0u) << dump(answer);
    json_t *here = asset(answer, mnt), *there = asset(answer, "/srv/elsewhere");
    ASSERT_NE(here, nullptr) << dump(answer);
    ASSERT_NE(there, nullptr) << dump(answer);
    std::string uuid = trimmed(command_output("blkid -c /dev/null -o value -s UUID '" + loop + "'"));
    // For a clustered file system the cluster name stands where the host name stood, so the
    // identity begins with "ha test" and does not depend on the node that answers.
    EXPECT_EQ(json_string_value(json_array_get(json_object_get(here, "naturalIds"), 0)),
              shellNaturalId(lower("HA Test" + uuid + mnt)));
    EXPECT_EQ(text(here, "applicationExternalAttrs", "volumeGuid"), uuid);
    EXPECT_NE(text(here, "storageCapacity", "totalSize"), "0");
    EXPECT_EQ(json_object_get(here, "fromPassiveNode"), nullptr);
    // With no device to read here, the UUID drops out of the identity, leaving "ha
    // test/srv/elsewhere". The sizes are then the text "0" and volumeGuid an empty text, not
    // missing keys.
    EXPECT_EQ(json_string_value(json_array_get(json_object_get(there, "naturalIds"), 0)),
              shellNaturalId(lower("HA Test/srv/elsewhere")));
    EXPECT_EQ(text(there, "storageCapacity", "totalSize"), "0");
    EXPECT_EQ(text(there, "storageCapacity", "usedSize"), "0");
    EXPECT_EQ(text(there, "applicationExternalAttrs", "volumeGuid"), "");
    EXPECT_TRUE(json_is_true(json_object_get(there, "fromPassiveNode")));

    // The host's own list leaves the clustered file system out.
    ids.clear();
    DiscoverCommand::computeNaturalId(ids, "Host App", false);
    // The fake cluster is still in place and the file system still mounted, so only its being a
    // cluster resource can keep it out. This run also replaces the answer that here and there
    // point into.
    answer = run(request("STANDALONE", "Host App", ids.front()), keep);
    EXPECT_EQ(asset(answer, mnt), nullptr) << dump(answer);
}

TEST(HostDiscoverParse, mandatory_values_are_refused_in_their_order)
{
    // The second case lacks both the name and the identifiers, and the error names naturalIds, so
    // that check comes before the one on name. The third case is complete: parse accepts it,
    // cluster type "S" included, and got stays empty.
    struct {
        const char *arguments, *error;
    } cases[] = {
        {"{\"discoveryType\":\"ASSETS\",\"applicationSystems\":{\"applicationClusterDetail\":{\"type\":\"\"},"
         "\"name\":\"a\",\"naturalIds\":[\"x\"]}}",
         "Cannot retrieve value for the mandatory parameter: type"},
        {"{\"discoveryType\":\"assets\",\"applicationSystems\":{\"applicationClusterDetail\":{\"type\":\"S\"}"
         ","
         "\"name\":\"\",\"naturalIds\":[]}}",
         "Cannot retrieve value for the mandatory parameter: naturalIds"},
        {"{\"discoveryType\":\"ASSETS\",\"applicationSystems\":{\"applicationClusterDetail\":{\"type\":\"S\"}"
         ","
         "\"name\":\"a\",\"naturalIds\":[\"x\"]}}",
         ""},
    };
    for (auto &c : cases) {
        // A new command for each case keeps parsed values from carrying over. It is made outside
        // the try block, so only what parse throws is compared.
        boost::shared_ptr<DiscoverCommand> d = createDiscoverCommand(
            libcpp::JSONNode(std::string("{\"command\":\"discovery\",\"arguments\":") + c.arguments + "}"));
        std::string got;
        try {
            d->parse();
        } catch (const std::exception &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.arguments;
    }
}

} // namespace
