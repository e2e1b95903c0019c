// The chain of response objects that builds every answer in the response
// buffer: a first stage (the payload) fills the data segment, its body the
// header from byte 8 on, its header bytes 0 to 7 last; then the handler sends.
//
// Thread safety: objects live for one request on the serving thread.
#pragma once

#include "iscsi/ScsiPacket.h"
#include "iscsi/TextKeys.h"

#include <span>
#include <string>
#include <vector>

// Three words handed from a first stage to its body and on to its header.
struct iscsi_status_record {
    uint64_t word1 = 0;         // first byte: SCSI status or login status class
    uint64_t word2 = 0;         // R2T buffer offset (low 32), desired length (high 32)
    uint64_t word3 = 0;         // R2TSN (low 32), target transfer tag (high 32)
    uint32_t residual = 0;      // SCSI Response and a READ's last Data-In: the residual count
    uint8_t residual_flags = 0; // with it: 02h underflow (U), 04h overflow (O)
};

class CScsiProcessObj
{
  public:
    CScsiProcessObj(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    virtual ~CScsiProcessObj() = default;
    // Writes this stage's part into the response buffer; false on failure.
    virtual bool Fill() = 0;
    // The following stage (new), or null at the end.
    virtual CScsiProcessObj *NextStage() { return nullptr; }

  protected:
    iscsi_connection *connection; // the context (borrowed)
    iscsi_msg *msg;               // the request (borrowed)
    iscsi_status_record status;   // own copy, zero when given none
};

// ExpCmdSN and MaxCmdSN for a request carrying cmdSN, with the common window of 64.
void iscsi_put_cmd_window(uint8_t *hdr, uint32_t expCmdSN, uint32_t maxCmdSN);

class CSPNopInPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    // Echoes the NOP-Out's data segment.
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPNopInBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPNopInHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPLogoutPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    // Writes nothing.
    bool Fill() override { return true; }
    CScsiProcessObj *NextStage() override;
};

class CSPLogoutBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPLogoutHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

// A task management function: the whole Task Management Function Response. Every command
// but a WRITE or VERIFY waiting for its Data-Out has ended by the time the request is read,
// so aborting is dropping those transfers.
class CSPTaskMgmtPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;

    // Response codes.
    static constexpr uint8_t FUNCTION_COMPLETE = 0;
    static constexpr uint8_t TASK_DOES_NOT_EXIST = 1;
    static constexpr uint8_t LUN_DOES_NOT_EXIST = 2;
    static constexpr uint8_t FUNCTION_NOT_SUPPORTED = 5;
};

class CSPScsiRespBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPScsiRespHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPScsiR2TBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPScsiR2THdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

// The allocation length of a command answered with parameter data (INQUIRY,
// MODE SENSE(6) and (10), READ CAPACITY(10), SERVICE ACTION IN(16), REPORT LUNS,
// REPORT SUPPORTED OPERATION CODES), or the Expected Data Transfer Length for any other.
uint32_t iscsi_allocation_length(const iscsi_scsi_cmd_req *cmd);

// The fields of one Data-In of a READ: whether it carries the status, its offset and DataSN.
struct iscsi_read_pdu {
    bool active = false; // a READ's PDU, not parameter data
    bool status_bearing = true;
    uint32_t buffer_offset = 0;
    uint32_t data_sn = 0;
    uint32_t residual = 0;      // on the status-bearing one
    uint8_t residual_flags = 0; // 02h U, 04h O, on the status-bearing one
};

// The residual of a command whose CDB names cdbBytes and whose Expected Data
// Transfer Length is expected: U with the surplus, O with the shortfall.
void iscsi_set_residual(iscsi_status_record &status, uint64_t cdbBytes, uint32_t expected);

class CSPScsiDataInBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
    iscsi_read_pdu read; // set by the READ object before each PDU
};

