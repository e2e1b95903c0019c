// The SCSI commands of the one disk: sense data, the commands without data,
// the parameter data (INQUIRY, its VPD pages, READ CAPACITY, REPORT LUNS,
// MODE SENSE), READ with Data-In, and WRITE with R2T and Data-Out.
//
// Backup data is never made up: a READ past the disk or one whose image
// delivers less than asked ends in CHECK CONDITION, never in zeros with
// status GOOD; a WRITE the disk does not take whole is reported as failed,
// and a read-only disk says so in MODE SENSE and refuses every WRITE. A
// read-write disk takes its writes into its overlay, never into the backup.
#include "iscsi/ScsiProcessObj.h"

#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "iscsi/WriteOverlay.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <errno.h>
#include <exception>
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
    const uint64_t capacity = iscsi_disk_blocks(c);
    return lba <= capacity && blocks <= capacity - lba;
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
        debugprintf("Read process: %s\n", x.what());
    }
    return got;
}

} // namespace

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
    put64(p + 36, uint64_t(int64_t(atoi(connection->target_name.c_str()))));
    r->used_bytes_length = 96;
    return true;
}

CSPSupportedVPDPayload::CSPSupportedVPDPayload(iscsi_connection *connection, iscsi_msg *msg,
                                               const iscsi_status_record *status)
    : CSPDataInPayload(connection, msg, status), pages{0x00, 0x83, 0x80}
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

bool CSPReadCapacityPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    const uint32_t sector = connection->leaf_image != nullptr ? connection->leaf_image->logical_sector_size : 0;
    int64_t last = sector == 0 ? -1 : int64_t(iscsi_disk_bytes(connection)) / int64_t(sector) - 1;
    iscsi_put32(p, last > 0x7fffffff ? 0xffffffffu : uint32_t(last));
    iscsi_put32(p + 4, sector);
    connection->rspBuffer->used_bytes_length = 8;
    return true;
}

bool CSPServiceActionInPayload::Fill()
{
    uint8_t *p = connection->rspBuffer->buffer;
    const uint32_t sector = connection->leaf_image != nullptr ? connection->leaf_image->logical_sector_size : 0;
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

void CSPModeSensePayload::WriteHeader(uint8_t modeDataLength)
{
    uint8_t *p = connection->rspBuffer->buffer;
    p[0] = modeDataLength;
    p[1] = 0x00;
    // DPOFUA; WP when the image is opened read-only, so the initiator does not write.
    p[2] = uint8_t(0x10 | (read_only(connection) ? 0x80 : 0x00));
    p[3] = 0x04;
}

bool CSPVendorSpecificPayload::Fill()
{
    WriteHeader(0x07);
    iscsi_put24(connection->rspBuffer->buffer + 5, connection->block_size);
    connection->rspBuffer->used_bytes_length = 8;
    return true;
}

void CSPCachingParamsMPPayload::WritePage()
{
    uint8_t *p = connection->rspBuffer->buffer + connection->rspBuffer->offset;
    memset(p, 0, 20);
    p[0] = 0x08;
    p[1] = 0x12;
    p[2] = 0x01;
}

bool CSPCachingParamsMPPayload::Fill()
{
    WriteHeader(0x1b);
    connection->rspBuffer->offset = 8;
    WritePage();
    connection->rspBuffer->offset = 0;
    connection->rspBuffer->used_bytes_length = 28;
    return true;
}

void CSPInfoExceptionCrtlMPPayload::WritePage()
{
    uint8_t *p = connection->rspBuffer->buffer + connection->rspBuffer->offset;
    memset(p, 0, 12);
    p[0] = 0x1c;
    p[1] = 0x0a;
}

bool CSPInfoExceptionCrtlMPPayload::Fill()
{
    WriteHeader(0x13);
    connection->rspBuffer->offset = 8;
    WritePage();
    connection->rspBuffer->offset = 0;
    connection->rspBuffer->used_bytes_length = 20;
    return true;
}

bool CSPReturnAllMPPayload::Fill()
{
    WriteHeader(0x27);
    CSPCachingParamsMPPayload *caching = new CSPCachingParamsMPPayload(connection, msg, nullptr);
    CSPInfoExceptionCrtlMPPayload *exceptions = new CSPInfoExceptionCrtlMPPayload(connection, msg, nullptr);
    connection->rspBuffer->offset = 8;
    caching->WritePage();
    connection->rspBuffer->offset = 28;
    exceptions->WritePage();
    connection->rspBuffer->offset = 0;
    delete caching;
    delete exceptions;
    connection->rspBuffer->used_bytes_length = 40;
    return true;
}

// ---- READ ----

CSPReadPayload::CSPReadPayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status)
    : CScsiProcessObj(connection, msg, status), body(new CSPScsiDataInBody(connection, msg, nullptr)),
      header(new CSPScsiDataInHdr(connection, msg, nullptr))
{
    const uint8_t *cdb = command(msg)->CDB;
    if (cdb[0] == 0x28) {
        lba = iscsi_get32(cdb + 2);
        blocks = iscsi_get16(cdb + 7);
    } else {
        lba = uint64_t(iscsi_get32(cdb + 2)) << 32 | iscsi_get32(cdb + 6);
        blocks = iscsi_get32(cdb + 10);
    }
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

errinfo *CSPReadPayload::SendPdu(bool statusBearing, uint32_t bufferOffset, uint32_t dataSN)
{
    body->read = {true, statusBearing, bufferOffset, dataSN};
    if (statusBearing) {
        body->read.residual = residual.residual;
        body->read.residual_flags = residual.residual_flags;
    }
    header->read = body->read;
    body->Fill();
    header->Fill();
    return iscsi_msg_send(connection);
}

errinfo *CSPReadPayload::SendCheckCondition(uint8_t senseKey, uint16_t ascq)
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
    return iscsi_msg_send(connection);
}

