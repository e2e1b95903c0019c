// Runs kelcon as the agent service does: the request on standard input, the
// answer read from standard output, in an install folder of the test's own
// (BXR_DIR_PATH) with its logs and tmp folders.
#pragma once

#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace kelcontest
{

struct install {
    kptest::tempdir dir;
    std::string logs = dir.file("logs"), tmp = dir.file("tmp");
    install()
    {
        mkdir(logs.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
    }
    // kelcon's exit status; its standard output is left in the file "out".
    int run(const std::string &args, const std::string &input)
    {
        std::ofstream(dir.file("in"), std::ios::binary) << input;
        return run_from(args, "'" + dir.file("in") + "'");
    }
    int run_from(const std::string &args, const std::string &source)
    {
        // In a subshell of its own: command_result sends the shell's standard error to its pipe.
        std::string cmd = "(BXR_DIR_PATH='" + dir.path() + "' '" KP_KELCON "' " + args + " < " + source +
                          " > '" + dir.file("out") + "' 2> '" + dir.file("err") + "')";
        return kptest::command_result(cmd).first;
    }
    std::string out() const { return kptest::slurp(dir.file("out")); }
    // jq -r filter over the answer.
    std::string jq(const std::string &filter) const
    {
        return kptest::command_output("jq -r '" + filter + "' '" + dir.file("out") + "'");
    }
    // The one log file kelcon wrote, whole ("" when there is none).
    std::string log() const { return kptest::command_output("cat '" + logs + "'/kelcon*.log 2>/dev/null"); }
};

} // namespace kelcontest
