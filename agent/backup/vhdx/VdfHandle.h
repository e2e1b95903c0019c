// The VHDX file reader: a VdfHandle is an opened image read for its
// geometry, its parent's path and its block allocation table, and the
// lookups that turn virtual offsets into file offsets through that table.
//
// The file comes from outside (the appliance, a share, a local file): every
// count, offset and length it holds is checked against the bytes read and
// the file's length before it is used, the geometry must lie inside the
// format's limits (block size a power of two from 1 MiB to 256 MiB, logical
// sector 512 or 4096, virtual size from 1 byte to 64 TiB), and a lookup
// outside the table answers "not present". Only the identifier, the first
// region table, the metadata region and the BAT are read.
//
// Thread safety: opening and closing belong to one thread. The lookups only
// read the handle, so several threads may use one handle at once as long as
// none reads through its stream.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"
#include "agent/backup/bbcapture/Stream.h"

#include <stdint.h>
#include <string>
#include <vector>

class KpStream;

constexpr size_t VDF_PATH_MAX = 12288; // characters of a path the handle keeps

struct VdfHandle {
    int32_t vdfType = 0;              // 1 a file starting with "vhdx", -1 anything else, 0 before probing
    int32_t diskType = 0;             // 0 fixed (blocks left allocated), 1 dynamic, 2 differencing
    uint64_t virtualDiskSize = 0;     // bytes of the virtual disk
    uint32_t blockSize = 0;           // bytes of a payload block
    uint32_t chunkRatio = 0;          // payload blocks per sector bitmap block
    uint32_t physicalSectorSize = 0;  // as the image says
    uint32_t logicalSectorSize = 0;   // as the image says
    uint32_t bitmapBytesPerBlock = 0; // sector bitmap bytes that cover one block
    std::vector<uint64_t> bat;        // the whole BAT region as read
    uint32_t batSize = 0;             // bytes of the BAT region
    uint64_t batOffset = 0;           // where the BAT region lies in the file
    Stream *stream = nullptr;         // the file (owned once the open succeeded)
    std::wstring path;                // the file's path, when known
    bool parentFound = false;         // the parent locator held "relative_path"
    std::wstring parentPath;          // its value
    bool hasParent = false;           // the has-parent bit of the file parameters
    uint64_t fileLength = 0;          // bytes of the file
};

// Opens the image behind stream (path may be null). Null when the file is
// not a VHDX this reader accepts; the reason is posted as a message and the
// caller keeps its stream. A failure of the stream while probing the type is
// thrown. The handle owns the stream on success; free it with CloseVdf.
VdfHandle *OpenVdf(Stream *stream, const wchar_t *path);

// Opens an existing local image read-only (readOnly) or read-write; never
// creates one. stream, when given, is the local-file stream to use. Null on
// failure, and then the stream (the caller's too) is destroyed.
VdfHandle *OpenVdfFile(const wchar_t *path, bool readOnly, KpStream *stream);

// Probes the first 512 bytes for "vhdx" and sets vdfType; returns it (0 for
// a null handle, with message 115671 posted).
int32_t GetVdfType(VdfHandle *handle);

// File offset of block's payload, or 0 when it is not present (state bit 2
// clear, an offset below 1 MiB or past the file, or an index past the BAT).
// state gets the entry's low 3 bits (0 past the BAT).
uint64_t GetPayloadEntry(const VdfHandle *handle, uint64_t block, uint32_t *state);
// File offset of the byte at virtual offset, or 0 when its block is not present.
uint64_t VirtualToFileOffset(const VdfHandle *handle, uint64_t virtualOffset);
// File offset of the sector bitmap byte that holds virtual offset's sector,
// or 0 when its chunk has no sector bitmap block (an entry below 1 MiB, one
// past the file, or an index past the BAT).
uint64_t SectorBitmapByteOffset(const VdfHandle *handle, uint64_t virtualOffset);

// Reads count bytes at offset of stream into buffer, in positioned reads of at most slice bytes;
// every byte must lie inside the stream's fileLength bytes. Throws std::runtime_error(why) when
// they do not, or when the stream delivers nothing before count bytes were read.
void VdfReadExact(Stream *stream, uint64_t fileLength, uint64_t offset, uint8_t *buffer, uint64_t count,
                  uint64_t slice, const char *why);
// Whether the 16 GUID bytes at stored are the GUID that text names.
bool VdfGuidIs(const uint8_t *stored, const wchar_t *text);

// Closes and deletes the stream and frees the handle (null ignored).
void CloseVdf(VdfHandle *handle);

// Appends each run of set bits of the count bytes at bitmap (bit 0 first) as
// an extent of unit bytes per bit.
void BitmapToExtents(const uint8_t *bitmap, uint32_t count, uint64_t unit, std::vector<DiskExtent> &extents);
// Logs every extent (debug level 5) and prints their count and total length.
void DumpExtents(const std::vector<DiskExtent> &extents);
