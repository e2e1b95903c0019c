// The library's client of the appliance's REST interface. ZQRestApi holds no
// state: an export makes one on the stack and calls one operation, which
// builds a path, sends it through zqrest_send_request over a session and
// reads the JSON body of the answer. Every operation throws its failure as an
// errfailure (the code and message the appliance or the library gave it);
// static image creation and the metadata set calls also throw a ufailure of
// code ZQV_ERR_UNEXPECTED on an answer that is not a JSON object, which the
// exports answer as an unexpected failure.
//
// zqrest_send_request keeps everything in locals and may run on several
// threads at once; a session belongs to one caller, the login and logout
// write it and the other operations only read it.
#pragma once

#include "ZQVDiskSDK/ZQRestapi/CurlWrapper.h"
#include "ZQVDiskSDK/libzqvdisk.h"
#include "quillet/base/errfailure.h"

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

// One login with the appliance; the texts are the session's own.
struct ZQRestSession {
    std::string host;     // appliance host name or address
    std::string port;     // decimal text
    std::string username; // login user
    std::string password; // login password
    std::string token;    // X-ZQ-AUTH-TOKEN of the login; empty before it
    std::string uuid;     // X-ZQ-UUID of the login
    // Overwrites the password and the token.
    ~ZQRestSession();
};

// One answer of the appliance.
struct ZQRestResponse {
    std::map<std::string, std::string> headers; // header name (case kept) to value
    std::string body;                           // response body
    int64_t http_code = 0;                      // status of the final response
    // Overwrites the header values and the body, which may carry the token.
    ~ZQRestResponse();
};

// Sends method path ("rest/v1.0/auth", no leading slash) to the session's
// host and port with the token header once logged in, ca (may be null: the
// TLS library's default store) and body (may be null), and judges the answer.
void zqrest_send_request(ZQRestSession &session, curl_request_type method, const char *path, const char *ca,
                         const char *body, ZQRestResponse &response);
// What carries one request to the appliance and its answer back: by default
// libcurl. A harness that answers requests itself (the fuzz targets, which
// feed whole exchanges) installs its own; null puts libcurl back. It fills
// the wrapper's response fields as a transfer would, or throws an errfailure.
using zqrest_transport = void (*)(CurlWrapper &request);
void zqrest_set_transport(zqrest_transport transport);

// Cuts header_text into lines and stores each "name: value" in response.headers.
void parse_response_headers(ZQRestResponse &response, std::string header_text);
// Judges an answer whose body and http_code are in response: the status and
// error-body rules; on success the header text is parsed into response.headers.
void zqrest_judge_response(ZQRestResponse &response, const std::string &header_text, const char *error_text);
// Reads a system answer's body into info (fields of absent members are left alone).
void zqrest_read_system_info(const std::string &body, zqv_system_info *info);
// Reads a stream-statistics answer's body into counts.
void zqrest_read_stream_counts(const std::string &body, zqv_stream_counts *counts);
// Marks the calling thread as a listing's detail worker (its requests leave libcurl's global set-up alone).
void zqrest_set_worker_marker(bool worker);

// The retention-lock settings of an ztree.
struct ZQRestZtreeRetentionLockInfo {
    int32_t rl_status = 0;     // 0 "never-enabled", 1 "enabled", 2 "disabled"
    int32_t rl_mode = 0;       // 0 "no-mode", 1 "governance", 2 "compliance"
    int64_t rl_min_period = 0; // as the appliance reports it
    int64_t rl_max_period = 0; // as the appliance reports it
    std::string rl_uuid;       // retention-lock identifier
    std::string ztree;         // the ztree name asked for
};

// The retention lock of one static image.
struct ZQRestStaticImageRetentionLockStatus {
    int32_t locked = 0; // set to 1 when locked, else left as it was
};

// Percent-encodes every byte of text but the unreserved ones, so that a name
// put into a path segment or a filter value cannot change the request's target.
std::string zqrest_encode_segment(const char *text);
// A deep copy of list (null for null), released like the lists it copies.
zqv_vdisk_kvmdata_list *copy_zqv_kvmdata_list(const zqv_vdisk_kvmdata_list *list);
// Releases every entry's key and value, the entry array and list itself (null accepted).
void zqrest_free_kvmdata_list(zqv_vdisk_kvmdata_list *list);
// Reads a device answer's body into info (and *state, when state is not null).
void zqrest_read_vdisk_info(const std::string &body, const char *wwn, zqv_device_info *info, uint32_t *state);
// Reads a static image's detail answer into info; with list_entry set, its
// metadata list is only made when the answer has a "property" member.
void zqrest_read_static_image_detail(const std::string &body, zqv_static_image_info *info, bool list_entry);

// Seconds of sleep after a login answered with code 408 while retries are
// permitted, when the setting below is absent.
constexpr unsigned ZQREST_RETRY_PAUSE = 60;
// Setting (environment) that changes that pause, in seconds (0 allowed).
constexpr const char *ZQREST_RETRY_PAUSE_ENV = "ZQVDISK_RETRY_PAUSE";
// At most this many login attempts.
constexpr int ZQREST_LOGIN_ATTEMPTS = 5;

