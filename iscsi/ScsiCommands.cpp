// The SCSI commands of the one disk: sense data, the commands without data,
// the parameter data (INQUIRY, its VPD pages, READ CAPACITY, REPORT LUNS,
// MODE SENSE, REPORT SUPPORTED OPERATION CODES), READ with Data-In, and
// WRITE, WRITE AND VERIFY and WRITE SAME with R2T and Data-Out.
//
// Backup data is never made up: a READ past the disk or one whose image
// delivers less than asked ends in CHECK CONDITION, never in zeros with
// status GOOD; a WRITE the disk does not take whole is reported as failed,
// and a read-only disk says so in MODE SENSE and refuses every WRITE. A
// read-write disk takes its writes into its overlay, never into the backup.
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "iscsi/ScsiProcessObj.h"
#include "iscsi/WriteOverlay.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <errno.h>
#include <exception>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{

const iscsi_scsi_cmd_req *command(const iscsi_msg *msg)
{
    return static_cast<const iscsi_scsi_cmd_req *>(msg->request);
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put64(uint8_t *p, uint64_t v)
{
    iscsi_put32(p, uint32_t(v >> 32));
    iscsi_put32(p + 4, uint32_t(v));
}

bool read_only(const iscsi_connection *c)
{
    return c->open_mode != 0;
}

bool image_is_vhdx(const iscsi_connection *c)
{
    if (c->leaf_image != nullptr && c->leaf_image->format == 1 && c->image != nullptr) return true;
    msg_print(139341, 55000, MSG_DEST_STDERR, "Backup saveset is in unknown format\n");
    return false;
}

// The range [lba, lba + blocks) lies on the disk (without overflow).
bool range_on_disk(const iscsi_connection *c, uint64_t lba, uint64_t blocks)
{
    // The starting block must be on the disk even when no block is moved.
    const uint64_t capacity = iscsi_disk_blocks(c);
    return lba < capacity && blocks <= capacity - lba;
}

// Whether a SCSI Command's data segment of n bytes is immediate data the session takes:
// none where ImmediateData came out No, and never more than the first burst.
bool immediate_data_taken(const iscsi_connection *c, uint32_t n)
{
    return n == 0 || (c->immediate_data && n <= c->first_burst_length);
}

// Reads n bytes of the disk as the initiator sees it, its writes over the backup; the bytes delivered.
int32_t read_disk(iscsi_connection *c, int64_t at, uint8_t *buffer, int32_t n)
{
    int32_t got = 0;
    auto io = iscsi_image_io(c);
    try {
        if (c->overlay != nullptr) return c->overlay->Read(at, buffer, n);
        c->image->SetPosition(at);
        while (got < n) {
            int32_t k = c->image->Read(buffer, got, n - got);
            if (k <= 0) break;
            got += k;
        }
    } catch (const std::exception &x) {
        // The failure's own words: which image, backup and offset could not be served.
        debugprintf("Read process: %s\n", x.what());
    }
    return got;
}

} // namespace

void iscsi_cdb_extent(const uint8_t *cdb, uint64_t &lba, uint64_t &blocks)
{
    if (cdb[0] >= 0x80 && cdb[0] < 0xa0) { // 16 bytes
        lba = uint64_t(iscsi_get32(cdb + 2)) << 32 | iscsi_get32(cdb + 6);
        blocks = iscsi_get32(cdb + 10);
    } else if (cdb[0] >= 0xa0) { // 12 bytes
        lba = iscsi_get32(cdb + 2);
        blocks = iscsi_get32(cdb + 6);
    } else { // 10 bytes
        lba = iscsi_get32(cdb + 2);
        blocks = iscsi_get16(cdb + 7);
    }
}

uint32_t iscsi_max_transfer_blocks(const iscsi_connection *c)
{
    return c->block_size == 0 ? 0 : UINT32_MAX / c->block_size;
}

uint64_t iscsi_disk_bytes(const iscsi_connection *c)
{
    if (c->leaf_image == nullptr || c->leaf_image->vdf == nullptr) return 0;
    return c->leaf_image->vdf->virtualDiskSize;
}

uint64_t iscsi_disk_blocks(const iscsi_connection *c)
{
    return c->block_size == 0 ? 0 : iscsi_disk_bytes(c) / c->block_size;
}

int32_t iscsi_segment_limit(const iscsi_connection *c)
{
    return std::max<int32_t>(512, std::min<int32_t>(c->max_recv_data_segment_length, 262144));
}

void iscsi_note_reset(iscsi_connection *c, uint16_t ascq)
{
    c->target->reset_asc = ascq;
    c->target->resets++;
}

void iscsi_clear_tasks(iscsi_connection *c, bool everyone, uint16_t attention)
{
    {
        std::lock_guard<std::mutex> hold(c->tasks_lock);
        c->pending_writes.clear();
    }
    if (!everyone) return;
    // A session stays in the table until its thread has ended with its tasks: holding the table
    // holds the session. A Data-Out being taken finishes first; those after find no transfer.
    iscsi_connection *t = c->target;
    std::lock_guard<std::mutex> sessions(t->sessions_lock);
    for (auto &s : t->sessions) {
        iscsi_connection *other = s.second;
        if (other == c) continue;
        std::lock_guard<std::mutex> hold(other->tasks_lock);
        if (other->pending_writes.empty()) continue;
        other->pending_writes.clear();
        if (attention != ASC_NONE) other->cleared_attention = attention;
    }
}

