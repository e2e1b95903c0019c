// The run's reach to the data target: init_ZQ_ENV builds the connection
// parameters from the run options and hands back an opened target manager;
// create_target_container and create_next_target_container open a container
// file on the appliance through that manager and wrap it in a QMSF or raw
// container. The run's start connects once; the context opens containers
// whenever it starts one.
//
// Thread safety: the functions keep no state; a manager may be shared as its
// own header allows.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "zqrmgr/zqr_params.h"

#include <stdint.h>

class base_target_mgr;
class zqr_target_mgr;
class utar_flags_info;

// Container kinds as the context names them.
enum : int { CONTAINER_KIND_QMSF = 11, CONTAINER_KIND_RAW = 12 };

// The connection parameters of the run: fixed sizes, the queue size and the
// library instance of the options, the application text, the encryption
// strength and whether encryption is on (any strength but "NONE").
zqr_params target_params(const utar_flags_info &flags);

// Sets the target information of mgr from the options (the password decoded
// from its resource-attribute form under rap_default_key), initializes and
// opens it. The decoded password is overwritten as soon as the open returns,
// whatever its result, and is never logged. False when initializing or
// opening failed (the manager has reported why); a failed open brings the
// session layer down again.
bool connect_target(const utar_flags_info &flags, base_target_mgr &mgr);

// A new zqr_target_mgr for the options' storage unit, connected by
// connect_target; null when that failed. The caller owns the manager.
zqr_target_mgr *init_ZQ_ENV(const utar_flags_info &flags);

// A container of kind 11 (QMSF, over init_write of containerfile) or 12 (raw,
// over init_blockwrite of folder/containerfile with expectedsize and
// basepath) for writing; the empty handle for any other kind, with nothing
// called. The container carries clientid, App-Id and Version number, the
// caller's text and the manager's session handle.
ucontainer::basep create_target_container(int kind, const utar_flags_info &flags, base_target_mgr &mgr,
                                          unsigned containerid, const ustring &containerfile,
                                          const ustring &folder, const ustring &callertext,
                                          uint64_t expectedsize, const ustring &basepath);

// A QMSF container for writing "/<clientid>/<name>" through init_write with
// the record file "<recordfolder>/<name>.rec" and the tags
// "ZQ_PLACEMENT_TAG" (option zqr-tag) and, with zqr-use-copy-fwd,
// "ZQ_USECOPY_FWD" = "TRUE".
ucontainer::basep create_next_target_container(const utar_flags_info &flags, base_target_mgr &mgr,
                                               unsigned containerid, const ustring &firstname,
                                               const ustring &secondname, const ustring &recordfolder,
                                               const ustring &name);
