// Small helpers shared by the fuzz targets: a reader that hands out the bytes
// of one input piece by piece, and the check that ends a run with a report
// when a round trip or an invariant fails.
#pragma once

#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kpfuzz
{

// Hands out an input from its front; once it is used up every read gives 0
// or the empty text, so a target never reads past what it was given.
class input
{
  public:
    input(const uint8_t *data, size_t size) : p(data), n(size) {}
    size_t left() const { return n; }
    uint8_t byte()
    {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
    uint64_t u64() { return (uint64_t)u32() << 32 | u32(); }
    // The bytes up to the next NUL (taken, not included), or all that is left.
    std::string text()
    {
        const void *z = memchr(p, 0, n);
        size_t len = z ? (size_t)((const uint8_t *)z - p) : n;
        std::string s((const char *)p, len);
        p += len;
        n -= len;
        if (z) byte();
        return s;
    }
    // Up to most pieces, each a 32-bit big-endian length and that many bytes
    // (the last one cut to what is left), until the input ends.
    std::vector<std::string> pieces(size_t most)
    {
        std::vector<std::string> out;
        while (n > 0 && out.size() < most) {
            uint32_t len = u32();
            size_t take = len < n ? len : n;
            out.emplace_back((const char *)p, take);
            p += take;
            n -= take;
        }
        return out;
    }
    // Everything that is left.
    std::string rest()
    {
        std::string s((const char *)p, n);
        p += n;
        n = 0;
        return s;
    }

  private:
    const uint8_t *p;
    size_t n;
};

// Ends the run with what failed: the fuzzer keeps the input as a finding.
inline void check(bool ok, const char *what)
{
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// The scratch folders and files a target made, removed with all they hold when the run ends.
inline std::vector<std::string> &scratch_paths()
{
    static std::vector<std::string> paths;
    return paths;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

inline void remove_scratch_paths()
{
    for (const std::string &p : scratch_paths())
        nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// path (a folder or a file of the target's own) goes when the run ends.
inline void remove_at_exit(const std::string &path)
{
    if (scratch_paths().empty()) atexit(remove_scratch_paths);
    scratch_paths().push_back(path);
}

// An installation root of the target's own below /tmp ("kpfuzz-" and name),
// with its logs and tmp folders, named by BXR_DIR_PATH; its path. It goes
// when the run ends.
inline std::string install_root(const char *name)
{
    std::string tmpl = std::string("/tmp/kpfuzz-") + name + ".XXXXXX";
    check(mkdtemp(&tmpl[0]) != nullptr, "scratch folder can be made");
    remove_at_exit(tmpl);
    check(mkdir((tmpl + "/logs").c_str(), 0755) == 0, "the logs folder can be made");
    check(mkdir((tmpl + "/tmp").c_str(), 0755) == 0, "the tmp folder can be made");
    setenv("BXR_DIR_PATH", tmpl.c_str(), 1);
    return tmpl;
}

// Writes bytes as the whole of the scratch file path, for readers that take a file.
inline void writefile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr, "scratch file can be written");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A command line from an input: program, then the pieces ended by NUL bytes
// (a last piece without one counts too), 64 words at most.
inline std::vector<std::string> words(const char *program, const uint8_t *data, size_t size)
{
    std::vector<std::string> out = {program};
    std::string cur;
    for (size_t i = 0; i < size && out.size() < 64; i++) {
        if (data[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char)data[i]);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

} // namespace kpfuzz