class ZQRestApi
{
  public:
    // Logs session in to host:port (decimal text) with user and password.
    void zqrest_create_session(const char *host, const char *user, const char *password, const char *port,
                               const char *ca, ZQRestSession &session);
    // Logs session out; the record itself is not changed.
    void zqrest_delete_session(const char *ca, ZQRestSession &session);
    // Logs in, checks that ztree exists below /data/pool1/, logs out.
    void zqrest_path_verification(const char *host, const char *user, const char *password, const char *ztree,
                                  const char *ca, const char *port);
    // Fills model, serial number, version and licences of info.
    void zqrest_get_system_info(const char *ca, ZQRestSession &session, zqv_system_info *info);
    // Sets the write-stream limit and the active write streams of counts.
    void zqrest_zqv_get_stream_counts(const char *ca, ZQRestSession &session, zqv_stream_counts *counts);

    // Devices, addressed by their WWN.
    void zqrest_get_vdisk_info(const char *ca, const char *wwn, ZQRestSession *session, zqv_device_info *info,
                               uint32_t *state);
    void zqrest_vdisk_set_state(const char *ca, ZQRestSession *session, const zqv_device_obj_id_t *device,
                                uint32_t state);
    void zqrest_device_get_list(const char *ca, ZQRestSession *session, const zqv_pool_obj_id_t *pool,
                                const zqv_device_group_obj_id_t *group, zqv_device_list *list);
    void zqv_cleanup_device_info(zqv_device_info *info);

    // Device groups, by name and pool or by guid.
    void zqrest_device_group_get_info(const char *ca, ZQRestSession *session,
                                      const zqv_device_group_obj_id_t *group, zqv_device_group_info *info);
    void zqrest_device_group_get_info(const char *ca, ZQRestSession *session, const char *guid,
                                      zqv_device_group_info *info);
    void zqrest_device_group_get_list(const char *ca, ZQRestSession *session, const zqv_pool_obj_id_t *pool,
                                      zqv_device_group_list *list);

    // Static images: lookup by guid or name and read, one list entry's details, the paged listing.
    void zqrest_static_image_get_info(const char *ca, ZQRestSession &session, const zqv_stimg_obj_id_t *image,
                                      zqv_static_image_info *info);
    void zqrest_static_image_details(const char *ca, ZQRestSession &session, int index, const char *guid,
                                     zqv_static_image_list *list);
    void zqrest_static_image_get_list(const char *ca, ZQRestSession &session, zqv_static_image_list *list);
    // The body of one detail worker of a listing.
    void zqrest_static_image_workOrder(const char *ca, ZQRestSession session, std::vector<std::string> guids,
                                       zqv_static_image_list *list);
    void zqv_cleanup_static_image_info(zqv_static_image_info *info);
    void zqv_cleanup_static_image_list(zqv_static_image_list *list);

    // Static image lifecycle. Create and the metadata set calls throw a ufailure (ZQV_ERR_UNEXPECTED) on an
    // answer that is not JSON.
    void zqrest_create_static_image(const char *ca, const char *src_wwn, zqv_stimg_obj_id_t *image,
                                    ZQRestSession &session);
    void zqrest_delete_static_image(const char *ca, ZQRestSession &session, const char *guid);
    void zqrest_vdisk_instantiate_static_image(const char *ca, ZQRestSession *session,
                                               const zqv_stimg_obj_id_t *image,
                                               const zqv_device_obj_id_t *device);
    void zqrest_vdisk_uninstantiate_static_image(const char *ca, ZQRestSession *session,
                                                 const zqv_device_obj_id_t *device);

    // Key/value metadata.
    void zqrest_static_image_kvmdata_set(const char *ca, ZQRestSession &session, const char *guid,
                                         const zqv_vdisk_kvmdata_list *list);
    void zqrest_device_group_kvmdata_set(const char *ca, ZQRestSession &session, const char *guid,
                                         const zqv_vdisk_kvmdata_list *list);
    void zqrest_device_kvmdata_set(const char *ca, ZQRestSession &session, const char *wwn,
                                   const zqv_vdisk_kvmdata_list *list);
    void zqrest_vdisk_kvmdata_remove(const char *ca, ZQRestSession *session,
                                     const zqv_device_obj_id_t *device, const zqv_vdisk_kvmdata_list *list);

    // Retention lock.
    void zqrest_get_ztree_retention_lock_info(const char *ca, const char *ztree, ZQRestSession &session,
                                              ZQRestZtreeRetentionLockInfo &info);
    void zqrest_enable_retention_lock_on_static_image(const char *ca, ZQRestSession &session,
                                                      const char *guid, uint64_t retention_time);
    void zqrest_disable_retention_lock_on_static_image(const char *ca, ZQRestSession &session,
                                                       const char *guid);
    void zqrest_get_retention_lock_status_on_static_image(const char *ca, ZQRestSession &session,
                                                          const char *guid,
                                                          ZQRestStaticImageRetentionLockStatus &status);
};
