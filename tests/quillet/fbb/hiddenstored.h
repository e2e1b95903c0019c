// Checks shared by the tests of runs that write a hidden directory: the
// files a container holds, and that every entry the run reported sent is
// among them with as many bytes as it reported.
#pragma once

#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "tests/quillet/container/containertest.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace kptest
{

// Name to content of every file in the container file at path.
inline std::map<std::string, std::string> containerfiles(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::map<std::string, std::string> out;
    if (ss.str().empty()) return out;
    fileref in(new seqfile(ss.str()));
    ucontainer::basep rc(new qmsf_container(in, 0x2, 2, 1, nullptr, false));
    for (int guard = 0; guard < 1000; guard++) {
        udirelemp e;
        fileoffset size = 0;
        if (rc->getobj(e, size) != 0) break;
        if (e->isdir() || e->isAscend()) continue;
        std::string data;
        while (rc->get_bytes_remaining() > 0) {
            fileref piece;
            if (rc->getdata(1 << 20, piece) != 0 || piece.size64() == 0) break;
            data += contentof(piece);
        }
        out[e->getname().c_str()] = data;
    }
    return out;
}

// Every "<5084>Sending NAME to server (N bytes)" line of log names a file of
// stored with N bytes; more than three are reported, and the hidden
// directory's own records are there.
inline void expect_reported_are_stored(const std::string &log,
                                       const std::map<std::string, std::string> &stored)
{
    const std::string head = "<5084>Sending ", mid = " to server (", tail = " bytes)";
    int reported = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(head);
        if (at == std::string::npos) continue;
        size_t name = at + head.size(), m = line.find(mid, name);
        if (m == std::string::npos) continue;
        size_t count = m + mid.size(), t = line.find(tail, count);
        if (t == std::string::npos || t == count) continue;
        std::string n = line.substr(name, m - name), bytes = line.substr(count, t - count);
        if (n.empty() || n.find(' ') != std::string::npos ||
            bytes.find_first_not_of("0123456789") != std::string::npos)
            continue;
        reported++;
        auto it = stored.find(n);
        ASSERT_NE(it, stored.end()) << n << " reported sent, not in the container";
        EXPECT_EQ(it->second.size(), std::stoul(bytes)) << n;
    }
    EXPECT_GT(reported, 3);
    for (const char *n : {"archive_info", "mounts", "users", "groups", "errors"})
        EXPECT_EQ(stored.count(n), 1u) << n;
}

} // namespace kptest
