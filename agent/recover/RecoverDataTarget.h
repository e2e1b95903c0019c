// kelrecover's way to the data target: the one process-wide connection made
// from the recover attributes, the paths of a backup's files on the data
// target and the local copy of a backup's metadata database.
//
// A backup identifier is decimal digits (hexadecimal in the Oruvel layout,
// recover attribute DFA_SI_USE_ORUVEL "True"); any other text is refused,
// since it names files on the data target and on the host.
//
// Everything here runs on the main thread; the connection slot is not locked.
#pragma once

#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/recover/RecoveryRecords.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>
#include <string>

// Completes the appliance credentials among the recover attributes: a given
// password is tested on the appliance, a missing one is taken from the
// credential store. False, with the reason printed, when neither holds.
bool check_data_target_credentials();
// Completes and checks the appliance credentials of attributes; *password
// gets a copy (empty when the store had none).
errinfo *get_password_from_store(attrlist *attributes, std::string *password);

// Opens the process-wide data-target connection; nothing when it exists.
errinfo *open_data_target();
// Ends and destroys the process-wide connection, when there is one.
void close_data_target();
// The process-wide connection, or null.
FwdbConnection *data_target_connection();

// Paths on the data target (1024 bytes at most); a non-empty tag replaces
// the data target's own.
errinfo *get_metadata_path(const char *backupId, char *out, const char *tag);
errinfo *get_request_file_path(const char *backupId, char *out);
errinfo *get_data_ss_path(const char *backupId, char *out, const char *tag);

// Copies the backup's metadata database once into <tmp folder>/Images and
// writes the local path into out (size bytes). The copy is made under a
// temporary name and renamed into place whole; the folder is used only when
// it is the program's own. On a failure to find the path, result's alert is
// filled.
errinfo *copy_backup_metadata(const char *backupId, const char *assetName, char *out, size_t size,
                              RecoveryResult *result);
