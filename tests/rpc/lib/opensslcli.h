// The openssl command as an independent reference for the tests of the
// crypto users: hex texts, files of bytes and one run of the command.
#pragma once

#include "tests/support/tempdir.h"

#include <ctype.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace kptest
{

using bytes = std::vector<unsigned char>;

inline std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

inline void write_bytes(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

inline bytes read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs "openssl <args>" with input in the file {in} and output to {out}; the output bytes.
inline bytes openssl(const tempdir &dir, std::string args, const bytes &input)
{
    std::string in = dir.file("in"), out = dir.file("out");
    write_bytes(in, input);
    ::remove(out.c_str());
    for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        size_t at = args.find(key);
        if (at != std::string::npos) args.replace(at, key.size(), value);
    }
    std::string cmd = "openssl " + args + " 2>" + dir.file("err");
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_bytes(out);
}

// HMAC-SHA1 of input under key by "openssl mac", as lower-case hex.
inline std::string openssl_hmac_sha1(const tempdir &dir, const bytes &key, const bytes &input)
{
    bytes out = openssl(dir, "mac -digest SHA1 -macopt hexkey:" + hex(key) + " -in {in} HMAC > {out}", input);
    std::string s;
    for (unsigned char c : out)
        if (isxdigit(c)) s += (char)tolower(c);
    return s;
}

} // namespace kptest
