// Two appliances of the stand-in library, each in its own folder of the test,
// for the appliance-side copies: clones, slices, stitches and replication.
// Files are put into and read from the folders directly (the stand-in keeps
// a storage unit's files as plain files), so every result can be compared
// with cmp; each appliance can be given facts of its own before it connects.
#pragma once

#include "tests/support/filetext.h"
#include "tests/support/textfiles.h"
#include "tests/zqrmgr/zqrmgr_fixture.h"

#include <atomic>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zqrtest
{

// An appliance path.
inline zqrpath P(const char *unit, const char *path)
{
    return zqrpath{unit, path};
}

// Forgets the log lines captured so far (between the cases of a table).
inline void clear_log()
{
    std::lock_guard<std::mutex> g(log_lock());
    log_lines().clear();
}

class twoappliances : public appliance
{
  protected:
    std::string src() const { return dir.file("src"); }
    std::string dst() const { return dir.file("dst"); }

    // Writes the appliance's facts file ("key=value" lines) before it connects.
    static void facts(const std::string &app, const std::string &text)
    {
        std::string cmd = "mkdir -p '" + app + "/.zqpstub'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(app + "/.zqpstub/facts") << text;
    }

    // Opens a session on app with storage unit "su"; the handle (asserts success).
    static int32_t connect(const std::string &app)
    {
        int32_t h = -1;
        uint32_t rc = 0;
        EXPECT_TRUE(ZQR_Open(app.c_str(), "backup", "Sec-ret9", "su", &h, &rc)) << rc;
        return h;
    }

    // A file of n bytes of a pattern that differs per position and per seed, inside unit "su".
    static std::string put(const std::string &app, const std::string &rel, size_t n, unsigned seed = 1)
    {
        std::string path = app + "/su/" + rel;
        std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
        EXPECT_EQ(system(cmd.c_str()), 0);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i++)
            data[i] = (char)((i * 131 + seed * 17 + (i >> 8)) & 0xff);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    // A file's bytes as the appliance stores them (a copied range may lie in another file); a file
    // in no appliance folder is read as it lies.
    static std::string stored(const std::string &path)
    {
        std::string out;
        char buf[65536];
        uint64_t got = 0;
        int rc;
        while ((rc = zqpstub_read(path.c_str(), buf, sizeof buf, out.size(), &got)) == 0 && got > 0)
            out.append(buf, got);
        return rc == ZQP_ERR_NOENT && out.empty() ? kptest::filetext(path) : out;
    }

    // True when both files exist and hold the same bytes.
    static bool same(const std::string &a, const std::string &b)
    {
        return kptest::pathexists(a) && kptest::pathexists(b) && stored(a) == stored(b);
    }

    // The names below a folder (recursively, relative), sorted.
    static std::vector<std::string> listing(const std::string &folder)
    {
        std::string out = kptest::command_output("cd '" + folder + "' 2>/dev/null && find . -type f | sort");
        std::vector<std::string> names;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            if (nl > pos + 2) names.push_back(out.substr(pos + 2, nl - pos - 2));
            pos = nl + 1;
        }
        return names;
    }

    static unsigned mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 0777) : 0u;
    }
};

// Progress events seen by the test callback, and the reason (if any) at which it cancels.
struct progress_log {
    std::atomic<uint64_t> counts[5];
    std::atomic<uint64_t> sums[5];
    std::atomic<int> cancelAt{-1};
    std::atomic<int> cancelAfter{0}; // events of that reason let through first
    void reset()
    {
        for (int i = 0; i < 5; i++) {
            counts[i] = 0;
            sums[i] = 0;
        }
        cancelAt = -1;
        cancelAfter = 0;
    }
};

inline progress_log &progress()
{
    static progress_log p;
    return p;
}

inline void progress_callback(uint64_t kind, uint64_t value, uint8_t *stop)
{
    progress_log &p = progress();
    if (kind < 5) {
        uint64_t seen = p.counts[kind].fetch_add(1);
        p.sums[kind] += value;
        if ((int)kind == p.cancelAt.load() && (int)seen >= p.cancelAfter.load()) *stop = 1;
    }
}

} // namespace zqrtest
