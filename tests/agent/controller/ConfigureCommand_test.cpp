// The configure command against the appliance stand-in in a private
// installation: a target configured with a plain or an AES-encrypted
// password is stored in the credential store (the password) and in
// ".app.settings" (the registration, no password); the CA file is written
// beside no planted link; each refusal carries its code and changes nothing.
#include "agent/controller/ConfigureCommand.h"
#include "agent/controller/RegistrationParms.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/privatens.h"
#include "tests/support/textfiles.h"

#include <sched.h>
#include <sys/mount.h>

// The declaration is repeated by hand and matched by name only, so it must follow any change of
// the function's parameter.
extern "C" void bxr_backup_server_type_set(int kind);

namespace
{

const char ROOT[] = "/opt/quenapps/fileward";
const char PASSWORD[] = "Cfg-Pa55-9913";

// Does not escape single quotes, so passwords, paths and filters passed through it must hold none.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

struct Configure : kptest::sistandin {
    bool installed = false;
    void SetUp() override
    {
        // A failed ASSERT in the base SetUp would only return from there; the wrapper stops this
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", PASSWORD));
        KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
        // Making the mounts private before mounting over /opt keeps the tmpfs out of the host's
        // view. The new tmpfs also gives each test an empty credential store and no settings file.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            GTEST_SKIP() << "needs root for a private /opt";
        for (const char *d :
             {"/opt/quenapps", ROOT, "/opt/quenapps/fileward/settings", "/opt/quenapps/fileward/keycoffer",
              "/opt/quenapps/fileward/tmp", "/opt/quenapps/fileward/logs"})
            mkdir(d, 0700);
        setenv("BXR_DIR_PATH", ROOT, 1);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        installed = true;
    }
    // The legacy form the agent service sends: Base64 of the obfuscated text.
    static std::string legacy(const std::string &clear)
    {
        // Encoded without line wrapping, because the text goes into a JSON string, which may not
        // hold a raw newline.
        return kptest::command_output("printf %s " + q(kptest::obscured(clear)) + " | base64 -w0");
    }
    // AES-256-CBC under the trace context's key, the IV first, in Base64.
    std::string aes(const std::string &clear, const std::string &context)
    {
        // The key is the SHA-256 of the context written twice in a row, taken as 64 hexadecimal
        // digits. cut removes the file name column of sha256sum.
        std::string key =
            kptest::command_output("printf %s " + q(context + context) + " | sha256sum | cut -c1-64");
        // Removes the newline that cut leaves; inside the command line built below it would end
        // the openssl command early.
        key.pop_back();
        const std::string iv = "00112233445566778899aabbccddeeff";
        // Fills the last block with zero bytes, as openssl runs with -nopad. The 13 characters of
        // PASSWORD need 3 more; a length that is a multiple of 16 gives 16 here, which is turned
        // into no padding below.
        size_t pad = 16 - clear.size() % 16;
        // The result decodes to the 16 bytes of the IV followed by the cipher text, 32 bytes in
        // all for PASSWORD. The same hexadecimal IV serves openssl and, turned back into bytes by
        // xxd, the front of the output.
        return kptest::command_output("{ printf '%s' " + q(clear) + "; head -c " +
                                      std::to_string(pad == 16 ? 0 : pad) +
                                      " /dev/zero; } | openssl enc -aes-256-cbc -nopad -K " + key + " -iv " +
                                      iv + " > " + q(dir.file("c.bin")) + " && { printf '%s' " + iv +
                                      " | xxd -r -p; cat " + q(dir.file("c.bin")) + "; } | base64 -w0");
    }
    // The assets stand out of name order and /data occurs twice, as t-2 and t-3. This lets a test
    // see the sorting and that only one task is kept for a name. Any extra text must begin with a
    // comma.
    static std::string request(const std::string &target, const std::string &extra = "")
    {
        return R"({"command": "configure", "arguments": {"configArguments": {"protectionTargets": [)" +
               target +
               R"(], "sourceEntity": [{"assetObject": {"taskId": "t-2", "name": "/data"}},
                  {"assetObject": {"taskId": "t-1", "name": "/boot"}},
                  {"assetObject": {"taskId": "t-3", "name": "/data"}}],
                 "configParams": {"traceContext": "trace:ctx;"}, "parentSessionId": "s-1")" +
               extra + "}}}";
    }
    // More members may be added after the path and must begin with a comma. The type has to stay
    // the first member: one refusal case replaces 12 characters from position 9, which are exactly
    // the quoted word "protection".
    static std::string target(const std::string &password, const std::string &more = "",
                              const std::string &host = "zq1", const std::string &path = "/su1/folder")
    {
        return R"({"type": "protection", "protocol": "QuoraLink", "username": "backup", "password": ")" +
               password + R"(", "zqHost": {"value": ")" + host + R"(", "type": "DNS"}, "devicePath": ")" +
               path + "\"" + more + "}";
    }
    // The command run through its cycle; the result as compact JSON.
    static std::string run(const std::string &text)
    {
        libcpp::JSONNode req(text);
        ConfigureCommand c(req);
        c.parse();
        c.execute();
        return c.result().ToString(false);
    }
    std::string jq(const std::string &json, const std::string &filter)
    {
        std::ofstream(dir.file("result.json"), std::ios::trunc) << json;
        std::string out = kptest::command_output("jq -r " + q(filter) + " " + q(dir.file("result.json")));
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Reads the password back through the library, under the same host, path and user that the
    // request named. The error object is released unread, as the secret alone decides: it stays
    // null when there is no entry. The returned text belongs to the caller and is freed here.
    std::string stored()
    {
        char *secret = nullptr;
        errinfo *e = zq_retrieve_keycoffer_secrets_by_parameters(
            lib.path().c_str(), find_bxrkeycofferdir(), "zq1", "/su1/folder", "backup", nullptr, 1, &secret);
        err_free(e);
        std::string out = secret != nullptr ? kptest::cleared(secret) : "<none>";
        free(secret);
        return out;
    }
    // concat gives one line even when a node is missing, with an empty field in its place. A
    // missing file gives an empty string, since the error output is dropped.
    static std::string settings()
    {
        return kptest::command_output(
            "xmllint --xpath 'concat(//credential/zqHostName, \"|\", "
            "//credential/devicePath, \"|\", //credential/zqUser, \"|\", //credential/type, "
            "\"|\", //credential/protocol)' /opt/quenapps/fileward/settings/.app.settings "
            "2>/dev/null");
    }
};