// The one status-bearing Data-In of a command's parameter data: the length
// cut to the allocation length, the residual of a shorter one with U set.
class CSPScsiDataInHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    iscsi_read_pdu read; // a READ's PDU: no cut, no residual, F and S only on the status-bearing one
};

class CSPTextBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPTextHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPLoginBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPLoginHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

// ---- login and text (ScsiLogin.cpp) ----

// In a login's status word: the stage does not change yet (CHAP in progress).
constexpr uint64_t ISCSI_LOGIN_STAY = uint64_t(1) << 16;

class CSPLoginPayload : public CScsiProcessObj
{
  public:
    CSPLoginPayload(iscsi_connection *connection, iscsi_msg *msg);
    // login_negotiate: always true; the outcome is the status and the data segment.
    bool Fill() override;
    CScsiProcessObj *NextStage() override;

    static constexpr int MAX_RECV_DATA_SEGMENT_LENGTH = 65536;
    static constexpr int MAX_BURST_LENGTH = 262144;
    static constexpr int FIRST_BURST_LENGTH = 65536;
    static constexpr int DEFAULT_TIME2WAIT = 0;
    static constexpr int DEFAULT_TIME2RETAIN = 20;
    static constexpr int MAX_OUTSTANDING_R2T = 1;
    static constexpr int ERROR_RECOVERY_LEVEL = 0;
    static constexpr int MAX_CONNECTIONS = 1;
    // The wait before a wrong CHAP answer is refused: one step per wrong answer from its address, at most 50.
    static constexpr uint32_t CHAP_DELAY_STEP_MS = 100;
    static constexpr uint32_t CHAP_DELAY_STEPS = 50;
    // Addresses whose wrong answers are counted.
    static constexpr size_t CHAP_FAILURE_KEYS = 1024;

  private:
    void AddKey(const std::string &key, const std::string &value);
    void AddNumber(const std::string &key, int value);
    // States the target's own value for a key the initiator did not offer, once a login.
    void Declare(const std::string &key, const std::string &value);
    void DeclareNumber(const std::string &key, long value);
    // AuthMethod=None: the answer to an offer, or else stated once.
    void AnswerAuthMethod();
    // Reject for each key of the security stage offered in the operational stage.
    void RejectSecurityKeys();
    // The answer to each operational key offered, by its result function, and the result
    // taken; the target's own value for a key not offered, except with offeredOnly.
    void AddOperationalKeys(bool offeredOnly = false);
    void AnswerKey(const std::string &key, const std::string &answer);
    // NotUnderstood for each key offered that the target does not know, Reject for the
    // obsoleted marker keys.
    void AnswerUnknownKeys();
    void AddSessionKeys(int csg);
    void CheckTargetName();
    void ApplyInitiatorLimits();
    void Reject(const char *line);
    void Finish();
    // The CHAP exchange of a security stage; true when the stage may go on as without it.
    bool Authenticate(int csg);
    void AuthenticationFailure(const char *line);
    // Refuses the login with status class 2 and detail (the session it names).
    void RefuseSession(uint8_t detail, const char *line);
    // Counts a wrong CHAP answer of the login's address and waits, on this connection alone, the
    // longer the more came from there and from all (at most until the login's time ends).
    void DelayFailure();
    // The address whose wrong answers are counted.
    std::string FailureKey() const;
    // Takes a CHAP exchange for the login's address before its challenge; false when the address
    // (or the target) holds as many as it may.
    bool TakeChapHold();
    // The exchange held goes from challenged (1) to waiting out its refusal (2).
    void MoveChapHold(int to);

    uint8_t login_status = 0; // 0 success, 2 initiator error, 3 target error
    uint8_t login_detail = 0; // status detail
    bool stay = false;        // answer without transit
    TextKeyTable request_keys, response_keys;
    bool finished = false; // the data segment is written
};

class CSPTextPayload : public CScsiProcessObj
{
  public:
    CSPTextPayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    bool Fill() override;
    CScsiProcessObj *NextStage() override;

  private:
    std::string target_name;
};

