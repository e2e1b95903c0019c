// The checksum tool run for backup validation: right after a block-based
// save set's snapshot ("generate"), and after a file-based backup
// ("validate"). The tool gets the backup program's own arguments without
// its log files and the appliance password; the password, which the tool
// needs to read the appliance, reaches it through its environment.
//
// Thread safety: the calls keep their state to themselves.
#pragma once

#include "agent/backup/bbcapture/BlockSaveVars.h"

#include <string>
#include <vector>

// Puts "-a" and text in front of the last string of arguments (at the end when it is empty).
void insert_command_argument(std::vector<std::string> &arguments, const std::string &text);
// Adds the snapshot volume and the technology to the options' arguments and
// runs the options' checksum program on them with "generate"; throws as
// run_checksum_tool does.
void generate_block_checksums(blocksave_options &options, const char *shadowPath, const char *startTime);
// Runs program with the usable arguments of arguments (all but the last),
// then "-a DFA_SI_OPERATION=<operation> -S <identifier> -c <client>" and the
// last argument, and waits for it. Returns when it ends with 0; else throws
// errfailure (code 55000) "<its output>. Error code: <result>." (-3 when it
// could not be started).
void run_checksum_tool(const std::string &program, const std::string &identifier,
                       const std::vector<std::string> &arguments, const std::string &client,
                       const std::string &operation);