TEST_F(Configure, PlainAndEncryptedPasswordsAreStoredAndRegistered)
{
    struct {
        const char *what;
        std::string password;
        std::string more;
    } cases[] = {
        {"legacy", legacy(PASSWORD), ""},
        {"aes", aes(PASSWORD, "trace:ctx;"), ", \"aesEncrypted\": true"},
        // Without a trace context an "encrypted" password is taken in the legacy form.
        {"aes flag without context", legacy(PASSWORD), ", \"aesEncrypted\": true"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the registration of the case before, so that each case has to write its own.
        unlink("/opt/quenapps/fileward/settings/.app.settings");
        std::string req = request(target(c.password, c.more));
        // Changes the finished request text, so the searched string must match the one in
        // request() to the letter, blanks included.
        if (std::string(c.what) == "aes flag without context") {
            size_t at = req.find("\"traceContext\": \"trace:ctx;\"");
            req.replace(at, strlen("\"traceContext\": \"trace:ctx;\""), "\"traceContext\": \"\"");
        }
        std::string out = run(req);
        EXPECT_EQ(jq(out, ".status"), "SUCCESS") << out;
        EXPECT_EQ(jq(out, ".errorCode + \"|\" + .errorMessage + \"|\" + .APIVersion"), "||2.3");
        // One element per asset name, in name order; the first task of a name is kept.
        EXPECT_EQ(jq(out, "[.stats[] | .id + \":\" + .status + \":\" + .errorCode] | join(\",\")"),
                  "t-1:SUCCESS:,t-2:SUCCESS:");
        EXPECT_EQ(stored(), PASSWORD);
        // The registration holds the device path without its leading slash, while the credential
        // store is asked for "/su1/folder" with it.
        EXPECT_EQ(settings(), "zq1|su1/folder|backup|protection|QuoraLink\n");
        // grep prints 0 only for a file it can read, so this fails for a missing settings file as
        // well as for one holding the password.
        EXPECT_EQ(kptest::command_output("grep -c " + q(PASSWORD) +
                                         " /opt/quenapps/fileward/settings/.app.settings"),
                  "0\n");
    }
    struct stat st;
    ASSERT_EQ(stat((std::string(find_bxrkeycofferdir()) + "/agents.kcf").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the store must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Configure, TheCertificateIsWrittenThroughANewFile)
{
    // The file name is built from the host name in the request, here "zq1", so the link below sits
    // exactly where the command will write.
    std::string path = std::string(find_bxrtmpdir()) + "/zq1_cert.pem";
    std::string elsewhere = dir.file("victim");
    std::ofstream(elsewhere) << "keep";
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    // The doubled backslash leaves a \n escape in the JSON, which the parser turns into a line
    // break; the file is later compared with real line breaks.
    std::string out = run(request(
        target(legacy(PASSWORD), ", \"protectionTargetCA\": \"-----BEGIN CERTIFICATE-----\\nAAA\\n\"")));
    // The stand-in takes no CA; what matters is where the text went.
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that was still there and report its
    // target as a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kptest::slurp(path), "-----BEGIN CERTIFICATE-----\nAAA\n");
    EXPECT_EQ(kptest::slurp(elsewhere), "keep");
    // Looks for a file name still holding the literal XXXXXX. grep exits with 1 when it counts
    // nothing, and the closing true hides that status.
    EXPECT_EQ(kptest::command_output("ls " + q(find_bxrtmpdir()) + " | grep -c XXXXXX; true"), "0\n");
    (void)out;
}

TEST_F(Configure, RefusalsCarryTheirCodesAndChangeNothing)
{
    std::string good = legacy(PASSWORD);
    // An empty code marks the requests for which only the overall message is checked. The protocol
    // cases replace 9 characters, the length of "QuoraLink", at its first occurrence.
    struct {
        const char *what;
        std::string request;
        const char *code;
        const char *argument; // name=value of one alert argument, or ""
        const char *message;  // start of errorMessage
    } cases[] = {
        {"no configArguments", R"({"command": "configure", "arguments": {}})", "", "",
         "A 'configArguments' node is missing from the configuration request.\n"},
        {"no protectionTargets",
         R"({"command": "configure", "arguments": {"configArguments": {"sourceEntity": [{"assetObject": {"taskId": "t", "name": "/d"}}]}}})",
         "", "", "A 'protectionTargets' node is missing"},
        {"no configParams",
         R"({"command": "configure", "arguments": {"configArguments": {"protectionTargets": [], "sourceEntity": [{"assetObject": {"taskId": "t-1", "name": "/boot"}}]}}})",
         "ACF0002", "node=configParams", "A 'configParams' node is missing"},
        {"type with a blank", request(target(good).replace(9, 12, "\"Protection \"")), "ACF0004",
         "parameter=type", "The value 'Protection ' is not a valid data target type.\n"},
        {"protocol", request(target(good).replace(target(good).find("QuoraLink"), 9, "nfs")), "ACF0004",
         "parameter=protocol", "The value 'nfs' is not a valid protocol.\n"},
        {"empty device path", request(target(good, "", "zq1", "")), "ACF0003", "parameter=devicePath",
         "The input parameter element 'devicePath' was not found.\n"},
        {"host holding a path", request(target(good, "", "../../etc/x")), "ACF0003", "parameter=value",
         "The input parameter element 'value' holds the invalid host name"},
        {"host with a slash", request(target(good, ", \"protectionTargetCA\": \"CA\"", "a/b")), "ACF0003",
         "parameter=value", "The input parameter element 'value'"},
        {"wrong password", request(target(legacy("Wrong-1"))), "ACF0006", "zqhostname=zq1",
         "Unable to verify the Quoralink credentials for access to the device path '/su1/folder'"},
        {"unknown storage unit", request(target(good, "", "zq1", "/su9")), "ACF0006", "zqhostname=zq1",
         "Unable to verify the Quoralink credentials"},
        {"undecryptable", request(target("c2hvcnQ=", ", \"aesEncrypted\": true")), "ACF0006",
         "zqhostname=zq1", "The password could not be decrypted.\n"},
        {"virtual disk", request(target(good).replace(target(good).find("QuoraLink"), 9, "VDISK")), "ACF0005",
         "", "Valid ZQ VDISK username must be present in the configuration file.\n"},
    };
    // The cases share one installation, so an entry left behind by one refusal would also fail the
    // cases after it.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = run(c.request);
        EXPECT_EQ(jq(out, ".status"), "FAILURE") << out;
        // The code stays out of the top level on purpose of the format: it is given per asset in
        // stats, while the message is at the top.
        EXPECT_EQ(jq(out, ".errorCode"), "");
        // Position 0 means that the message starts with the expected text; the rest may vary.
        EXPECT_EQ(jq(out, ".errorMessage").find(c.message), 0u) << jq(out, ".errorMessage");
        if (*c.code != '\0') {
            // The codes of all assets are reduced to the distinct ones, so a single asset with
            // another code would add a second name to the list.
            EXPECT_EQ(jq(out, "[.stats[].errorCode] | unique | join(\",\")"), c.code) << out;
            EXPECT_EQ(
                jq(out,
                   ".stats[0].alertArguments[] | select(.argumentName == \"errString\") | .argumentValue")
                    .find(c.message),
                0u);
            if (*c.argument != '\0') {
                EXPECT_NE(
                    jq(out,
                       "[.stats[0].alertArguments[] | .argumentName + \"=\" + .argumentValue] | join(\";\")")
                        .find(c.argument),
                    std::string::npos)
                    << out;
            }
            // Every element names the first asset.
            EXPECT_EQ(
                jq(out,
                   "[.stats[].alertArguments[] | select(.argumentName == \"assetName\") | .argumentValue] "
                   "| unique | join(\",\")"),
                "/boot");
        }
        // Holds for the cases refused by the appliance too, so the credentials must be verified
        // before anything is stored or registered.
        EXPECT_EQ(stored(), "<none>");
        EXPECT_EQ(access("/opt/quenapps/fileward/settings/.app.settings", F_OK), -1);
        EXPECT_EQ(access((std::string(find_bxrtmpdir()) + "/../../etc/x_cert.pem").c_str(), F_OK), -1);
    }
}

TEST(ConfigureHost, HostNamesAndAddressLiterals)
{
    // Covers plain and dotted names, a dash and an underscore inside a name, and literals of both
    // address families; the colons of IPv6 must be let through.
    for (const char *ok : {"zq1", "dd.example.com", "a-b.c_d", "10.0.0.7", "fe80::1", "::1"})
        EXPECT_TRUE(ConfigureCommand::isValidHost(ok)) << ok;
    // The host becomes part of a file name, so separators and ".." must be refused. A dot or a
    // dash is refused at either end, and a trailing newline must not slip by.
    for (const char *bad : {"", "..", "a/b", "../x", "a..b", ".a", "a.", "-a", "a-", "a b", "a\\b", "x\n"})
        EXPECT_FALSE(ConfigureCommand::isValidHost(bad)) << bad;
    // A DNS label has at most 63 characters, so 64 is the first length that is too long.
    EXPECT_FALSE(ConfigureCommand::isValidHost(std::string(64, 'a')));
}

} // namespace
