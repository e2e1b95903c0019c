// A private appliance for each test: an instance, a connection to a folder in
// the test's own temporary folder, and small helpers to write and read files.
#pragma once

#include "platform/quoralink/quoralink.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace qltest {

// A path record in the storage access layer's form ("/unit/dir/file").
inline zqp_path_t P(const char *path)
{
    return zqp_path_t{"", path};
}

class appliance : public ::testing::Test {
protected:
    kptest::tempdir dir;
    int inst = -1;
    int cd = -1;

    void SetUp() override
    {
        setenv("ZQPSTUB_ROOT", dir.file("root").c_str(), 1);
        zqpstub_reset();
        ASSERT_EQ(zqp_init("qltest"), 0);
        ASSERT_EQ(zqp_instance_create(0, nullptr, &inst), 0);
        ASSERT_GE(inst, 1);
        cd = connect(host(), "su");
        ASSERT_GE(cd, 1);
    }

    void TearDown() override
    {
        if (cd > 0) zqp_disconnect(cd);
        zqp_instance_destroy(inst);
        zqp_shutdown();
        unsetenv("ZQPSTUB_FAULTS");
        unsetenv("ZQPSTUB_FAULTS_FILE");
        unsetenv("ZQPSTUB_TRACE");
        zqpstub_reset();
    }

    // The appliance folder of this test.
    std::string host() const { return dir.file("app"); }

    // Connects with a version-4 configuration; the result code goes to *rc.
    int connect(const std::string &h, const char *unit, const char *user = "backup", const char *password = "secret",
                int version = 4, int *rc = nullptr)
    {
        zqp_connect_config_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        snprintf(cfg.user, sizeof(cfg.user), "%s", user);
        snprintf(cfg.password, sizeof(cfg.password), "%s", password);
        snprintf(cfg.storage_unit, sizeof(cfg.storage_unit), "%s", unit);
        int c = -1;
        int r = zqp_connect_with_config(inst, h.c_str(), 0, version, &cfg, &c);
        if (rc) *rc = r;
        return c;
    }

    // Writes a whole file (created, truncated); returns the library's code.
    int put(const char *path, const std::string &data)
    {
        zqp_path_t p = P(path);
        int fd = -1;
        int rc = zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_TRUNC, 0644, &fd);
        if (rc) return rc;
        uint64_t done = 0;
        if (!data.empty()) rc = zqp_write(fd, data.data(), data.size(), 0, &done);
        int rc2 = zqp_close_file(fd);
        if (rc == 0 && done != data.size()) rc = -1;
        return rc ? rc : rc2;
    }

    // Reads a whole file through the library ("<error N>" on failure).
    std::string get(const char *path)
    {
        zqp_path_t p = P(path);
        int fd = -1;
        int rc = zqp_open_file(cd, &p, 0, 0444, &fd);
        if (rc) return "<error " + std::to_string(rc) + ">";
        std::string out;
        char buf[65536];
        uint64_t off = 0, got = 0;
        while ((rc = zqp_read(fd, buf, sizeof(buf), off, &got)) == 0 && got > 0) {
            out.append(buf, got);
            off += got;
        }
        zqp_close_file(fd);
        return rc ? "<error " + std::to_string(rc) + ">" : out;
    }

    // Status of a path; the code of zqp_stat.
    int stat_of(const char *path, zqp_stat_t *st)
    {
        zqp_path_t p = P(path);
        return zqp_stat(cd, &p, st);
    }

    // The newest error text of this thread ("" when none).
    static std::string last_error()
    {
        zqp_error_info_t rec[2];
        int n = 2;
        if (zqp_get_error_info(&n, rec) != 0 || n < 1) return "";
        return rec[n - 1].text;
    }
};

// Deterministic pseudo-random bytes.
inline std::string noise(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

} // namespace qltest