uint16_t iscsi_take_unit_attention(iscsi_connection *c)
{
    uint32_t now = c->target->resets;
    if (c->resets_told != now) {
        c->resets_told = now;
        return c->target->reset_asc;
    }
    return c->cleared_attention.exchange(ASC_NONE);
}

void iscsi_write_sense(iscsi_connection *c, uint8_t senseKey, uint16_t ascq)
{
    iscsi_buffer *r = c->rspBuffer;
    uint8_t *p = r->buffer;
    memset(p, 0, 2 + ISCSI_SENSE_LENGTH);
    p[0] = 0;
    p[1] = ISCSI_SENSE_LENGTH;
    uint8_t *s = p + 2;
    s[0] = 0x80 | 0x70; // VALID, current error, fixed format
    s[2] = senseKey & 0x0f;
    s[7] = ISCSI_SENSE_LENGTH - 8;
    s[12] = uint8_t(ascq >> 8);
    s[13] = uint8_t(ascq);
    r->used_bytes_length = 2 + ISCSI_SENSE_LENGTH;
}

// ---- sense and the commands without data ----

CSPRequestSensePayload::CSPRequestSensePayload(iscsi_connection *connection, iscsi_msg *msg,
                                               const iscsi_status_record *status, uint8_t senseKey,
                                               uint16_t ascq)
    : CScsiProcessObj(connection, msg, status), sense_key(senseKey), ascq(ascq)
{
}

bool CSPRequestSensePayload::Fill()
{
    iscsi_write_sense(connection, sense_key, ascq);
    return true;
}

CScsiProcessObj *CSPRequestSensePayload::NextStage()
{
    return new CSPScsiRespBody(connection, msg, &status);
}

CScsiProcessObj *CSPTestUnitReadyPayload::NextStage()
{
    return new CSPScsiRespBody(connection, msg, nullptr);
}

bool CSPSynchronizedCachePayload::Fill()
{
    bool ok = connection->image != nullptr;
    auto io = iscsi_image_io(connection);
    // Data the initiator was told is written must survive a crash of the host's cache too.
    if (ok && connection->overlay != nullptr && !connection->overlay->Flush()) {
        debugprintf("SYNCHRONIZE CACHE: the written data could not be flushed: %s\n", strerror(errno));
        ok = false;
    }
    if (ok) {
        try {
            connection->image->Flush();
            for (Stream *s : connection->image_streams)
                s->Flush();
        } catch (const std::exception &x) {
            debugprintf("SYNCHRONIZE CACHE: %s\n", x.what());
            ok = false;
        }
    }
    if (!ok) {
        iscsi_write_sense(connection, SENSE_MEDIUM_ERROR, ASC_WRITE_ERROR);
        status.word1 = SCSI_STATUS_CHECK_CONDITION;
    }
    return true;
}

CScsiProcessObj *CSPSynchronizedCachePayload::NextStage()
{
    return new CSPScsiRespBody(connection, msg, &status);
}

// ---- parameter data ----

CScsiProcessObj *CSPDataInPayload::NextStage()
{
    return new CSPScsiDataInBody(connection, msg, &status);
}

bool CSPStandardInquiryPayload::Fill()
{
    iscsi_buffer *r = connection->rspBuffer;
    uint8_t *p = r->buffer;
    memset(p, 0, 96);
    p[2] = 0x05;
    p[3] = 0x02;
    p[4] = 0x5b;
    p[7] = 0x02;
    memcpy(p + 8, "OVQ_BBB", 7);
    memcpy(p + 16, "ZUR_Udar", 8);
    memcpy(p + 32, "1.0", 3);
    // Version descriptors: iSCSI, SPC-3 and SBC-3, whose Block Limits page the disk gives.
    put16(p + 58, 0x0960);
    put16(p + 60, 0x0300);
    put16(p + 62, 0x04c0);
    put64(p + 36, uint64_t(int64_t(atoi(connection->target_name.c_str()))));
    r->used_bytes_length = 96;
    return true;
}

CSPSupportedVPDPayload::CSPSupportedVPDPayload(iscsi_connection *connection, iscsi_msg *msg,
                                               const iscsi_status_record *status)
    : CSPDataInPayload(connection, msg, status), pages{0x00, 0x83, 0x80, 0xb0, 0xb1}
{
}

bool CSPSupportedVPDPayload::Fill()
{
    std::sort(pages.begin(), pages.end());
    uint8_t *p = connection->rspBuffer->buffer;
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = uint8_t(pages.size());
    for (size_t i = 0; i < pages.size(); i++)
        p[4 + i] = pages[i];
    connection->rspBuffer->used_bytes_length = int32_t(4 + pages.size());
    return true;
}

bool CSPUnitSerialNumVPDPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    const size_t n = std::min<size_t>(connection->target_guid.size(), 255);
    p[1] = 0x80;
    p[3] = uint8_t(n);
    memcpy(p + 4, connection->target_guid.data(), n);
    connection->rspBuffer->used_bytes_length = int32_t(n + 4);
    return true;
}

bool CSPDeviceIdVPDPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    char work[ISCSI_TEXT_MAX];
    kp_snprintf(work, sizeof work, "%s%s", connection->target_name.c_str(), ",t,0x1");
    // The designator length is one byte: a longer name is cut.
    const size_t l = std::min<size_t>(strlen(work) + 1, 255);
    memset(p, 0, 28 + l);
    p[1] = 0x83;
    p[2] = uint8_t((l + 24) >> 8);
    p[3] = uint8_t(l + 24);
    p[4] = 0x01;
    p[5] = 0x03;
    p[7] = 0x10;
    put64(p + 8, 5);
    put64(p + 16, uint64_t(getpid()));
    p[24] = 0x52;
    p[27] = uint8_t(l);
    memcpy(p + 28, work, l - 1);
    connection->rspBuffer->used_bytes_length = int32_t(28 + l);
    return true;
}

bool CSPBlockLimitsVPDPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    memset(p, 0, 64);
    p[1] = 0xb0;
    p[3] = 0x3c;
    // WSNZ: a WRITE SAME of no blocks (the whole rest of the disk) is refused.
    p[4] = 0x01;
    put16(p + 6, 1); // optimal transfer length granularity
    const uint32_t most = iscsi_max_transfer_blocks(connection);
    iscsi_put32(p + 8, most); // maximum transfer length
    // Maximum prefetch length 0 (no limit); no UNMAP: its counts and granularity stay 0.
    put64(p + 36, most); // maximum WRITE SAME length
    connection->rspBuffer->used_bytes_length = 64;
    return true;
}

bool CSPBlockDevCharVPDPayload::Fill()
{
    // Rotation rate, product type and form factor not reported: the image may lie on any medium.
    uint8_t *p = connection->rspBuffer->buffer;
    memset(p, 0, 64);
    p[1] = 0xb1;
    p[3] = 0x3c;
    connection->rspBuffer->used_bytes_length = 64;
    return true;
}

bool CSPReadCapacityPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    const uint32_t sector =
        connection->leaf_image != nullptr ? connection->leaf_image->logical_sector_size : 0;
    int64_t last = sector == 0 ? -1 : int64_t(iscsi_disk_bytes(connection)) / int64_t(sector) - 1;
    iscsi_put32(p, last > 0x7fffffff ? 0xffffffffu : uint32_t(last));
    iscsi_put32(p + 4, sector);
    connection->rspBuffer->used_bytes_length = 8;
    return true;
}

bool CSPServiceActionInPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    const uint32_t sector =
        connection->leaf_image != nullptr ? connection->leaf_image->logical_sector_size : 0;
    put64(p, sector == 0 ? 0 : iscsi_disk_bytes(connection) / sector - 1);
    iscsi_put32(p + 8, sector);
    connection->rspBuffer->used_bytes_length = 32;
    return true;
}

bool CSPReportLUNSPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    std::vector<uint32_t> luns;
    for (uint32_t i = 0; i < lun_count; i++)
        luns.push_back(i);
    iscsi_put32(p, uint32_t(luns.size() * 8));
    for (size_t i = 0; i < luns.size(); i++) {
        memset(p + 8 + 8 * i, 0, 8);
        p[8 + 8 * i + 1] = uint8_t(luns[i]);
    }
    connection->rspBuffer->used_bytes_length = int32_t(8 + 8 * luns.size());
    return true;
}

bool CSPModeSensePayload::Serves(uint8_t page, uint8_t subpage)
{
    // Subpage FFh asks for all of a page's subpages: these pages have none beyond their first.
    if (subpage != 0x00 && subpage != 0xff) return false;
    return page == 0x00 || page == 0x08 || page == 0x0a || page == 0x1c || page == 0x3f;
}

uint32_t CSPModeSensePayload::CachingPage(uint8_t *p, bool changeable)
{
    memset(p, 0, 20);
    p[0] = 0x08;
    p[1] = 0x12;
    if (!changeable) p[2] = 0x01; // RCD: the target keeps no read cache
    return 20;
}

uint32_t CSPModeSensePayload::ControlPage(uint8_t *p, bool changeable)
{
    memset(p, 0, 12);
    p[0] = 0x0a;
    p[1] = 0x0a;
    // One task set, commands served in order, fixed-format sense (D_SENSE clear), no
    // busy timeout stated. SWP shows a disk opened read-only.
    if (!changeable && read_only(connection)) p[4] = 0x08;
    return 12;
}

uint32_t CSPModeSensePayload::InfoExceptionsPage(uint8_t *p, bool changeable)
{
    (void)changeable;
    memset(p, 0, 12);
    p[0] = 0x1c;
    p[1] = 0x0a;
    return 12;
}

bool CSPModeSensePayload::Fill()
{
    const uint8_t *cdb = command(msg)->CDB;
    const bool ten = cdb[0] == 0x5a;
    const bool changeable = (cdb[2] >> 6) == 1;
    const uint8_t page = cdb[2] & 0x3f;
    const bool blockDescriptor = (cdb[1] & 0x08) == 0;
    uint8_t *p = connection->rspBuffer->buffer;
    const uint32_t header = ten ? 8 : 4;
    uint32_t n = header;
    memset(p, 0, header);
    if (blockDescriptor) {
        // One short block descriptor: the disk's blocks (all ones when they do not fit) and
        // the block length.
        uint8_t *d = p + n;
        memset(d, 0, 8);
        const uint64_t blocks = iscsi_disk_blocks(connection);
        iscsi_put32(d, blocks > 0xffffffffu ? 0xffffffffu : uint32_t(blocks));
        iscsi_put24(d + 5, connection->block_size);
        n += 8;
    }
    // Pages in ascending order of their codes.
    if (page == 0x08 || page == 0x3f) n += CachingPage(p + n, changeable);
    if (page == 0x0a || page == 0x3f) n += ControlPage(p + n, changeable);
    if (page == 0x1c || page == 0x3f) n += InfoExceptionsPage(p + n, changeable);
    // DPOFUA; WP when the image is opened read-only, so the initiator does not write.
    const uint8_t deviceSpecific = uint8_t(0x10 | (read_only(connection) ? 0x80 : 0x00));
    if (ten) {
        put16(p, n - 2);
        p[3] = deviceSpecific;
        put16(p + 6, blockDescriptor ? 8 : 0);
    } else {
        p[0] = uint8_t(n - 1);
        p[2] = deviceSpecific;
        p[3] = blockDescriptor ? 8 : 0;
    }
    connection->rspBuffer->used_bytes_length = int32_t(n);
    return true;
}

