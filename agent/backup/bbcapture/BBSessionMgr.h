// The backup information of a multi-stream image backup and the session
// manager that opens and closes its backup session through the client
// plug-in library.
//
// Thread safety: a manager is used by the emitter thread that made it; the
// plug-in library works on that thread's session.
#pragma once

#include "bxr/libbqp/bqp_intf.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>

struct bxr_t;

constexpr uint32_t BLOCK_BACKUP_INFO_COOKIE = 0xBAC0BAC;

// What a backup session is opened with.
struct block_backup_inner {
    char *texts[3];    // server, client and preferred volume identifier (owned, required)
    attrlist attrs;    // the backup's attributes (owned copy)
    int32_t values[6]; // 2, 1, 0, 2, 0, 1
};

struct block_backup_info {
    block_backup_inner inner;
    char *optional[4]; // policy, then two further texts, then the pool (owned, each may be null)
    char *further;     // the parent job id with a policy (owned copy when given), or null
    uint32_t cookie;   // BLOCK_BACKUP_INFO_COOKIE
    int32_t level;     // given by the caller
    int32_t one;       // 1
};

// A new backup information record of copies of the texts and attributes:
// text1 to text3 the inner record's (all required), text4 to text7 the
// optional ones, text8 the further text. Null after message 155183 when
// text1, text2 or text3 is missing.
block_backup_info *new_block_backup_info(const char *text1, const char *text2, const char *text3,
                                         const char *text4, int32_t level, const char *text5,
                                         const char *text6, const char *text7, const char *text8,
                                         attrlist attrs);
// Frees the record and its copies; null is ignored.
void free_block_backup_info(block_backup_info *info);

// The identifier of the volume that the media daemon's device of the
// session's save set holds, as text into out (at most length bytes, always
// terminated). Returns also when no volume has that name (message 10048, out
// left empty). An error of the media daemon or the media database is
// posted and thrown as errfailure.
void lookup_current_volume_id(bxr_t *session, char *out, size_t length);

class CBQSessionMgr
{
  public:
    // Builds what the session is started with; 0.
    virtual int PrepareSession() = 0;
    // Starts the session; throws errfailure.
    virtual void StartSession() = 0;
    virtual int ReservedOperation() = 0;
    // Ends the session; throws errfailure.
    virtual void CloseSession() = 0;
    virtual int ReservedOperation2() = 0;
    virtual ~CBQSessionMgr() = default;
};

class CBQBackupSessionMgr : public CBQSessionMgr
{
  public:
    // info and name are borrowed and must outlive the manager.
    CBQBackupSessionMgr(block_backup_info *info, const char *name);
    CBQBackupSessionMgr(const CBQBackupSessionMgr &) = delete;
    CBQBackupSessionMgr &operator=(const CBQBackupSessionMgr &) = delete;
    ~CBQBackupSessionMgr() override;

    int PrepareSession() override;
    // bqp_backup_start; errfailure 6211 with the library's text when it fails, else message 155184.
    void StartSession() override;
    int ReservedOperation() override { return 0; }
    // bqp_backup_end; errfailure 6211 with the library's text when it fails, else message 155185.
    void CloseSession() override;
    int ReservedOperation2() override { return 0; }

    bool Started() const { return started; }
    const bqp_backup_in_st *Record() const { return prepared ? &record : nullptr; }

  private:
    block_backup_info *info;          // borrowed
    attrlist attrs = nullptr;         // owned
    bool started = false;             // between a successful start and close
    bool prepared = false;            // record holds a built request
    bqp_backup_in_st record = {};     // the plug-in request; its texts are the copies below
    std::string copies[6];            // server, client, volume id, policy or pool, job id, name
    bqp_backup_out_st *out = nullptr; // the plug-in session's answer, or null
    bxr_t *session = nullptr;         // the thread's client state while started
    const char *name;                 // borrowed
};
