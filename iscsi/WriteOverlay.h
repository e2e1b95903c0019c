// What an initiator writes to a disk served read-write: the written bytes
// kept in a private temporary file at their own disk offsets, over the
// served disk, which is only ever read. The backup's images never take a
// write, so a session cannot change a stored backup, and the initiator
// still reads back what it wrote for as long as the target runs.
//
// Thread safety: one thread uses an overlay at a time; it takes no locks.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <map>
#include <stdint.h>
#include <string>

class WriteOverlay
{
  public:
    // An overlay over disk (borrowed; it must outlive the overlay) of length
    // bytes, its file made in folder (empty: $TMPDIR, else /tmp), mode 0600
    // and unlinked from the start. Throws std::runtime_error with the folder
    // and the reason when no such file can be made.
    WriteOverlay(Stream *disk, int64_t length, const std::string &folder = "");
    ~WriteOverlay();
    WriteOverlay(const WriteOverlay &) = delete;
    WriteOverlay &operator=(const WriteOverlay &) = delete;

    // Keeps n bytes of data at byte offset at of the disk. False when the
    // range leaves the disk or the file did not take every byte; the range
    // is then not taken as written (its content is undefined, as after any
    // failed WRITE).
    bool Write(int64_t at, const uint8_t *data, int32_t n);
    // Reads n bytes at byte offset at into buffer: the written parts from the
    // file, the rest from the disk. Returns how many bytes from the start of
    // the range were delivered; fewer than n when the file or the disk fails.
    // The disk's exceptions pass through.
    int32_t Read(int64_t at, uint8_t *buffer, int32_t n);
    // Forces what was written to the file's storage; false when that fails.
    bool Flush();
    // The written ranges, start to end (exclusive); ranges that touch are one.
    const std::map<int64_t, int64_t> &Ranges() const { return ranges; }

  private:
    // Reads n bytes of the disk at at into buffer; the bytes delivered.
    int32_t ReadDisk(int64_t at, uint8_t *buffer, int32_t n);
    // Reads n bytes of the file at at into buffer; the bytes delivered.
    int32_t ReadFile(int64_t at, uint8_t *buffer, int32_t n);

    Stream *disk;
    int64_t length;
    int fd = -1;
    // start -> end of each written range, disjoint and never touching.
    std::map<int64_t, int64_t> ranges;
};
