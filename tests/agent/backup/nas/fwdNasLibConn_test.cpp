// The NAS parameters of a work order: which texts enable the NAS road and
// which protocol they choose, the base that gives no connection, and the
// CIFS password that reaches the manager's arguments decoded. None of these
// cases touches a server (a connection source without a protocol never asks
// the manager for one).
#include "agent/backup/nas/fwdNasLibConn.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/kp_msgprint.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Hands back a new reference that the caller releases with json_decref. Malformed text only
// records a failure here and yields null, so the test goes on with a null tree.
json_t *parse(const std::string &text)
{
    json_error_t err;
    json_t *j = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(j, nullptr) << err.text << ": " << text;
    return j;
}

// The message callback in ParameterTable is a lambda without captures, so the texts it receives
// need a place that outlives any one call.
std::vector<std::string> printed;

TEST(FwdNasLibConn, ParameterTable)
{
    struct {
        const char *json;
        bool enabled;
        nasfslib::nasfsProtocol protocol;
    } cases[] = {
        {R"({"UseNasfsApi":"true","naslibProto":"nasfs_nfsv3"})", true, nasfslib::NFSV3},
        {R"({"UseNasfsApi":"TRUE","naslibProto":"nasfs_nfsv3"})", true, nasfslib::NFSV3},
        {R"({"UseNasfsApi":"True","naslibProto":"nasfs_nfsv4"})", true, nasfslib::NFSV4},
        {R"({"UseNasfsApi":"true","naslibProto":"nasfs_cifs"})", true, nasfslib::CIFS},
        {R"({"UseNasfsApi":"yes","naslibProto":"nasfs_nfsv3"})", false, nasfslib::UNKNOWN},
        {R"({"naslibProto":"nasfs_nfsv3"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"","naslibProto":"nasfs_nfsv3"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"true ","naslibProto":"nasfs_nfsv3"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"true","naslibProto":"nasfs_systemmount"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"true","naslibProto":"nfs"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"true","naslibProto":"NASFS_NFSV3"})", false, nasfslib::UNKNOWN},
        {R"({"UseNasfsApi":"true"})", false, nasfslib::UNKNOWN},
        // Empty server, export and mount point are the manager's to refuse; the protocol is still chosen.
        {R"({"UseNasfsApi":"true","naslibProto":"nasfs_nfsv3","naslibServer":"","naslibExppath":"",
             "naslibMntpath":""})",
         true, nasfslib::NFSV3},
    };
    // The callback stays in place for the whole table, and each row that needs silence clears the
    // list itself. Returning 0 and keeping a copy of the text is all it does.
    msg_callback_set(
        [](const char *t, long, long, long, long, long) {
            printed.push_back(t);
            return 0;
        },
        nullptr);
    for (auto &c : cases) {
        json_t *j = parse(c.json);
        {
            // The inner block ends conn before the reference to j is given up.
            fwdNasLibConn conn(j);
            EXPECT_EQ(conn.isNasLibEnabled(), c.enabled) << c.json;
            EXPECT_EQ(conn.getProtocol(), c.protocol) << c.json;
            if (c.protocol == nasfslib::UNKNOWN) {
                // Dropping what the constructor may have printed leaves only the messages of the
                // two getConnection calls to be judged. Both must fail without a word, for handle
                // number 0 and for another one.
                printed.clear();
                EXPECT_FALSE(conn.getConnection(0));
                EXPECT_FALSE(conn.getConnection(77));
                // The streamed part is evaluated only when the expectation fails, which means the
                // list has an entry and front() is valid.
                EXPECT_TRUE(printed.empty()) << c.json << ": " << printed.front();
            }
        }
        json_decref(j);
    }
    // Later tests must not go on filling the list, so the callback is taken off again.
    msg_callback_set(nullptr, nullptr);
}

