// The engine's built-in network checks and diagnostics. pingtest (option
// ping) connects to every server of the server option with the configured
// socket kind and logs each result; validateNetwork only checks the settings
// and attempts no connection, and record_validate_result appends a check's
// XML result to the var folder. testpipe copies files into a pipe, and
// controltest asks a running engine on its control port for its status. The
// backup-list routines fetch an account's backups from the dedup server.
//
// Thread safety: the socket checks prepare the process-wide socket library;
// call them from one thread before any other socket work. The others hold
// no shared state.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/protocol/backupaccount.h"

#include <stdint.h>
#include <vector>

class pluginidlist;
class utar_flags_info;
class xml_message;

// 0 when every server of the server option answered a connection of the
// kind the encryption option names; 1 when the option names no server or any
// server was not reached (each server is still tried); 167 when the socket
// library cannot be prepared from the encryption settings.
int pingtest(utar_flags_info &flags);

// 0 when the settings are usable, -1 (after a line on the error channel when
// the server option is empty) otherwise.
int validateNetwork(utar_flags_info &flags);

// Appends msg as XML text and a newline to "validate_network_result.xml" in
// the vardir folder (made when missing): 1 when written, 0 when the file
// cannot be opened (after a warning), -1 for no message.
int record_validate_result(utar_flags_info &flags, const xml_message *msg);

// Writes the content of paths[1..] into the pipe paths[0], in reads of
// bufsize bytes (each logged); ends at the first file that cannot be opened.
// False when the pipe or a file could not be opened.
bool testpipe(const std::vector<ustring> &paths, int32_t bufsize);

// The control client: connects to server:hfsport, sends the exit request
// (internal option) and the run request (statistics option), then asks for
// the status every 5 seconds and prints each reply's payload until a reply
// says it is done, a send fails or a reply has no payload. False when the
// connection could not be made.
bool controltest(utar_flags_info &flags);

// The account's backups (flags 31, at most count; name, when not empty,
// the first name of the range; timelimit, when not 0, the last creation
// time) into list; false after "<5090>..." in the log when the server
// refuses. selection (may be null) filters by plug-in id.
bool get_backup_list(const utar_accountref &ref, roothashlist &list, const pluginidlist *selection,
                     int32_t count, const ustring &name, uint64_t timelimit);
// The newest backup's record; false with the empty record when the list
// cannot be had or holds none.
bool get_latest_backup(const utar_accountref &ref, roothashlistrec &latest);
// Prints the account's backup names on standard output ("<5385>" first);
// false after "<5090>..." on the error channel.
bool print_backup_names(const utar_accountref &ref);
