// Stand-ins of the de-duplication node programs for the command and
// clean-up tests: "bxrpondcli", "bxroruvel", "bxrquillet_local" and
// "bxrexec" in a test bin folder put first on the library's PATH. Each
// records its arguments, the environment entries the client sets and the
// labels of "-N", prints the text of out.<program>, prints a deletion status
// line per label when deletions.<program> exists (status from st.<id>, none
// for drop.<id>), and exits with rc.<program>. "bxrexec" acts out the
// command line it was given in RCMD.
#pragma once

#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kpinit.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kptest
{

const char *const DEDUP_BIN_SCRIPT = R"(#!/bin/sh
d='@BIN@'
n=$(basename "$0")
c=$(cat "$d/count.$n" 2>/dev/null || echo 0); c=$((c+1)); echo $c > "$d/count.$n"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/argv.$n.$c"
{ echo "HOME=$HOME"; echo "RCMD=$RCMD"; echo "RUSER=$RUSER"; echo "RPASSWD=$RPASSWD"; } > "$d/env.$n.$c"
if [ "$n" = bxrexec ] && [ -n "$RCMD" ]; then eval "set -- $RCMD"; shift; fi
[ -f "$d/out.$n" ] && cat "$d/out.$n"
if [ -f "$d/deletions.$n" ]; then
  prev=
  for a in "$@"; do
    if [ "$prev" = "-N" ]; then
      printf '%s\n' "$a" >> "$d/labels.$n.$c"
      id=${a%%=*}
      st=$(cat "$d/st.$id" 2>/dev/null || echo 0)
      [ -f "$d/drop.$id" ] || echo "bxroruvel_ss_deletion $id,$st,msg of $id"
    fi
    prev=$a
  done
fi
exit $(cat "$d/rc.$n" 2>/dev/null || echo 0)
)";

class DedupBin : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string bin, oldpath;

    void SetUp() override
    {
        kptest::name_v6_loopback();
        bin = dir.path() + "/bin";
        mkdir(bin.c_str(), 0755);
        mkdir((dir.path() + "/tmp").c_str(), 0755);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        std::string s = DEDUP_BIN_SCRIPT;
        s.replace(s.find("@BIN@"), 5, bin);
        for (const char *p : {"bxrpondcli", "bxroruvel", "bxrquillet_local", "bxrexec"}) {
            std::string path = bin + "/" + p;
            std::ofstream(path) << s;
            chmod(path.c_str(), 0755);
        }
        oldpath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        // The children get the library's copy of the environment.
        kp_putenv2(("PATH=" + bin + ":" + oldpath).c_str());
        kp_putenv2("HOME=/nonexistent-home");
        Debug = 0;
    }
    void TearDown() override
    {
        kp_putenv2(("PATH=" + oldpath).c_str());
        unsetenv("BXR_DIR_PATH");
        Debug = 0;
    }
    void put(const std::string &name, const std::string &text) { std::ofstream(bin + "/" + name) << text; }
    std::string read(const std::string &name)
    {
        std::ifstream f(bin + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The "-N" labels of call n of program, joined by '|'.
    std::string labels_of(const char *program, int n = 1)
    {
        std::string s = read(std::string("labels.") + program + "." + std::to_string(n)), out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);)
            out += (out.empty() ? "" : "|") + l;
        return out;
    }
    // The arguments of call n of program, joined by '|'.
    std::string argv_of(const char *program, int n = 1)
    {
        std::string s = read(std::string("argv.") + program + "." + std::to_string(n)), out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);)
            out += (out.empty() ? "" : "|") + l;
        return out;
    }
    std::string env_of(const char *program, const char *name, int n = 1)
    {
        std::istringstream in(read(std::string("env.") + program + "." + std::to_string(n)));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(std::string(name) + "=", 0) == 0) return l.substr(strlen(name) + 1);
        return "?";
    }
    int calls(const char *program)
    {
        std::string c = read(std::string("count.") + program);
        return c.empty() ? 0 : atoi(c.c_str());
    }
    void reset()
    {
        for (const char *p : {"bxrpondcli", "bxroruvel", "bxrquillet_local", "bxrexec"}) {
            unlink((bin + "/count." + p).c_str());
            unlink((bin + "/out." + p).c_str());
            unlink((bin + "/rc." + p).c_str());
        }
    }
    static std::string enc(const char *pw)
    {
        std::string p = pw;
        rap_crypt_single(&p[0]);
        return p;
    }
    int tmpfiles()
    {
        int n = 0;
        std::string cmd = "ls " + dir.path() + "/tmp | wc -l";
        FILE *f = popen(cmd.c_str(), "r");
        if (f != nullptr && fscanf(f, "%d", &n) != 1) n = -1;
        if (f != nullptr) pclose(f);
        return n;
    }
};

} // namespace kptest
