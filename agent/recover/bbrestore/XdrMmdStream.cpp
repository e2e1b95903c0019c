// The record stream over a direct-access retrieve.
#include "agent/recover/bbrestore/XdrMmdStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/storage/irecover.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr int32_t PIECE = 524288; // bytes of one get-bytes call
constexpr int FLUSH_REQUEST = 6;  // the XDR control request a flush passes on

const XdrMmdRetrieve MEDIA_DAEMON = {mm_dar_retrieve, mm_read_rlist, xdrimmediate_detach};

// With x_op XDR_FREE the XDR filter releases what the structure points to, not the structure
// itself, so the head node needs its own free. The nodes and arrays hung into such a list
// therefore have to come from the malloc family, as calloc and realloc supply them here.
void free_rlist(rlist_t *list)
{
    if (list == nullptr) return;
    XDR fx{};
    fx.x_op = XDR_FREE;
    xdr_rlist_t(&fx, list);
    free(list);
}

// Appends one range to entry's last chunk node (made when there is none); false out of memory.
bool add_range(rlist_t *entry, uint64_t offset, uint64_t length)
{
    if (entry->chunks == nullptr) {
        // The zeroed node starts with a null chunks_val and a length of 0, so the realloc below
        // acts as a plain malloc for the first range.
        entry->chunks = static_cast<rchnk_t *>(calloc(1, sizeof(rchnk_t)));
        if (entry->chunks == nullptr) return false;
    }
    rchnk_t *node = entry->chunks;
    clist_t *grown =
        static_cast<clist_t *>(realloc(node->chunks_val, (node->chunks_len + 1) * sizeof(clist_t)));
    // A failed realloc leaves the old array valid and still owned by the node, so the caller can
    // free the whole list as usual.
    if (grown == nullptr) return false;
    node->chunks_val = grown;
    node->chunks_val[node->chunks_len++] = {offset, length, 0};
    return true;
}

} // namespace

XdrMmdStream::XdrMmdStream(mm_handle *mediaHandle, recstream_info *request,
                           const std::vector<XdrMmdSegment> *segments, const XdrMmdRetrieve *retrieve)
    : mediaHandle(mediaHandle), request(request), segments(segments),
      retrieve(retrieve != nullptr ? *retrieve : MEDIA_DAEMON)
{
}

XdrMmdStream::~XdrMmdStream()
{
    if (xdr != nullptr && retrieve.detach != nullptr) retrieve.detach(xdr);
}

int32_t XdrMmdStream::SeekRecords(int64_t offset, int64_t count)
{
    // Read before the old list is freed. These two values are put on the new list's head at the
    // end, in place of the ones its first segment gave it.
    int64_t keepFirst = 0, keepLast = 0;
    if (request->rlist != nullptr) {
        keepFirst = request->rlist->first;
        keepLast = request->rlist->last;
    }
    free_rlist(request->rlist);
    request->rlist = nullptr;

    rlist_t *head = nullptr, *tail = nullptr;
    // A negative offset or count is taken as 0. With a count of 0 the loop does not run, the
    // request gets a null list, and the media layer is still called.
    uint64_t at = offset > 0 ? uint64_t(offset) : 0, left = count > 0 ? uint64_t(count) : 0;
    // The data offset at which segment i starts; it never passes at while segments are being
    // skipped.
    uint64_t d = 0;
    bool failed = false;
    for (size_t i = 0; left > 0 && !failed; i++) {
        if (i >= segments->size()) {
            // The save set ends before the range does: bytes would be missing.
            failed = true;
            break;
        }
        const XdrMmdSegment &seg = (*segments)[i];
        if (d + seg.length <= at) {
            d += seg.length;
            continue;
        }
        // With segments of 100 and 50 bytes, offset 80 and count 40, the first pass takes min(40,
        // 100 - 80) = 20 bytes at segment offset 80. That leaves at = 100, left = 20 and d = 100,
        // so the second pass takes 20 bytes at segment offset 0.
        uint64_t n = std::min(left, d + seg.length - at);
        // Only the last entry is compared, so the list stays in data order: neighbouring segments
        // of one ssid share an entry, and an ssid that comes back after another gets a new one.
        if (tail == nullptr || memcmp(&tail->ssid, &seg.ssid, sizeof seg.ssid) != 0) {
            rlist_t *entry = static_cast<rlist_t *>(calloc(1, sizeof(rlist_t)));
            if (entry == nullptr) {
                failed = true;
                break;
            }
            entry->ssid = seg.ssid;
            entry->first = seg.first;
            entry->last = seg.last;
            (tail == nullptr ? head : tail->next) = entry;
            tail = entry;
        }
        if (!add_range(tail, at - d, n)) {
            failed = true;
            break;
        }
        at += n;
        left -= n;
        d += seg.length;
    }
    if (failed) {
        // The request's list is already null here and no media call has been made, so a later
        // SeekRecords starts from a consistent state.
        free_rlist(head);
        throw std::runtime_error("XdrMmdStream::Seek encountered error.\n");
    }
    if (head != nullptr) {
        head->first = keepFirst;
        head->last = keepLast;
    }
    // From here the list belongs to the request; the next SeekRecords frees it.
    request->rlist = head;

    try {
        if (started == 1) {
            errfailure::raise(retrieve.next(mediaHandle, &request->rlist, uint32_t(request->w[1]), xdr));
        } else {
            errfailure::raise(retrieve.start(mediaHandle, request, &xdr));
            // Set only once the start has passed without an error, so after a refused start the
            // next call starts again instead of re-aiming a stream that does not exist.
            started = 1;
        }
    } catch (const errfailure &) {
        // The stream's readers know the refusal by this text alone.
        throw std::runtime_error("XdrMmdStream::Seek mm_read_rlist encountered error.\n");
    }
    return 1;
}

void XdrMmdStream::Flush()
{
    // Before the first SeekRecords there is no stream and the flush does nothing; the control
    // operation's result is not looked at.
    if (xdr != nullptr && xdr->x_ops != nullptr && xdr->x_ops->x_control != nullptr)
        xdr->x_ops->x_control(xdr, FLUSH_REQUEST, nullptr);
}

int32_t XdrMmdStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (!canRead)
        throw std::runtime_error("XdrMmdStream::Read operation not supported on Write only stream.\n");
    if (count < 0) throw std::runtime_error("XdrMmdStream::getbytes encountered error.");
    // Whole pieces and then the remainder: every byte asked for is delivered or the read fails.
    int32_t done = 0;
    while (done < count) {
        // A count of 1200000 is read as 524288, 524288 and 151424 bytes. A count of 0 makes no
        // call and returns 0.
        int32_t piece = std::min(PIECE, count - done);
        // A read before the first SeekRecords has no stream and fails just like a refused get.
        if (xdr == nullptr ||
            !xdr_getbytes(xdr, reinterpret_cast<char *>(buffer + offset + done), unsigned(piece))) {
            msg_print(42943, 55000, MSG_DEST_STDERR, "xdr_getbytes failed\n");
            BB_TRACE(3, "XdrMmdStream::getbytes encountered error.\n");
            throw std::runtime_error("XdrMmdStream::getbytes encountered error.");
        }
        done += piece;
    }
    BB_TRACE(2, "All bytes read\n");
    return count;
}

int64_t XdrMmdStream::Seek(int64_t, int32_t)
{
    throw std::runtime_error("XdrMmdStream::Seek(offset, location) is not supported.\n");
}

int32_t XdrMmdStream::Write(const uint8_t *, int32_t, int32_t)
{
    throw std::runtime_error("XdrMmdStream::Write operation not supported on Read only stream.\n");
}
