// The compact form in which the image reader's fuzz inputs carry a VHDX
// file: the file's length, then runs of bytes at their offsets; every
// other byte of the file is zero. Images are megabytes of mostly zeros, so
// seeds stay small while the reader still sees whole files. Both the target
// and the seed writer use it.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <algorithm>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace vdffuzz
{

constexpr uint64_t MAX_FILE = uint64_t(64) << 20; // longest file an input describes

// One run of the file's bytes.
struct run {
    uint64_t offset;
    std::string bytes;
};

inline void put_le(std::string &out, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        out.push_back(char(v >> (8 * i)));
}

// The compact form of a whole file: runs of non-zero bytes (zero gaps
// shorter than 64 bytes stay inside a run), each at most 65535 bytes.
inline std::string encode(const std::string &file)
{
    std::string out;
    put_le(out, file.size(), 8);
    size_t i = 0;
    while (i < file.size()) {
        if (file[i] == 0) {
            i++;
            continue;
        }
        size_t start = i, end = i, zeros = 0;
        while (i < file.size() && i - start < 65535 && zeros < 64) {
            zeros = file[i] == 0 ? zeros + 1 : 0;
            i++;
            if (zeros == 0) end = i;
        }
        put_le(out, start, 8);
        put_le(out, end - start, 2);
        out.append(file, start, end - start);
        i = end;
    }
    return out;
}

// A read-only stream over the file an input describes.
class SparseFileStream : public Stream
{
  public:
    SparseFileStream(const uint8_t *data, size_t size)
    {
        size_t at = 0;
        auto get = [&](int n) {
            uint64_t v = 0;
            for (int i = 0; i < n && at < size; i++, at++)
                v |= uint64_t(data[at]) << (8 * i);
            return v;
        };
        length = std::min<uint64_t>(get(8), MAX_FILE);
        while (at < size) {
            uint64_t offset = get(8);
            size_t n = std::min<size_t>(size_t(get(2)), size - at);
            if (offset < length)
                runs.push_back({offset, std::string(reinterpret_cast<const char *>(data + at), n)});
            at += n;
        }
    }
    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return int64_t(length); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Flush() override {}
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override
    {
        if (position < 0 || uint64_t(position) >= length || count <= 0) return 0;
        uint64_t n = std::min<uint64_t>(uint64_t(count), length - uint64_t(position));
        uint8_t *out = buffer + offset;
        memset(out, 0, n);
        for (const run &r : runs) {
            uint64_t from = std::max<uint64_t>(r.offset, uint64_t(position));
            uint64_t to = std::min<uint64_t>(r.offset + r.bytes.size(), uint64_t(position) + n);
            if (from < to)
                memcpy(out + (from - uint64_t(position)), r.bytes.data() + (from - r.offset), to - from);
        }
        position += int64_t(n);
        return int32_t(n);
    }
    int64_t Seek(int64_t offset, int32_t) override { return position = offset; }
    void SetLength(int64_t) override {}
    int32_t Write(const uint8_t *, int32_t, int32_t) override { return 0; }

  private:
    uint64_t length = 0;
    int64_t position = 0;
    std::vector<run> runs;
};

} // namespace vdffuzz
