// The checksum tool run of backup validation.
#include "agent/backup/bbcapture/BlockChecksumRun.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/main/RunProgram.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <list>
#include <string.h>

// Turns a backup's argument vector into the arguments and environment of the checksum tool, runs
// it, and turns a non-zero result into an errfailure. The last string of the vector is held apart
// throughout: insertions go in front of it, the filter loop stops before it, and it is appended
// after everything else. generate_block_checksums inserts into options.arguments itself, so the
// two added values are still there after the run.
void insert_command_argument(std::vector<std::string> &arguments, const std::string &text)
{
    if (arguments.empty()) {
        arguments.push_back("-a");
        arguments.push_back(text);
        return;
    }
    arguments.insert(arguments.end() - 1, {"-a", text});
}

void generate_block_checksums(blocksave_options &options, const char *shadowPath, const char *startTime)
{
    insert_command_argument(options.arguments, std::string("DFA_SI_SNAPVOL=") + shadowPath);
    insert_command_argument(options.arguments, "DFA_SI_TECHNOLOGY=BBB");
    run_checksum_tool(options.checksumProgram, startTime, options.arguments, options.clientName, "generate");
}

void run_checksum_tool(const std::string &program, const std::string &identifier,
                       const std::vector<std::string> &arguments, const std::string &client,
                       const std::string &operation)
{
    std::list<std::string> args;
    std::vector<std::string> secrets; // NAME=value texts the tool gets in its environment
    size_t usable = arguments.empty() ? 0 : arguments.size() - 1;
    for (size_t i = 0; i < usable; i++) {
        const std::string &a = arguments[i];
        if (a == "-a") {
            // A "-a" with no value before the last string is dropped.
            if (i + 1 >= usable) break;
            const std::string &value = arguments[++i];
            // The password value leaves the argument list and goes to the environment; without a
            // '=' it cannot form a NAME=value entry and is dropped.
            if (value.find("DFA_SI_ZQ_PASSWORD") != std::string::npos) {
                if (value.find('=') != std::string::npos) secrets.push_back(value);
            } else if (value.find(".log") == std::string::npos) {
                args.push_back(a);
                args.push_back(value);
            }
        } else if (a == "-LL" || a == "-z") {
        } else if (!a.empty() && a[0] == '-') {
            // Other options are dropped together with the string after them, except those starting
            // with "-M", which lose just themselves: "-b pool" removes two strings, "-Mx" one.
            if (a.size() < 2 || a[1] != 'M') i++;
        } else if (a.find("kelsave") == std::string::npos) {
            args.push_back(a);
        }
    }
    args.push_back("-a");
    args.push_back("DFA_SI_OPERATION=" + operation);
    args.push_back("-S");
    args.push_back(identifier);
    args.push_back("-c");
    args.push_back(client);
    if (!arguments.empty()) args.push_back(arguments.back());

    std::vector<char *> env;
    // env points into the strings of secrets, so secrets must stay unchanged until RunProgram
    // returns.
    for (std::string &s : secrets)
        env.push_back(&s[0]);
    env.push_back(nullptr);
    libcpp::ProgramOutput out = std::make_shared<std::list<std::string>>();
    libcpp::ProgramOutput err = std::make_shared<std::list<std::string>>();
    int result;
    std::string text;
    try {
        result = libcpp::RunProgram(program, args, {}, out, err, env.data());
    } catch (const libcpp::RunProgramException &e) {
        result = -3;
        text = e.what();
    }
    if (result == 0) return;
    // Standard output comes before standard error, after the start failure's text if there is one.
    for (const auto *lines : {out.get(), err.get()})
        for (const std::string &l : *lines)
            text += (text.empty() ? "" : "\n") + l;
    BB_TRACE(1, "The checksum tool '%s' ended with %d.\n", program.c_str(), result);
    errfailure::raise(msg_create(0, 55000, "%s. Error code: %d.\n", STX_KIND_TEXT, text.c_str(), STX_KIND_INT,
                                 std::to_string(result).c_str()));
}