int32_t CSPReadPayload::ReadAt(int64_t at, int32_t n)
{
    return read_disk(connection, at, connection->rspBuffer->buffer, n);
}

bool CSPReadPayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    const bool trace = KP_DEBUG_ON(5) || (KpTrace & 0x10) != 0;
    if (trace)
        debugprintf("Read process: offset = %s, count = %d\n", longtostr(long(start)), int(length));
    errinfo *e = nullptr;
    // The disk keeps no protection information to check or send.
    if ((command(msg)->CDB[1] >> 5) != 0) {
        e = SendCheckCondition(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    } else if (!range_on_disk(connection, lba, blocks)) {
        e = SendCheckCondition(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    } else if (length == 0) {
        // No data: a SCSI Response, as initiators drop a Data-In without any.
        e = SendCheckCondition(SENSE_NO_SENSE, ASC_NONE);
    } else if (int64_t(iscsi_segment_limit(connection)) >= length) {
        const int32_t n = int32_t(length);
        if (ReadAt(start, n) < n) {
            e = SendCheckCondition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        } else {
            connection->rspBuffer->used_bytes_length = n;
            e = SendPdu(true, 0, 0);
        }
    } else {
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
                e = SendCheckCondition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
                break;
            }
            connection->rspBuffer->offset = 0;
            connection->rspBuffer->used_bytes_length = count;
            // A PDU the connection did not take ends the command and the connection: the peer
            // is gone or stopped reading.
            e = SendPdu(remaining - count == 0, uint32_t(length - remaining), i);
            if (e != nullptr) break;
            remaining -= count;
            done += count;
            i++;
        }
    }
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        msg_free(e);
        return false;
    }
    return true;
}

// ---- WRITE and Data-Out ----