TEST(FwdNasLibConn, TextsAreReadByTheirKeys)
{
    json_t *j = parse(R"({"UseNasfsApi":"true","naslibServer":"filer1","naslibProto":"nasfs_nfsv3",
        "naslibUserName":"backup","naslibPasswd":"c2VjcmV0","naslibExppath":"/vol/a","naslibMntpath":"/mnt/share",
        "other":"ignored"})");
    fwdNasLibConn conn(j);
    // The reference is given up before any text is looked at, so every check below also shows that
    // conn does not depend on the caller keeping the tree.
    json_decref(j);
    NasLibParams p = conn.getArgs();
    EXPECT_EQ(p.useNasfsApi, "true");
    EXPECT_EQ(p.server, "filer1");
    EXPECT_EQ(p.protocol, "nasfs_nfsv3");
    EXPECT_EQ(p.userName, "backup");
    EXPECT_EQ(p.password, "c2VjcmV0");
    EXPECT_EQ(p.exportPath, "/vol/a");
    EXPECT_EQ(p.mountPoint, "/mnt/share");
    // getArgs gives the work order's texts, connArgs the set meant for the manager. No key of the
    // order feeds spare, so it stays empty.
    const nasfslib::NasfsConnArgs &a = conn.connArgs();
    EXPECT_EQ(a.user, "backup");
    EXPECT_EQ(a.protocol, "nasfs_nfsv3");
    EXPECT_EQ(a.server, "filer1");
    EXPECT_EQ(a.mountpoint, "/mnt/share");
    EXPECT_EQ(a.spare, "");
    EXPECT_EQ(a.exportpath, "/vol/a");
    // Only CIFS decodes the password.
    EXPECT_EQ(a.password, "c2VjcmV0");
}

TEST(FwdNasLibConn, CifsPasswordReachesTheArgumentsDecoded)
{
    struct {
        const char *base64;
        // A std::string with an explicit length is needed for the last row: AP8A decodes to the
        // three bytes 00 ff 00, and a plain C string would end at the first of them.
        std::string plain;
    } cases[] = {
        {"c2VjcmV0", "secret"}, // eight characters become six bytes
        {"cGFzcw==", "pass"},
        {"", ""},
        {"AP8A", std::string("\0\xff\0", 3)},
    };
    for (auto &c : cases) {
        json_t *j = json_pack("{s:s,s:s,s:s}", "UseNasfsApi", "true", "naslibProto", "nasfs_cifs",
                              "naslibPasswd", c.base64);
        fwdNasLibConn conn(j);
        json_decref(j);
        EXPECT_EQ(conn.connArgs().password, c.plain) << c.base64;
        // Decoding must change only the manager's copy; the order's own text is still the encoded
        // one afterwards.
        EXPECT_EQ(conn.getArgs().password, c.base64) << "the base keeps the Base64 form";
    }
}

TEST(FwdNasLibConn, BaseGivesNoConnection)
{
    json_t *j = parse(R"({"UseNasfsApi":"true","naslibProto":"nasfs_nfsv3"})");
    // ParameterTable shows the same two texts enabling the road in the derived class. Here they
    // are read as well, as the last check shows, yet the base neither enables anything nor
    // connects.
    fwdDataConnection base(j);
    json_decref(j);
    EXPECT_FALSE(base.isNasLibEnabled());
    EXPECT_FALSE(base.getConnection(0));
    EXPECT_FALSE(base.reconnect(0));
    EXPECT_EQ(base.getArgs().protocol, "nasfs_nfsv3");
}

TEST(FwdNasLibConn, ValueThatIsNotAStringIsRefused)
{
    // The value is the JSON boolean true, not the text "true". It is not converted: the
    // constructor throws.
    json_t *j = parse(R"({"UseNasfsApi":true,"naslibProto":"nasfs_nfsv3"})");
    EXPECT_THROW(fwdNasLibConn conn(j), libcpp::JSONExtract::InvalidNodeTypeException);
    // The throwing constructor leaves the caller's reference alone, and EXPECT_THROW catches the
    // exception, so this release is reached.
    json_decref(j);
}

} // namespace
