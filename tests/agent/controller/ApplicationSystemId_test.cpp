// The application system's natural identifier: the prefix and the host's
// machine identity (or the cluster's UUID, stored once by the first call and
// read back by every later one) lower-cased; and no identifier when the
// cluster has no UUID and none can be stored.
#include "agent/controller/Command.h"
#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/Identifiers.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

} // namespace

TEST(ApplicationSystemId, HostIdentityIsThePrefixAndTheMachineIdLowerCased)
{
    std::string machine = kptest::slurp("/etc/machine-id");
    if (machine.empty()) GTEST_SKIP() << "this host has no /etc/machine-id";
    machine = machine.substr(0, machine.find('\n'));
    std::list<std::string> ids = {"first"};
    EXPECT_TRUE(DiscoverCommand::addApplicationSystemId(ids, "HostA", false));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.back(), libappcommon::makeNaturalId("FILE_SYSTEM", 1, "hosta" + lower(machine)));
    EXPECT_EQ(ids.back().compare(0, 3, "R01"), 0);
    // A "cat" on the search path does not make the identity.
    kptest::tempdir bin;
    std::ofstream(bin.file("cat")) << "#!/bin/sh\necho FAKE\n";
    chmod(bin.file("cat").c_str(), 0755);
    kptest::envscope keep("PATH");
    setenv("PATH", bin.path().c_str(), 1);
    std::list<std::string> again;
    DiscoverCommand::computeNaturalId(again, "hosta", false);
    EXPECT_EQ(again.back(), ids.back());
}

TEST(ApplicationSystemId, ClusterIdentityIsStoredOnceAndReadBack)
{
    kptest::tempdir bin;
    // A cluster configuration tool that keeps the one property it is given.
    std::ofstream(bin.file("cibadmin"))
        << "#!/bin/sh\nd=$(dirname \"$0\")\n"
           "if [ \"$1\" = --modify ]; then printf '%s' \"$3\" | sed -n 's/.*value=\"\\([^\"]*\\)\".*/\\1/p' "
           "> "
           "\"$d/uuid\"; exit 0; fi\n"
           "[ -s \"$d/uuid\" ] || exit 6\n"
           "echo \"<nvpair name=\\\"trellm-cluster-uuid\\\" value=\\\"$(cat \"$d/uuid\")\\\"/>\"\n";
    chmod(bin.file("cibadmin").c_str(), 0755);
    kptest::envscope keep("PATH");
    setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);

    std::list<std::string> first, second;
    EXPECT_TRUE(DiscoverCommand::addApplicationSystemId(first, "NodeA", true));
    std::string uuid = kptest::slurp(bin.file("uuid"));
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.back(), libappcommon::makeNaturalId("FILE_SYSTEM", 1, "nodea" + uuid));
    EXPECT_TRUE(DiscoverCommand::addApplicationSystemId(second, "NODEA", true));
    EXPECT_EQ(second, first);
    EXPECT_EQ(kptest::slurp(bin.file("uuid")), uuid);

    // A cluster whose configuration cannot be read or changed.
    unlink(bin.file("cibadmin").c_str());
    std::list<std::string> none = {"kept"};
    try {
        DiscoverCommand::addApplicationSystemId(none, "NodeA", true);
        ADD_FAILURE() << "no exception";
    } catch (const discoverException &e) {
        EXPECT_STREQ(e.what(), "Unable to get cluster guid of application system");
        EXPECT_EQ(e.getErrorType(), 11);
    }
    EXPECT_EQ(none, std::list<std::string>{"kept"});
}