// ---- REPORT SUPPORTED OPERATION CODES ----

namespace
{

// The first stage of each served command: most need nothing of the CDB to start.
template <class Stage>
CScsiProcessObj *start(iscsi_connection *c, iscsi_msg *m, const uint8_t *, uint16_t &)
{
    return new Stage(c, m, nullptr);
}
CScsiProcessObj *start_request_sense(iscsi_connection *c, iscsi_msg *m, const uint8_t *, uint16_t &)
{
    return new CSPRequestSensePayload(c, m, nullptr, SENSE_NO_SENSE);
}
CScsiProcessObj *start_inquiry(iscsi_connection *c, iscsi_msg *m, const uint8_t *cdb, uint16_t &)
{
    // Without EVPD only the standard data (page code 0) exists.
    if ((cdb[1] & 0x01) == 0) return cdb[2] == 0x00 ? new CSPStandardInquiryPayload(c, m, nullptr) : nullptr;
    switch (cdb[2]) {
    case 0x00:
        return new CSPSupportedVPDPayload(c, m, nullptr);
    case 0x80:
        return new CSPUnitSerialNumVPDPayload(c, m, nullptr);
    case 0x83:
        return new CSPDeviceIdVPDPayload(c, m, nullptr);
    case 0xb0:
        return new CSPBlockLimitsVPDPayload(c, m, nullptr);
    case 0xb1:
        return new CSPBlockDevCharVPDPayload(c, m, nullptr);
    default:
        return nullptr;
    }
}
CScsiProcessObj *start_mode_sense(iscsi_connection *c, iscsi_msg *m, const uint8_t *cdb, uint16_t &refusal)
{
    // Nothing is saved: saved values are refused as such.
    if ((cdb[2] >> 6) == 3) {
        refusal = ASC_SAVING_PARAMETERS_NOT_SUPPORTED;
        return nullptr;
    }
    return CSPModeSensePayload::Serves(cdb[2] & 0x3f, cdb[3]) ? new CSPModeSensePayload(c, m, nullptr) : nullptr;
}

// WRPROTECT, DPO and FUA of READ and WRITE; WRPROTECT, DPO and BYTCHK of VERIFY and WRITE AND VERIFY.
// One command a line, as the table is read.
// clang-format off
const iscsi_served_command SERVED[] = {
    {"TEST UNIT READY", 0x00, false, 0, start<CSPTestUnitReadyPayload>, false, 6, {0x00, 0, 0, 0, 0, 0}},
    {"REQUEST SENSE", 0x03, false, 0, start_request_sense, false, 6, {0x03, 0, 0, 0, 0, 0}},
    {"INQUIRY", 0x12, false, 0, start_inquiry, false, 6, {0x12, 0x01, 0xff, 0xff, 0xff, 0}},
    {"MODE SENSE(6)", 0x1a, false, 0, start_mode_sense, false, 6, {0x1a, 0x08, 0xff, 0xff, 0xff, 0}},
    {"READ CAPACITY(10)", 0x25, false, 0, start<CSPReadCapacityPayload>, false, 10, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"READ(10)", 0x28, false, 0, start<CSPReadPayload>, true, 10, {0x28, 0xf8, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"WRITE(10)", 0x2a, false, 0, start<CSPWritePayload>, false, 10, {0x2a, 0xf8, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"WRITE AND VERIFY(10)", 0x2e, false, 0, start<CSPWritePayload>, false, 10, {0x2e, 0xf6, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"VERIFY(10)", 0x2f, false, 0, start<CSPVerifyPayload>, false, 10, {0x2f, 0xf6, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"PRE-FETCH(10)", 0x34, false, 0, start<CSPPrefetchPayload>, false, 10, {0x34, 0, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"SYNCHRONIZE CACHE(10)", 0x35, false, 0, start<CSPSynchronizedCachePayload>, false, 10, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"WRITE SAME(10)", 0x41, false, 0, start<CSPWriteSamePayload>, false, 10, {0x41, 0xe0, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},
    {"MODE SENSE(10)", 0x5a, false, 0, start_mode_sense, false, 10, {0x5a, 0x08, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0}},
    {"READ(16)", 0x88, false, 0, start<CSPReadPayload>, true, 16, {0x88, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"WRITE(16)", 0x8a, false, 0, start<CSPWritePayload>, false, 16, {0x8a, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"WRITE AND VERIFY(16)", 0x8e, false, 0, start<CSPWritePayload>, false, 16, {0x8e, 0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"VERIFY(16)", 0x8f, false, 0, start<CSPVerifyPayload>, false, 16, {0x8f, 0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"PRE-FETCH(16)", 0x90, false, 0, start<CSPPrefetchPayload>, false, 16, {0x90, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"WRITE SAME(16)", 0x93, false, 0, start<CSPWriteSamePayload>, false, 16, {0x93, 0xe0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"READ CAPACITY(16)", 0x9e, true, 0x10, start<CSPServiceActionInPayload>, false, 16, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"REPORT LUNS", 0xa0, false, 0, start<CSPReportLUNSPayload>, false, 12, {0xa0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"REPORT SUPPORTED OPERATION CODES", 0xa3, true, 0x0c, start<CSPReportOpcodesPayload>, false, 12, {0xa3, 0x0c, 0x87, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"READ(12)", 0xa8, false, 0, start<CSPReadPayload>, true, 12, {0xa8, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {"WRITE(12)", 0xaa, false, 0, start<CSPWritePayload>, false, 12, {0xaa, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
};
// clang-format on

// The command timeouts descriptor: no timeouts stated.
uint32_t put_timeouts(uint8_t *p)
{
    memset(p, 0, 12);
    p[1] = 0x0a;
    return 12;
}

} // namespace

std::span<const iscsi_served_command> iscsi_served_commands()
{
    return SERVED;
}

const iscsi_served_command *iscsi_served_command_of(uint8_t opcode, uint16_t sa, bool &known)
{
    known = false;
    for (const iscsi_served_command &c : SERVED)
        if (c.opcode == opcode) {
            known = true;
            if (!c.has_sa || c.sa == sa) return &c;
        }
    return nullptr;
}

bool CSPReportOpcodesPayload::Fill()
{
    const uint8_t *cdb = command(msg)->CDB;
    const bool timeouts = (cdb[2] & 0x80) != 0;
    const uint8_t options = cdb[2] & 0x07;
    const uint8_t opcode = cdb[3];
    const uint16_t sa = iscsi_get16(cdb + 4);
    uint8_t *p = connection->rspBuffer->buffer;
    uint32_t n = 0;
    if (options == 0) {
        n = 4;
        for (const iscsi_served_command &c : SERVED) {
            uint8_t *d = p + n;
            memset(d, 0, 8);
            d[0] = c.opcode;
            put16(d + 2, c.sa);
            d[5] = uint8_t((timeouts ? 0x02 : 0x00) | (c.has_sa ? 0x01 : 0x00));
            put16(d + 6, c.length);
            n += 8;
            if (timeouts) n += put_timeouts(p + n);
        }
        iscsi_put32(p, n - 4);
        connection->rspBuffer->used_bytes_length = int32_t(n);
        return true;
    }
    bool known = false; // whether the operation code is served at all
    const iscsi_served_command *found = iscsi_served_command_of(opcode, sa, known);
    // Options 1 names a command without service actions, 2 one with them, 3 either.
    const bool hasSa = known && (found != nullptr ? found->has_sa : true);
    if (options > 3 || (options == 1 && known && hasSa) || (options == 2 && known && !hasSa)) {
        iscsi_write_sense(connection, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        // Sense-key specific: the field in error is the reporting options (CDB byte 2, bit 2
        // down), which tells this refusal from one of the service action.
        uint8_t *sense = connection->rspBuffer->buffer + 2;
        sense[15] = 0x80 | 0x40 | 0x08 | 0x02;
        put16(sense + 16, 2);
        status.word1 = SCSI_STATUS_CHECK_CONDITION;
        refused = true;
        return true;
    }
    memset(p, 0, 4);
    if (found == nullptr) {
        p[1] = 0x01; // not supported
        connection->rspBuffer->used_bytes_length = 4;
        return true;
    }
    p[1] = uint8_t((timeouts ? 0x80 : 0x00) | 0x03); // supported as the standard says
    put16(p + 2, found->length);
    memcpy(p + 4, found->usage, found->length);
    n = 4 + found->length;
    if (timeouts) n += put_timeouts(p + n);
    connection->rspBuffer->used_bytes_length = int32_t(n);
    return true;
}

CScsiProcessObj *CSPReportOpcodesPayload::NextStage()
{
    if (refused) return new CSPScsiRespBody(connection, msg, &status);
    return CSPDataInPayload::NextStage();
}

// ---- READ ----

CSPReadPayload::CSPReadPayload(iscsi_connection *connection, iscsi_msg *msg,
                               const iscsi_status_record *status)
    : CScsiProcessObj(connection, msg, status), body(new CSPScsiDataInBody(connection, msg, nullptr)),
      header(new CSPScsiDataInHdr(connection, msg, nullptr))
{
    iscsi_cdb_extent(command(msg)->CDB, lba, blocks);
    start = int64_t(lba * connection->block_size);
    length = int64_t(blocks * connection->block_size);
    // No more data goes out than the initiator expects; the difference is the residual.
    const uint32_t expected = command(msg)->ExpectedDataTransferLength;
    iscsi_set_residual(residual, uint64_t(length), expected);
    length = std::min<int64_t>(length, expected);
}

CSPReadPayload::~CSPReadPayload()
{
    delete body;
    delete header;
}

void CSPReadPayload::SendPdu(bool statusBearing, uint32_t bufferOffset, uint32_t dataSN)
{
    body->read = {true, statusBearing, bufferOffset, dataSN};
    if (statusBearing) {
        body->read.residual = residual.residual;
        body->read.residual_flags = residual.residual_flags;
    }
    header->read = body->read;
    body->Fill();
    header->Fill();
    iscsi_msg_send(connection);
}

void CSPReadPayload::SendCheckCondition(uint8_t senseKey, uint16_t ascq)
{
    iscsi_status_record s;
    s.word1 = SCSI_STATUS_CHECK_CONDITION;
    iscsi_buffer *r = connection->rspBuffer;
    memset(r->hdr, 0, sizeof r->hdr);
    r->offset = 0;
    // NO SENSE stands for status GOOD without data.
    if (senseKey == SENSE_NO_SENSE) {
        s.word1 = SCSI_STATUS_GOOD;
        s.residual = residual.residual;
        s.residual_flags = residual.residual_flags;
        r->used_bytes_length = 0;
    } else {
        iscsi_write_sense(connection, senseKey, ascq);
    }
    CSPScsiRespBody respBody(connection, msg, &s);
    CSPScsiRespHdr respHdr(connection, msg, &s);
    respBody.Fill();
    respHdr.Fill();
    iscsi_msg_send(connection);
}

int32_t CSPReadPayload::ReadAt(int64_t at, int32_t n)
{
    return read_disk(connection, at, connection->rspBuffer->buffer, n);
}

bool CSPReadPayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    const bool trace = KP_DEBUG_ON(5) || (KpTrace & 0x10) != 0;
    if (trace) debugprintf("Read process: offset = %s, count = %d\n", longtostr(long(start)), int(length));
    try {
        Send();
    } catch (const errfailure &x) {
        // A PDU the connection did not take ends the command and the connection: the peer
        // is gone or stopped reading.
        iscsi_post_failure(MSG_DEST_STDERR, x);
        return false;
    }
    return true;
}

void CSPReadPayload::Send()
{
    // The disk keeps no protection information to check or send.
    if ((command(msg)->CDB[1] >> 5) != 0) {
        SendCheckCondition(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    } else if (!range_on_disk(connection, lba, blocks)) {
        SendCheckCondition(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    } else if (length == 0) {
        // No data: a SCSI Response, as initiators drop a Data-In without any.
        SendCheckCondition(SENSE_NO_SENSE, ASC_NONE);
    } else if (int64_t(iscsi_segment_limit(connection)) >= length) {
        const int32_t n = int32_t(length);
        if (ReadAt(start, n) < n) {
            SendCheckCondition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        } else {
            connection->rspBuffer->used_bytes_length = n;
            SendPdu(true, 0, 0);
        }
    } else {
        const bool trace = KP_DEBUG_ON(5) || (KpTrace & 0x10) != 0;
        int64_t remaining = length, done = 0;
        uint32_t i = 0;
        while (remaining > 0) {
            const int32_t n = int32_t(std::min<int64_t>(iscsi_segment_limit(connection), remaining));
            const int32_t count = ReadAt(start + done, n);
            if (trace)
                debugprintf("Bytes Read loop: offset = %s, count = %d, minRead = %d\n",
                            longtostr(long(start + done)), count, n);
            // A segment the image does not deliver whole ends the command: no gap goes out as data.
            if (count < n) {
                SendCheckCondition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
                return;
            }
            connection->rspBuffer->offset = 0;
            connection->rspBuffer->used_bytes_length = count;
            SendPdu(remaining - count == 0, uint32_t(length - remaining), i);
            remaining -= count;
            done += count;
            i++;
        }
    }
}

// ---- WRITE and Data-Out ----

CSPWritePayload::CSPWritePayload(iscsi_connection *connection, iscsi_msg *msg,
                                 const iscsi_status_record *status)
    : CScsiProcessObj(connection, msg, status)
{
    if (msg->hdr.opcode != 0x01) return;
    const uint8_t *cdb = command(msg)->CDB;
    iscsi_cdb_extent(cdb, lba, blocks);
    protect = cdb[1] >> 5;
    verify = cdb[0] == 0x2e || cdb[0] == 0x8e;
    start = int64_t(lba * connection->block_size);
}

bool CSPWritePayload::WriteAt(int64_t at, const uint8_t *data, int32_t n)
{
    if (n == 0) return true;
    auto io = iscsi_image_io(connection);
    if (connection->overlay != nullptr) {
        if (connection->overlay->Write(at, data, n)) return true;
        debugprintf("Write process: %d bytes at %s not kept: %s\n", n, longtostr(long(at)), strerror(errno));
        return false;
    }
    try {
        connection->image->SetPosition(at);
        int32_t done = 0;
        while (done < n) {
            int32_t k = connection->image->Write(data, done, n - done);
            if (k <= 0) return false;
            done += k;
        }
        return true;
    } catch (const std::exception &x) {
        debugprintf("Write process: %s\n", x.what());
        return false;
    }
}

bool CSPWritePayload::CompareAt(int64_t at, const uint8_t *data, int32_t n)
{
    if (n == 0) return true;
    std::vector<uint8_t> disk(static_cast<size_t>(n));
    if (read_disk(connection, at, disk.data(), n) < n) {
        Refuse(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        return false;
    }
    if (memcmp(disk.data(), data, size_t(n)) != 0) {
        Refuse(SENSE_MISCOMPARE, ASC_MISCOMPARE_DURING_VERIFY);
        return false;
    }
    return true;
}

void CSPWritePayload::Refuse(uint8_t senseKey, uint16_t ascq)
{
    iscsi_write_sense(connection, senseKey, ascq);
    status.word1 = SCSI_STATUS_CHECK_CONDITION;
    status.residual = 0;
    status.residual_flags = 0;
    r2t_due = false;
}

void CSPWritePayload::DueR2T(uint32_t bufferOffset, uint32_t desired, uint32_t r2tsn, uint32_t ttt)
{
    r2t_due = true;
    status.word2 = uint64_t(desired) << 32 | bufferOffset;
    status.word3 = uint64_t(ttt) << 32 | r2tsn;
}

bool CSPWritePayload::Store(int64_t at, const uint8_t *data, int32_t n, bool verifyAfter)
{
    if (!WriteAt(at, data, n)) {
        Refuse(SENSE_MEDIUM_ERROR, ASC_WRITE_ERROR);
        return false;
    }
    return !verifyAfter || CompareAt(at, data, n);
}

bool CSPWritePayload::RefusedWrite(bool fieldsValid)
{
    // A field the disk does not support comes first, then the range, then the write
    // protection: a command that would have failed anyway is not told the disk is protected.
    // The disk keeps no protection information: WRPROTECT data would be stored as blocks.
    if (protect != 0 || !fieldsValid) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // The blocks the CDB names must lie on the disk. The test is made in blocks: the byte
    // offset of an address near 2^64 wraps onto other blocks.
    if (connection->block_size == 0 || !range_on_disk(connection, lba, blocks)) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return true;
    }
    // A command of no blocks writes nothing, which a write-protected disk allows.
    if (read_only(connection) && blocks != 0) {
        Refuse(SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
        return true;
    }
    return false;
}

bool CSPWritePayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    const iscsi_scsi_cmd_req *cmd = command(msg);
    const uint32_t e = cmd->ExpectedDataTransferLength;
    const uint32_t i = uint32_t(msg->pblength);
    const uint64_t bs = connection->block_size;
    if (!immediate_data_taken(connection, i)) {
        Refuse(SENSE_ABORTED_COMMAND, ASC_UNEXPECTED_UNSOLICITED_DATA);
        return true;
    }
    // WRITE AND VERIFY: BYTCHK 00b checks the medium, 01b the bytes; both read back what was
    // written and compare it. 10b is reserved, 11b (one block for all) is not offered.
    if (RefusedWrite(!verify || ((cmd->CDB[1] >> 1) & 3) < 2)) return true;
    if (i > e) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // Only the blocks the CDB names are written, and no more than the initiator sends.
    const uint64_t cdbBytes = blocks * bs;
    const uint32_t n = uint32_t(std::min<uint64_t>(cdbBytes, e));
    if (i < n && TransfersFull()) return true;
    if (!Store(start, msg->data, int32_t(std::min(i, n)), verify)) return true;
    status.word1 = SCSI_STATUS_GOOD;
    iscsi_set_residual(status, cdbBytes, e);
    if (i >= n) return true;
    Solicit(n, i, false);
    return true;
}

bool CSPWritePayload::CopyFirstBlock(int64_t at, uint64_t count)
{
    const uint32_t bs = connection->block_size;
    if (count <= 1) return true;
    // The block as the disk now holds it, repeated over a buffer of whole blocks.
    const uint32_t per = std::max<uint32_t>(1, 65536 / bs);
    std::vector<uint8_t> buffer(size_t(per) * bs);
    if (read_disk(connection, at, buffer.data(), int32_t(bs)) < int32_t(bs)) {
        Refuse(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        return false;
    }
    for (uint32_t k = 1; k < per; k++)
        memcpy(buffer.data() + size_t(k) * bs, buffer.data(), bs);
    for (uint64_t done = 1; done < count;) {
        const uint64_t now = std::min<uint64_t>(per, count - done);
        if (!Store(at + int64_t(done * bs), buffer.data(), int32_t(now * bs), false)) return false;
        done += now;
    }
    return true;
}

bool CSPWritePayload::TransfersFull()
{
    {
        std::lock_guard<std::mutex> hold(connection->tasks_lock);
        if (connection->pending_writes.size() < ISCSI_MAX_PENDING_WRITES) return false;
    }
    // More transfers waiting for their data than the window admits: the task set is full.
    connection->rspBuffer->used_bytes_length = 0;
    status.word1 = SCSI_STATUS_TASK_SET_FULL;
    status.residual = 0;
    status.residual_flags = 0;
    r2t_due = false;
    return true;
}

void CSPWritePayload::Solicit(uint32_t total, uint32_t received, bool compare, uint64_t sameBlocks)
{
    const uint32_t t = connection->write_seq++;
    iscsi_pending_write p;
    p.itt = command(msg)->InitiatorTaskTag;
    p.total = total;
    p.start = start;
    p.next_r2tsn = 1;
    p.remaining = total - received;
    p.compare = compare;
    p.verify = verify;
    p.same_blocks = sameBlocks;
    p.residual = status.residual;
    p.residual_flags = status.residual_flags;
    const uint32_t desired = std::min<uint32_t>(
        {total - received, uint32_t(iscsi_segment_limit(connection)), connection->max_burst_length});
    p.burst_end = received + desired;
    {
        std::lock_guard<std::mutex> hold(connection->tasks_lock);
        connection->pending_writes.emplace(t, p);
    }
    DueR2T(received, desired, 0, t);
}

CScsiProcessObj *CSPWritePayload::NextStage()
{
    // Nothing goes out, so no status number is used up.
    if (msg->no_answer) return nullptr;
    if (r2t_due) return new CSPScsiR2TBody(connection, msg, &status);
    return new CSPScsiRespBody(connection, msg, &status);
}

CSPDataOutPayload::CSPDataOutPayload(iscsi_connection *connection, iscsi_msg *msg,
                                     const iscsi_status_record *status)
    : CSPWritePayload(connection, msg, status)
{
}

bool CSPDataOutPayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    const iscsi_scsi_dataout_req *req = static_cast<const iscsi_scsi_dataout_req *>(msg->request);
    const uint32_t t = req->TargetTransferTag;
    const uint32_t b = req->BufOffset;
    const uint32_t l = uint32_t(msg->pblength);
    // Held while the data is stored: a task management function of another session that ends
    // this transfer waits for the piece being written, and the pieces after it are dropped.
    std::lock_guard<std::mutex> hold(connection->tasks_lock);
    auto it = connection->pending_writes.find(t);
    // A tag is the transfer's only together with its command's task tag. Data for a task that
    // was aborted or ended, or for no transfer at all, is dropped: no task is there to answer.
    if (it == connection->pending_writes.end() || it->second.itt != req->InitiatorTaskTag) {
        // Traced, not logged: a peer sends as many as it likes.
        if (KP_DEBUG_ON(3))
            debugprintf("A Data-Out of task %u named no transfer waiting for data (tag %u); it is dropped.\n",
                        req->InitiatorTaskTag, t);
        msg->no_answer = true;
        return true;
    }
    iscsi_pending_write &p = it->second;
    // Data beyond the transfer would land on blocks the command never named.
    if (uint64_t(b) + l > p.total || l > p.remaining) {
        connection->pending_writes.erase(it);
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // Data in order (DataPDUInOrder and DataSequenceInOrder are Yes): each piece starts where
    // the last ended, and a burst ends where its R2T said; a gap would leave blocks unwritten
    // under a GOOD.
    if (b != p.total - p.remaining || uint64_t(b) + l > p.burst_end) {
        connection->pending_writes.erase(it);
        Refuse(SENSE_ABORTED_COMMAND, ASC_INCORRECT_AMOUNT_OF_DATA);
        return true;
    }
    // A VERIFY's transfer ends at its first difference: its answer is known.
    if (p.compare) {
        if (!CompareAt(p.start + b, msg->data, int32_t(l))) {
            connection->pending_writes.erase(it);
            return true;
        }
    } else if (!Store(p.start + b, msg->data, int32_t(l), p.verify)) {
        connection->pending_writes.erase(it);
        return true;
    }
    p.remaining -= l;
    const uint32_t end = b + l;
    status.word1 = SCSI_STATUS_GOOD;
    if (end == p.total) {
        status.residual = p.residual;
        status.residual_flags = p.residual_flags;
        const int64_t at = p.start;
        const uint64_t same = p.same_blocks;
        connection->pending_writes.erase(it);
        // A WRITE SAME's block is whole: the rest of its range takes it.
        if (same > 1) CopyFirstBlock(at, same);
        return true;
    }
    // An R2T's data may come in several Data-Out PDUs: the next R2T follows its last one.
    if (end < p.burst_end && (msg->hdr.opcodeSpecificHeader[0] & 0x80) == 0) {
        msg->no_answer = true;
        return true;
    }
    const uint32_t desired = std::min<uint32_t>(
        {p.total - end, uint32_t(iscsi_segment_limit(connection)), connection->max_burst_length});
    p.burst_end = end + desired;
    DueR2T(end, desired, p.next_r2tsn++, t);
    return true;
}

bool CSPVerifyPayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    const uint32_t e = command(msg)->ExpectedDataTransferLength;
    const uint32_t i = uint32_t(msg->pblength);
    const uint64_t bs = connection->block_size;
    const uint8_t byteCheck = (command(msg)->CDB[1] >> 1) & 3;
    if (!immediate_data_taken(connection, i)) {
        Refuse(SENSE_ABORTED_COMMAND, ASC_UNEXPECTED_UNSOLICITED_DATA);
        return true;
    }
    // Only a compare of the whole range is offered; one block against each (11b) is not.
    if (protect != 0 || byteCheck >= 2) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    if (bs == 0 || !range_on_disk(connection, lba, blocks)) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return true;
    }
    status.word1 = SCSI_STATUS_GOOD;
    // Without BYTCHK the blocks need only lie on the disk; no data is expected.
    const uint64_t cdbBytes = byteCheck == 1 ? blocks * bs : 0;
    iscsi_set_residual(status, cdbBytes, e);
    if (byteCheck == 0) return true;
    if (i > e) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(cdbBytes, e));
    if (i < n && TransfersFull()) return true;
    if (!CompareAt(start, msg->data, int32_t(std::min(i, n))) || i >= n) return true;
    Solicit(n, i, true);
    return true;
}

bool CSPWriteSamePayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    const iscsi_scsi_cmd_req *cmd = command(msg);
    const uint32_t e = cmd->ExpectedDataTransferLength;
    const uint32_t i = uint32_t(msg->pblength);
    const uint32_t bs = connection->block_size;
    if (!immediate_data_taken(connection, i)) {
        Refuse(SENSE_ABORTED_COMMAND, ASC_UNEXPECTED_UNSOLICITED_DATA);
        return true;
    }
    // WSNZ: no blocks is refused, as are more than the Block Limits page allows.
    if (RefusedWrite(blocks != 0 && blocks <= iscsi_max_transfer_blocks(connection))) return true;
    // No UNMAP, ANCHOR, NDOB or per-block data (PBDATA, LBDATA): asked of a write-protected
    // disk, such a command is refused for the protection first, as any write is. The data
    // is one block.
    if ((cmd->CDB[1] & 0x1f) != 0 || i > e || e < bs) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    if (i < bs && TransfersFull()) return true;
    if (!Store(start, msg->data, int32_t(std::min(i, bs)), false)) return true;
    status.word1 = SCSI_STATUS_GOOD;
    iscsi_set_residual(status, bs, e);
    if (i >= bs) {
        CopyFirstBlock(start, blocks);
        return true;
    }
    Solicit(bs, i, false, blocks);
    return true;
}

bool CSPPrefetchPayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    if (connection->block_size == 0 || !range_on_disk(connection, lba, blocks)) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return true;
    }
    // No cache to load the blocks into: GOOD, not CONDITION MET.
    status.word1 = SCSI_STATUS_GOOD;
    return true;
}
