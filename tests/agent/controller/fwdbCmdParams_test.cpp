// The child program's argument vector: pairs and flags in the order added,
// assets last (bare, or each after "-S" for a recovery), the prefix cut at
// every blank with empty pieces kept; and the one-line form, in which the
// appliance password and every other password, secret or credential pair is
// masked while the real vector keeps them.
#include "agent/controller/fwdbCmdParams.h"

#include <gtest/gtest.h>

namespace
{

std::string joined(const std::list<std::string> &l)
{
    std::string out;
    for (const auto &s : l)
        out += "[" + s + "]";
    return out;
}

} // namespace

TEST(ChildCommandLine, ArgumentsInOrderAssetsLast)
{
    fwdbCmdParams p("h1", "");
    EXPECT_EQ(p.GetAsset(), "");
    EXPECT_EQ(p.GetCmdLineAsStr(), "");
    p.AddAssets("/data");
    p.AddPrefixToCommand(" run  now");
    p.AddFlag("-s", "srv");
    p.AddFlag("-v", "");
    p.AddAFlag("EMPTY", "");
    p.AddAFlag("JOB_ID", "j1");
    p.AddAssets("/home");
    EXPECT_EQ(joined(p.GetCmdLine(false)), "[][run][][now][-s][srv][-v][-a][JOB_ID=j1][/data][/home]");
    EXPECT_EQ(joined(p.GetCmdLine(false, true)),
              "[][run][][now][-s][srv][-v][-a][JOB_ID=j1][-S][/data][-S][/home]");
    EXPECT_EQ(p.GetAsset(), "/data");
    EXPECT_EQ(p.GetLabel(), "Filesystem");
    EXPECT_EQ(fwdbCmdParams("h1", "Volume").GetLabel(), "Volume");

    fwdbCmdParams one("h1", "");
    one.AddFlag("-n", "");
    one.AddPrefixToCommand("");
    EXPECT_EQ(one.GetCmdLineAsStr(), "-n");
    one.AddAFlag("JOB_ID", "j2", "-h");
    EXPECT_EQ(one.GetCmdLineAsStr(true), "-n -h JOB_ID=j2");
}

TEST(ChildCommandLine, SecretsAreMaskedOnlyInTheLoggedForm)
{
    const struct {
        const char *key, *value, *shown;
    } cases[] = {
        {"BXR_DFA_SI_ZQ_PASSWORD", "s3cret", "DFA_SI_ZQ_PASSWORD=******"},
        {"DFA_SI_ZQ_PASSWORD", "s3cret", "DFA_SI_ZQ_PASSWORD=******"},
        {"DFA_SI_CLOUD_PROXYPASSWORD", "s3cret", "DFA_SI_CLOUD_PROXYPASSWORD=******"},
        {"BXR_CLOUD_SECRET_KEY", "s3cret", "BXR_CLOUD_SECRET_KEY=******"},
        {"cloud_credential", "s3cret", "cloud_credential=******"},
        {"DFA_SI_DEVICE_PATH", "/dev/s3cret", "DFA_SI_DEVICE_PATH=/dev/s3cret"},
    };
    for (const auto &c : cases) {
        fwdbCmdParams p("h1", "");
        p.AddAFlag(c.key, c.value);
        p.AddAssets("/DFA_SI_ZQ_PASSWORD=s3cret");
        std::string real = std::string(c.key) + "=" + c.value;
        EXPECT_EQ(joined(p.GetCmdLine(false)), "[-a][" + real + "][/DFA_SI_ZQ_PASSWORD=s3cret]");
        EXPECT_EQ(p.GetCmdLineAsStr(), std::string("-a ") + c.shown + " /DFA_SI_ZQ_PASSWORD=s3cret");
        EXPECT_EQ(p.GetCmdLineAsStr(true), std::string("-a ") + c.shown + " -S /DFA_SI_ZQ_PASSWORD=s3cret");
    }
}
