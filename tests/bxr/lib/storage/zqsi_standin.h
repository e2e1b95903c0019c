// Two appliance stand-in folders, "zq1" (the primary system) and "zq2" (the
// secondary), each with the storage unit "su1" and nothing made on demand; a
// library folder holding the appliance stand-in (both variants), the real credential-store
// library and its crypto module; the users, facts and store entries a case
// gives them; and the run attributes of the case.
#pragma once

#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kptest
{

// The message number of e (then freed); 0 for success.
inline int si_msgnum(errinfo *e, std::string *text = nullptr)
{
    if (e == nullptr) return 0;
    int n = e->stx.msgnum;
    if (text != nullptr) *text = e->text != nullptr ? e->text : "";
    err_free(e);
    return n;
}

// A password in the resource-attribute cipher form, as run attributes carry it.
inline std::string obscured(const std::string &clear)
{
    std::string s = clear;
    rap_crypt_keyed(&s[0], rap_default_key());
    return s;
}

// The clear text of a value in that form.
inline std::string cleared(const char *value)
{
    if (value == nullptr) return "<none>";
    char *c = rapdecrypt(value, rap_default_key());
    std::string out = c;
    explicit_bzero(c, strlen(c));
    free(c);
    return out;
}

struct sistandin : ::testing::Test {
    kptest::tempdir dir;
    kptest::tempdir lib;
    std::string store = dir.file("keycoffer");
    attrlist run = nullptr;

    void SetUp() override
    {
        // The two systems' names are compared through the resolver, whose start-up checks ::1.
        kptest::name_v6_loopback();
        setenv("ZQPSTUB_AUTOCREATE", "0", 1);
        kptest::standin_root(dir.path());
        for (const char *d : {"/zq1", "/zq1/su1", "/zq2", "/zq2/su1", "/keycoffer"})
            ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", lib.file("libQuoralink.so").c_str()), 0);
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralinkObj.so", lib.file("libQuoralinkObj.so").c_str()),
                  0);
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        ASSERT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        set_zq_process_libs(lib.path().c_str());
    }
    void TearDown() override
    {
        attrlist_free(run);
        unsetenv("ZQPSTUB_AUTOCREATE");
    }
    // Only user may log in to host, with the clear password pw, and use the storage unit su1 alone.
    void users(const char *host, const char *user, const char *pw) const
    {
        std::string cmd = std::string("openssl passwd -6 -salt kpsalt12 '") + pw + "'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char hash[256] = {0};
        ASSERT_NE(fgets(hash, sizeof hash, p), nullptr);
        pclose(p);
        hash[strcspn(hash, "\n")] = '\0';
        private_file(host, "users", std::string(user) + ":" + hash + ":su1\n");
    }
    // Facts of host's stand-in ("name=value" lines: capability, retention_flags, serial, ...).
    void facts(const char *host, const std::string &lines) const { private_file(host, "facts", lines); }
    void private_file(const char *host, const char *name, const std::string &text) const
    {
        std::string d = dir.path() + "/" + host + "/.zqpstub";
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/" + name) << text;
    }
    // Stores the clear secret under entry ("user@host") in the case's credential store.
    void secret(const char *entry, const char *clear) const
    {
        char *error = zq_store_keycoffer_secrets(lib.path().c_str(), store.c_str(), entry, clear);
        EXPECT_EQ(error, nullptr) << error;
        free(error);
    }
    void set(const char *name, const std::string &value) { attrlist_set(&run, name, value.c_str()); }
    std::string value(const char *name) const
    {
        const char *v = attrlist_getvalue(run, name);
        return v != nullptr ? v : "<none>";
    }
};

} // namespace kptest