// ---- SCSI commands (ScsiCommands.cpp) ----

// Sense keys and additional sense codes (ASC << 8 | ASCQ) of the answers.
enum {
    SENSE_NO_SENSE = 0x00,
    SENSE_MEDIUM_ERROR = 0x03,
    SENSE_ILLEGAL_REQUEST = 0x05,
    SENSE_UNIT_ATTENTION = 0x06,
    SENSE_DATA_PROTECT = 0x07,
    SENSE_ABORTED_COMMAND = 0x0b,
    SENSE_MISCOMPARE = 0x0e,
};
enum {
    ASC_NONE = 0x0000,
    ASC_WRITE_ERROR = 0x0c00,
    ASC_UNEXPECTED_UNSOLICITED_DATA = 0x0c0c, // immediate data the session does not take
    ASC_INCORRECT_AMOUNT_OF_DATA = 0x0c0d,    // a Data-Out off the burst an R2T asked for
    ASC_UNRECOVERED_READ_ERROR = 0x1100,
    ASC_MISCOMPARE_DURING_VERIFY = 0x1d00,
    ASC_INVALID_COMMAND_OPERATION_CODE = 0x2000,
    ASC_LBA_OUT_OF_RANGE = 0x2100,
    ASC_INVALID_FIELD_IN_CDB = 0x2400,
    ASC_WRITE_PROTECTED = 0x2700,
    ASC_RESET_OCCURRED = 0x2900,
    ASC_BUS_DEVICE_RESET_OCCURRED = 0x2903,
    ASC_COMMANDS_CLEARED_BY_ANOTHER_INITIATOR = 0x2f00,
    ASC_SAVING_PARAMETERS_NOT_SUPPORTED = 0x3900,
};
constexpr uint8_t SCSI_STATUS_GOOD = 0x00;
constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr uint8_t SCSI_STATUS_TASK_SET_FULL = 0x28;
constexpr int ISCSI_SENSE_LENGTH = 18; // the whole fixed format

// A reset by c's initiator: the next command of every connection, c's too, is told of it by
// a unit attention (its tasks may have been cut short).
void iscsi_note_reset(iscsi_connection *c, uint16_t ascq);
// Ends the tasks of c's session (WRITEs and VERIFYs waiting for Data-Out) and, with everyone,
// those of every other session, each of which whose tasks were ended is then told attention
// (ASC_NONE: nothing but what a reset tells).
void iscsi_clear_tasks(iscsi_connection *c, bool everyone, uint16_t attention);
// The unit attention c's initiator has not been told of, cleared by this call: its additional
// sense, or ASC_NONE.
uint16_t iscsi_take_unit_attention(iscsi_connection *c);
// Writes SenseLength and the fixed-format sense data into the response data area.
void iscsi_write_sense(iscsi_connection *c, uint8_t senseKey, uint16_t ascq);
// Bytes of the served disk, and its blocks of block_size.
uint64_t iscsi_disk_bytes(const iscsi_connection *c);
uint64_t iscsi_disk_blocks(const iscsi_connection *c);
// The largest data segment the target sends: the initiator's limit, at most 256 KiB.
int32_t iscsi_segment_limit(const iscsi_connection *c);

class CSPRequestSensePayload : public CScsiProcessObj
{
  public:
    CSPRequestSensePayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status,
                           uint8_t senseKey, uint16_t ascq = ASC_NONE);
    bool Fill() override;
    CScsiProcessObj *NextStage() override;

  private:
    uint8_t sense_key;
    uint16_t ascq;
};

// The commands that move no data: SCSI Response, status GOOD.
class CSPTestUnitReadyPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override { return true; }
    CScsiProcessObj *NextStage() override;
};

// Flushes the served disk; a failed flush is CHECK CONDITION, MEDIUM ERROR.
class CSPSynchronizedCachePayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

// Parameter data in one status-bearing Data-In.
class CSPDataInPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    CScsiProcessObj *NextStage() override;
};

class CSPStandardInquiryPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

class CSPSupportedVPDPayload : public CSPDataInPayload
{
  public:
    CSPSupportedVPDPayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    bool Fill() override;

  private:
    std::vector<uint8_t> pages;
};

class CSPUnitSerialNumVPDPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

class CSPDeviceIdVPDPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

class CSPReadCapacityPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

class CSPServiceActionInPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

class CSPReportLUNSPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;

  private:
    uint32_t lun_count = 1;
};

// The Block Limits page (B0h): what one command may move, no UNMAP.
class CSPBlockLimitsVPDPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

// The Block Device Characteristics page (B1h): nothing known of the medium is claimed.
class CSPBlockDevCharVPDPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
};

// MODE SENSE(6) and (10): the header, the block descriptor unless DBD, and the pages the
// page code names (00h none, 08h caching, 0Ah control, 1Ch informational exceptions, 3Fh
// all), as current, default or changeable values. The handler refuses saved values and
// other pages before the object is made.
class CSPModeSensePayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
    // Whether page (and subpage) is one this object answers.
    static bool Serves(uint8_t page, uint8_t subpage);

  private:
    // Each page at p; its length. Changeable values are all zero: nothing can be selected.
    uint32_t CachingPage(uint8_t *p, bool changeable);
    uint32_t ControlPage(uint8_t *p, bool changeable);
    uint32_t InfoExceptionsPage(uint8_t *p, bool changeable);
};

// REPORT SUPPORTED OPERATION CODES (MAINTENANCE IN, service action 0Ch): every command
// served, or one with its CDB usage data, with timeouts descriptors on RCTD.
class CSPReportOpcodesPayload : public CSPDataInPayload
{
  public:
    using CSPDataInPayload::CSPDataInPayload;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;

  private:
    bool refused = false;
};

// The logical block address and the number of blocks of a READ, WRITE, VERIFY, WRITE AND
// VERIFY, WRITE SAME or PRE-FETCH CDB, by its size group (10, 12 or 16 bytes).
void iscsi_cdb_extent(const uint8_t *cdb, uint64_t &lba, uint64_t &blocks);
// The most blocks one command may name: what an Expected Data Transfer Length can carry.
uint32_t iscsi_max_transfer_blocks(const iscsi_connection *c);

// READ(10), READ(12) and READ(16): the data straight from the disk in Data-In PDUs.
class CSPReadPayload : public CScsiProcessObj
{
  public:
    CSPReadPayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    ~CSPReadPayload() override;
    bool Fill() override;

  private:
    // One Data-In; throws errfailure when the send fails.
    void SendPdu(bool statusBearing, uint32_t bufferOffset, uint32_t dataSN);
    // A SCSI Response in place of the data: CHECK CONDITION with the sense, or GOOD (with the
    // command's residual) for NO SENSE. Throws errfailure when the send fails.
    void SendCheckCondition(uint8_t senseKey, uint16_t ascq);
    // The answer: the sense of a refusal, or the data in Data-In PDUs.
    void Send();
    // Reads n bytes at at into the data area; the bytes delivered (a stream failure delivers none).
    int32_t ReadAt(int64_t at, int32_t n);

    uint64_t lba = 0, blocks = 0;
    int64_t start = 0;            // bytes
    int64_t length = 0;           // bytes sent: the CDB's, cut to the Expected Data Transfer Length
    iscsi_status_record residual; // the residual of the status-bearing PDU
    CSPScsiDataInBody *body;
    CSPScsiDataInHdr *header;
};

// WRITE(10), (12) and (16), WRITE AND VERIFY(10) and (16), and the Data-Out PDUs of
// their R2Ts. WRITE AND VERIFY reads back each piece it wrote and compares it.
class CSPWritePayload : public CScsiProcessObj
{
  public:
    CSPWritePayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    bool Fill() override;
    CScsiProcessObj *NextStage() override;