CSPWritePayload::CSPWritePayload(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status)
    : CScsiProcessObj(connection, msg, status)
{
    if (msg->hdr.opcode != 0x01) return;
    const uint8_t *cdb = command(msg)->CDB;
    // VERIFY(10) and (16) lay out their CDBs as WRITE(10) and (16) do.
    if (cdb[0] == 0x2a || cdb[0] == 0x2f) {
        lba = iscsi_get32(cdb + 2);
        blocks = iscsi_get16(cdb + 7);
    } else {
        lba = uint64_t(iscsi_get32(cdb + 2)) << 32 | iscsi_get32(cdb + 6);
        blocks = iscsi_get32(cdb + 10);
    }
    protect = cdb[1] >> 5;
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

bool CSPWritePayload::Fill()
{
    if (!image_is_vhdx(connection)) return false;
    connection->rspBuffer->used_bytes_length = 0;
    const iscsi_scsi_cmd_req *cmd = command(msg);
    const uint32_t e = cmd->ExpectedDataTransferLength;
    const uint32_t i = uint32_t(msg->pblength);
    const uint64_t bs = connection->block_size;
    if (read_only(connection)) {
        Refuse(SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
        return true;
    }
    // The disk keeps no protection information: such data would be stored as blocks.
    if (protect != 0) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // The blocks the CDB names must lie on the disk. The test is made in blocks: the byte
    // offset of an address near 2^64 wraps onto other blocks.
    if (bs == 0 || !range_on_disk(connection, lba, blocks)) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return true;
    }
    if (i > e) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // Only the blocks the CDB names are written, and no more than the initiator sends.
    const uint64_t cdbBytes = blocks * bs;
    const uint32_t n = uint32_t(std::min<uint64_t>(cdbBytes, e));
    if (i < n && TransfersFull()) return true;
    if (!WriteAt(start, msg->data, int32_t(std::min(i, n)))) {
        Refuse(SENSE_MEDIUM_ERROR, ASC_WRITE_ERROR);
        return true;
    }
    status.word1 = SCSI_STATUS_GOOD;
    iscsi_set_residual(status, cdbBytes, e);
    if (i >= n) return true;
    Solicit(n, i, false);
    return true;
}

bool CSPWritePayload::TransfersFull()
{
    if (connection->pending_writes.size() < ISCSI_MAX_PENDING_WRITES) return false;
    // More transfers waiting for their data than the window admits: the task set is full.
    connection->rspBuffer->used_bytes_length = 0;
    status.word1 = SCSI_STATUS_TASK_SET_FULL;
    status.residual = 0;
    status.residual_flags = 0;
    r2t_due = false;
    return true;
}

void CSPWritePayload::Solicit(uint32_t total, uint32_t received, bool compare)
{
    const uint32_t t = connection->write_seq++;
    iscsi_pending_write p;
    p.itt = command(msg)->InitiatorTaskTag;
    p.total = total;
    p.start = start;
    p.next_r2tsn = 1;
    p.remaining = total - received;
    p.compare = compare;
    p.residual = status.residual;
    p.residual_flags = status.residual_flags;
    const uint32_t desired = uint32_t(std::min<int32_t>(int32_t(total - received), iscsi_segment_limit(connection)));
    p.burst_end = received + desired;
    connection->pending_writes.emplace(t, p);
    DueR2T(received, desired, 0, t);
}

CScsiProcessObj *CSPWritePayload::NextStage()
{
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
    auto it = connection->pending_writes.find(t);
    // A tag is the transfer's only together with its command's task tag.
    if (it == connection->pending_writes.end() || it->second.itt != req->InitiatorTaskTag) {
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_NONE);
        return true;
    }
    iscsi_pending_write &p = it->second;
    // Data beyond the transfer would land on blocks the command never named.
    if (uint64_t(b) + l > p.total || l > p.remaining) {
        connection->pending_writes.erase(it);
        Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return true;
    }
    // A VERIFY's transfer ends at its first difference: its answer is known.
    if (p.compare) {
        if (!CompareAt(p.start + b, msg->data, int32_t(l))) {
            connection->pending_writes.erase(it);
            return true;
        }
    } else if (!WriteAt(p.start + b, msg->data, int32_t(l))) {
        connection->pending_writes.erase(it);
        Refuse(SENSE_MEDIUM_ERROR, ASC_WRITE_ERROR);
        return true;
    }
    p.remaining -= l;
    const uint32_t end = b + l;
    status.word1 = SCSI_STATUS_GOOD;
    if (end == p.total) {
        status.residual = p.residual;
        status.residual_flags = p.residual_flags;
        connection->pending_writes.erase(it);
        return true;
    }
    // An R2T's data may come in several Data-Out PDUs: the next R2T follows its last one.
    if (end < p.burst_end && (msg->hdr.opcodeSpecificHeader[0] & 0x80) == 0) {
        msg->no_answer = true;
        return true;
    }
    const uint32_t desired = std::min<uint32_t>(p.total - end, uint32_t(iscsi_segment_limit(connection)));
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
