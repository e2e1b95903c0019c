// The session-layer API: the procedural face of the appliance session layer.
// Each ZQR_* member checks its arguments, finds the session manager (and the
// session that serves the call), carries its arguments in one call record to
// the session thread that runs it, waits unless the call is a write, and hands
// back the result code: arguments first, the caller's result code last, and a
// boolean that is true exactly when that code is 0. Members never throw.
//
// Thread safety: members may be called from any engine thread at once, except
// ZQR_Init, ZQR_InitCloud, ZQR_Shutdown and ZQR_SwitchClientMode, which must
// not run while other members are in flight (the data-target managers call
// them at their start and end).
#pragma once
#include <stdint.h>

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/io/fileref.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

// ---- session manager, connections and tokens ----
// Creates the session manager (params may be null: defaults) and starts the library on its thread.
bool ZQR_Init(const zqr_params *params, zqr_log_callback callback, uint32_t *rc);
// The same with the cloud manager (its start-up entries come from libQuoralinkObj.so).
bool ZQR_InitCloud(const zqr_params *params, zqr_log_callback callback, uint32_t *rc);
// Stops every session, shuts the library down and deletes the manager.
bool ZQR_Shutdown(uint32_t *rc);
// Mode 1 enters the alternate client mode (only before any connection); mode 0 cannot leave it.
bool ZQR_SwitchClientMode(int mode, uint32_t *rc);
// Connects with user, password and the connection's storage unit; the handle goes to *handle.
bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int32_t *handle, uint32_t *rc);
// The same with an encryption choice (1 "NONE", 2 "HIGH", 0 keeps the configured strength).
bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int64_t encryptionType, int32_t *handle, uint32_t *rc);
// Connects to a host without credentials.
bool ZQR_Open(const ustring &host, int32_t *handle, uint32_t *rc);
// Connects to a cloud unit.
bool ZQR_CloudOpen(const zqr_cloud_config &config, int32_t *handle, uint32_t *rc);
// Connects with an authentication token.
bool ZQR_OpenViaToken(const ustring &host, const fileref &token, int32_t *handle, uint32_t *rc);
// Closes a connection (handle 0 is accepted; negative handles are refused).
bool ZQR_Close(int32_t handle, uint32_t *rc);
// Issues a token for client hosts and path permissions; token is made to refer to it.
bool ZQR_GetAuthToken(int32_t handle, const stringlist &hosts, const std::vector<zqr_token_entry> &entries,
                      uint32_t seconds, uint8_t option, fileref &token, uint32_t *rc);
// Extends a token's lifetime.
bool ZQR_ExtendAuthToken(int32_t handle, const fileref &token, uint32_t seconds, uint32_t *rc);
// Whether the library calls the appliance compatible (on the caller's thread).
bool ZQR_ZqosCompatible(int32_t handle, uint32_t *rc);
// The appliance facts, written through the caller's area (refresh asks again).
bool ZQR_GetSystemInfo(int32_t handle, void *systemInfo, uint8_t refresh, uint32_t *rc);
bool ZQR_GetCapability(int32_t handle, void *capability, uint8_t refresh, uint32_t *rc);
bool ZQR_GetHaInfo(int32_t handle, uint8_t refresh, void *haInfo, uint32_t *rc);
// The library's latest error texts of the calling thread, newest first (at most 16).
bool ZQR_GetErrorInfo(int32_t maximum, stringlist &out, uint32_t *rc);

// ---- stream input and output ----
// Queues a write of data to a stream and returns; a failed earlier write is reported here.
bool ZQR_Write(int32_t handle, uint32_t stream, const fileref &data, uint32_t *rc);

// ---- switches of the session manager (no call record, no result code) ----
bool ZQR_SetReadOpenOption(bool on);
bool ZQR_SetSecureConnection(bool on);
uint32_t ZQR_GetReplicationType();
bool ZQR_GetSlowConnectWarned();
void ZQR_SetSlowConnectWarned(bool on);
