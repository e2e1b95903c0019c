// The client description: a table of system descriptions and the
// attributes they give or leave out, a cluster node (a fake cluster-map
// command under a root prefix) that hides its processors and names its
// physical host, and the address list without loopback addresses (in a
// network namespace that has only the loopback interface, none).
#include "agentbase/cluster/clu.h"
#include "bxr/lib/media/clientattrs.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

kp_sysdesc Desc;
int Desc_rc;

int fake_sysdesc(kp_sysdesc *out)
{
    *out = Desc;
    return Desc_rc;
}

std::string names(attrlist l)
{
    std::string s;
    for (attr *a = l; a != nullptr; a = a->next)
        s += std::string(a->name) + (a->next != nullptr ? "," : "");
    return s;
}

struct ClientAttrs : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        setenv("NO_CLU_QUERY", "TRUE", 1);
        client_attrs_set_sysdesc(fake_sysdesc);
    }
    void TearDown() override
    {
        client_attrs_set_sysdesc(nullptr);
        kp_resolver_config(nullptr);
    }
};

TEST_F(ClientAttrs, AttributesFollowTheSystemDescription)
{
    kp_sysdesc full = {};
    strcpy(full.arch, "x86_64");
    strcpy(full.kernel_arch, "x86_64");
    strcpy(full.cpu_type, "x86_64");
    strcpy(full.machine_type, "server");
    strcpy(full.os, "Debian GNU/Linux 12");
    strcpy(full.client_os_type, "Linux");
    full.ncpus = 8;
    full.ndisks = -1;
    full.space_used = 12345678901ull;
    const std::string all =
        "arch,Brellix version,client OS type,CPU type,CPUs,kernel arch,machine type,MB used,OS,"
        "system time,version";
    struct {
        const char *what;
        void (*change)(kp_sysdesc *);
        int rc;
        std::string names;
    } rows[] = {
        {"full", [](kp_sysdesc *) {}, 0, all},
        {"OS begins with a blank", [](kp_sysdesc *d) { strcpy(d->os, " Debian"); }, 0,
         "arch,Brellix version,client OS type,CPU type,CPUs,kernel arch,machine type,MB used,system "
         "time,version"},
        {"empty architecture", [](kp_sysdesc *d) { d->arch[0] = '\0'; }, 0,
         "Brellix version,client OS type,CPU type,CPUs,kernel arch,machine type,MB used,OS,system "
         "time,version"},
        {"no processor count, disks counted, nothing used",
         [](kp_sysdesc *d) {
             d->ncpus = -1;
             d->ndisks = 0;
             d->space_used = 0;
         },
         0,
         "arch,Brellix version,client OS type,CPU type,disks,kernel arch,machine type,OS,system "
         "time,version"},
        {"no description", [](kp_sysdesc *) {}, -1, "Brellix version,system time,version"},
    };
    for (const auto &r : rows) {
        Desc = full;
        r.change(&Desc);
        Desc_rc = r.rc;
        attrlist l = get_client_attrs();
        EXPECT_EQ(names(l), r.names) << r.what;
        EXPECT_STREQ(attrlist_getvalue(l, "version"), "20.2.0.0-54");
        EXPECT_STREQ(attrlist_getvalue(l, "Brellix version"), "20.2.0.0-54");
        EXPECT_NE(atoll(attrlist_getvalue(l, "system time")), 0);
        if (r.names == all) {
            EXPECT_STREQ(attrlist_getvalue(l, "CPUs"), "8");
            EXPECT_STREQ(attrlist_getvalue(l, "MB used"), "12345678901");
            EXPECT_STREQ(attrlist_getvalue(l, "OS"), "Debian GNU/Linux 12");
        }
        attrlist_free(l);
    }
}

TEST_F(ClientAttrs, ClusterNodeHidesItsProcessorsAndNamesItsHost)
{
    // The cluster type is decided once per process.
    if (!kptest::in_fresh_process()) return;
    unsetenv("NO_CLU_QUERY");
    kptest::tempdir dir;
    std::string root = dir.path();
    for (const char *d : {"/usr", "/usr/sbin", "/cache"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    std::string script = root + "/usr/sbin/lcmap";
    std::ofstream(script) << "#!/bin/sh\necho 'clu_type: BXR_LC_TYPE;'\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    clu_set_root(root.c_str());
    clu_set_lc_cache_dir((root + "/cache/").c_str());
    Desc = kp_sysdesc();
    Desc.ncpus = 16;
    Desc_rc = 0;
    attrlist l = get_client_attrs();
    EXPECT_STREQ(attrlist_getvalue(l, "CPUs"), "0");
    char host[64];
    kp_getlocalhost(host, sizeof host);
    EXPECT_STREQ(attrlist_getvalue(l, "physical hostname"), host);
    attrlist_free(l);
}

TEST(ClientAddresses, LoopbackAddressesAreLeftOut)
{
    kp_ifaddress *ifs = nullptr;
    ASSERT_EQ(kp_get_ifaddresses(&ifs), 0);
    int others = 0;
    for (kp_ifaddress *i = ifs; i != nullptr; i = i->next)
        others += !kp_inet_isloopback(&i->addr);
    kp_free_ifaddresses(ifs);
    vallist l = get_network_vallist();
    EXPECT_EQ((int)vallist_count(l), others);
    for (vallist v = l; v != nullptr; v = v->next)
        EXPECT_TRUE(strncmp(v->text, "127.", 4) != 0 && strcmp(v->text, "::1") != 0) << v->text;
    vallist_free(l);
}

// Runs under tests/support/netns-run, where only the loopback interface is up.
TEST(ClientAddressesNetns, LoopbackOnlyHostHasNone)
{
    if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
    EXPECT_EQ(get_network_vallist(), nullptr);
}

} // namespace
