// kelrecover's way to the data target: the one process-wide connection made
// from the recover attributes, the paths of a backup's files on the data
// target, the removal of the clones of a backup, the local copy of a
// backup's metadata database, the attributes that come from the request's
// cloud block and the session parameters of the appliance client layer.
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

#include <map>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

class zqr_target_mgr;
struct zqr_params;

// Completes the appliance credentials among the recover attributes: a given
// password is tested on the appliance, a missing one is taken from the
// credential store. False, with the reason printed, when neither holds.
// BXR_DFA_SI_ZQ_PASSWORD is readable on both roads (given so, or made so
// from the store); "password" gets the storage layer's cipher form.
bool check_data_target_credentials();
// Completes and checks the appliance credentials of attributes; *password
// gets a copy (empty when the store had none). A failure also leaves the
// coded alert ARF0019 in the general error file. Throws errfailure of the failure.
void get_password_from_store(attrlist *attributes, std::string *password);

// Puts ENCRYPT_USING_DEFAULT_VALUES and ENCRYPTION_STRENGTH of the recover
// attributes into the environment, each when set and not empty.
void export_encryption_settings();
// Turns the cloud block of the run's request into DFA_SI_CLOUD_* recover
// attributes (DFA_SI_USE_CLOUD "True" among them); nothing without one.
void set_cloud_attributes();

// A private copy of the recover attributes: each name with its first value.
std::map<std::string, std::string> recover_attribute_copy();

// Whether id is a backup identifier of the recover attributes' layout
// (decimal digits, hexadecimal in the Oruvel layout) that fits 64 bits.
bool valid_backup_identifier(const char *id);

// Opens the process-wide data-target connection; nothing when it exists.
// Throws errfailure of the failure.
void open_data_target();
// The process-wide connection, opened when there is none; throws errfailure
// of the failure (203053 when the open left none).
FwdbConnection &connected_data_target();
// Ends and destroys the process-wide connection, when there is one.
void close_data_target();
// The process-wide connection, or null.
FwdbConnection *data_target_connection();
// Logs off and destroys manager (when there is one), then closes the
// process-wide connection.
void close_target_manager(zqr_target_mgr *manager);

// Paths on the data target (1024 bytes at most); a non-empty tag replaces
// the data target's own. Throws errfailure of the failure, out then empty.
void get_metadata_path(const char *backupId, char *out, const char *tag);
void get_request_file_path(const char *backupId, char *out);
void get_data_ss_path(const char *backupId, char *out, const char *tag);

// Deletes the data and metadata files of every clone in clones other than
// keep; the clones lie beside the files of backupId. A deletion that fails is
// printed and the others go on. clones is emptied whatever happens. Throws
// errfailure when the files cannot be found.
void remove_clone_files(const char *backupId, uint64_t keep, std::vector<uint64_t> &clones);

// Copies the backup's metadata database once into <tmp folder>/Images and
// writes the local path into out (size bytes). The copy is made under a
// temporary name and renamed into place whole; the folder is used only when
// it is the program's own. On a failure to find the path, result's alert is
// filled. Throws errfailure of the failure.
void copy_backup_metadata(const char *backupId, const char *assetName, char *out, size_t size,
                          RecoveryResult *result);

// The appliance session parameters of a recovery from params.
void fill_session_parameters(zqr_params *out, const DataTargetParams &params);
