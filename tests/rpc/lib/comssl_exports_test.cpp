// The export list of the OpenSSL wrapper: a program linked with it has every
// listed name in its dynamic symbol table (nm -D), the list names the 29
// functions of the programs, and a library built without the wrapper runs
// through those exports.
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string>

namespace
{

std::set<std::string> listed()
{
    std::ifstream f(KP_COMSSL_EXPORTS_FILE);
    std::set<std::string> names;
    for (std::string line; std::getline(f, line);)
        if (line.rfind("comssl_", 0) == 0) names.insert(line);
    return names;
}

// The names nm -D gives for file with the option (defined or undefined only).
std::set<std::string> dynamic_symbols(const std::string &file, const char *which)
{
    std::string cmd = std::string("nm -D ") + which + " --format=posix '" + file + "'";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::set<std::string> names;
    char line[4096];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        names.insert(s.substr(0, s.find(' ')));
    }
    if (p != nullptr) {
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return names;
}

TEST(ComsslExports, ProgramExportsTheListAndALibraryWithoutTheWrapperRunsThroughIt)
{
    std::set<std::string> names = listed();
    EXPECT_EQ(names.size(), 29u);
    for (const char *n : {"comssl_init", "comssl_cleanup", "comssl_set_unloaded", "comssl_remove_err_state",
                          "comssl_evp_cipher_final", "comssl_get_evp_max_mdsize", "comssl_digest_evp_update",
                          "comssl_hmac_ctx_init", "comssl_set_decrypt_key", "comssl_decrypt_data",
                          "comssl_rand_pseudo_bytes"})
        EXPECT_EQ(names.count(n), 1u) << n;

    std::set<std::string> exported = dynamic_symbols(KP_COMSSL_PROBE, "--defined-only");
    for (const std::string &n : names)
        EXPECT_EQ(exported.count(n), 1u) << n << " not exported";
    // Only the list: the wrapper's internal functions stay private.
    EXPECT_EQ(exported.count("comssl_openssl_error"), 0u);

    std::set<std::string> needed = dynamic_symbols(KP_COMSSL_CLIENT, "--undefined-only");
    EXPECT_EQ(needed.count("comssl_init"), 1u);
    EXPECT_EQ(dynamic_symbols(KP_COMSSL_CLIENT, "--defined-only").count("comssl_init"), 0u);

    std::string cmd = std::string("'") + KP_COMSSL_PROBE + "' '" + KP_COMSSL_CLIENT + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {};
    EXPECT_NE(fgets(out, sizeof out, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(out, "ok\n");
}

} // namespace