  protected:
    // Writes n bytes of the request's data at at; false when the disk took fewer.
    bool WriteAt(int64_t at, const uint8_t *data, int32_t n);
    // Compares n bytes of the request's data with the disk at at; false after the
    // refusal (MISCOMPARE, or MEDIUM ERROR when the disk cannot be read) was set.
    bool CompareAt(int64_t at, const uint8_t *data, int32_t n);
    void Refuse(uint8_t senseKey, uint16_t ascq);
    // True, with status TASK SET FULL set, when no further transfer may wait for its data.
    bool TransfersFull();
    // Writes n bytes at at, then with verify reads them back and compares; false after the
    // refusal (WRITE ERROR, or that of CompareAt) was set.
    bool Store(int64_t at, const uint8_t *data, int32_t n, bool verify);
    // The checks every command that writes makes, in order: the CDB's fields, the range,
    // the write protection. True when the command was refused.
    bool RefusedWrite(bool fieldsValid);
    // Copies the block at start to the blocks after it, blocks in all (WRITE SAME); false
    // after the refusal was set.
    bool CopyFirstBlock(int64_t at, uint64_t blocks);
    // Enters a pending transfer of total bytes, received of them come, and asks for the next.
    // compare: a VERIFY's; sameBlocks: a WRITE SAME's blocks (0 for any other command).
    void Solicit(uint32_t total, uint32_t received, bool compare, uint64_t sameBlocks = 0);
    void DueR2T(uint32_t bufferOffset, uint32_t desired, uint32_t r2tsn, uint32_t ttt);

    uint64_t lba = 0;    // of the SCSI Command
    uint64_t blocks = 0; // the CDB's transfer length
    uint8_t protect = 0; // WRPROTECT
    int64_t start = 0;
    bool r2t_due = false;
    bool verify = false; // WRITE AND VERIFY
};

class CSPDataOutPayload : public CSPWritePayload
{
  public:
    CSPDataOutPayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    bool Fill() override;
};

// VERIFY(10) and VERIFY(16): the range checked and, with BYTCHK 01b, the initiator's
// data compared with the disk as READ gives it; the data comes like a WRITE's.
class CSPVerifyPayload : public CSPWritePayload
{
  public:
    using CSPWritePayload::CSPWritePayload;
    bool Fill() override;
};

// WRITE SAME(10) and (16) without UNMAP: one block of data written to every block of the
// range. The block may come over R2T: it is written to the first block, and copied from
// there once it is whole.
class CSPWriteSamePayload : public CSPWritePayload
{
  public:
    using CSPWritePayload::CSPWritePayload;
    bool Fill() override;
};

// PRE-FETCH(10) and (16): the range checked; there is no cache to fill, so GOOD.
class CSPPrefetchPayload : public CSPWritePayload
{
  public:
    using CSPWritePayload::CSPWritePayload;
    bool Fill() override;
};

// One command the target serves, as the command handler runs it and REPORT SUPPORTED
// OPERATION CODES tells it: its name, operation code and service action (when it has them;
// the low five bits of CDB byte 1); its first stage, which is null, with the sense code in
// refusal, where a field of the CDB asks for what is not served, and whether that stage sends
// its own PDUs; the CDB's length and usage data (the operation code, the service action in
// its place, then a one for each bit the target evaluates).
struct iscsi_served_command {
    const char *name;
    uint8_t opcode;
    bool has_sa;
    uint16_t sa;
    CScsiProcessObj *(*start)(iscsi_connection *connection, iscsi_msg *msg, const uint8_t *cdb,
                              uint16_t &refusal);
    bool own_pdus;
    uint8_t length;
    uint8_t usage[16];
};

// Every served command, in operation code order.
std::span<const iscsi_served_command> iscsi_served_commands();
// The row serving opcode with service action sa (ignored for a command without them), or null;
// known tells whether the operation code is served at all.
const iscsi_served_command *iscsi_served_command_of(uint8_t opcode, uint16_t sa, bool &known);
