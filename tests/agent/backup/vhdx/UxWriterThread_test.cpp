// The writer thread: items handed out, filled and queued by a producer are
// written to the target in queue order, each once (a round trip through a
// real file); a target that fails, one that takes fewer bytes than it was
// given, and a quit item each stop the writer with its error, which the
// producer then receives instead of a buffer, and nothing after the failing
// item is written.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/vhdx/UxWriterThread.h"
#include "liblocal/kp_errinfo.h"
#include "tests/support/errcaught.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string.h>
#include <string>
#include <vector>

namespace
{

constexpr int64_t ITEM = 4096;

uint8_t byteOf(int item, int64_t i)
{
    return (uint8_t)(item * 31 + i);
}

// A target that keeps what it is given and can fail at one write.
class RecordingTarget : public Stream
{
  public:
    enum Fault { None, Throws, Short };
    RecordingTarget(Fault f = None, int at = -1) : fault(f), failAt(at) {}
    bool CanRead() override { return false; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return 0; }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return true; }
    void Flush() override {}
    int32_t Read(uint8_t *, int32_t, int32_t) override { return 0; }
    int64_t Seek(int64_t o, int32_t) override { return position = o; }
    void SetLength(int64_t) override {}
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override
    {
        std::lock_guard<std::mutex> lock(m);
        int index = (int)writes.size();
        if (fault == Throws && index == failAt) throw std::runtime_error("device gone");
        int32_t taken = fault == Short && index == failAt ? count - 1 : count;
        writes.emplace_back(position, std::vector<uint8_t>(buffer + offset, buffer + offset + taken));
        position += taken;
        return taken;
    }
    size_t written()
    {
        std::lock_guard<std::mutex> lock(m);
        return writes.size();
    }
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> writes;

  private:
    std::mutex m;
    int64_t position = 0;
    Fault fault;
    int failAt;
};

std::string textOf(const errinfo *e)
{
    return e && e->text ? e->text : "";
}

// Fills item number n: length bytes at offset 16 of its buffer, for position p.
void fill(IOItem *item, int n, int64_t length, int64_t p)
{
    ASSERT_EQ(item->inUse, 0);
    for (int64_t i = 0; i < length; i++)
        item->buffer[16 + i] = byteOf(n, i);
    item->offsetInBuffer = 16;
    item->length = length;
    item->position = p;
    item->quit = 0;
}

} // namespace

TEST(UxWriterThread, WritesEveryQueuedItemOnceInQueueOrder)
{
    kptest::tempdir dir;
    std::string path = dir.file("image");
    KpStream file;
    ASSERT_TRUE(file.Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    std::vector<uint8_t> want;
    {
        UxWriterThread writer(&file, ITEM);
        writer.Start();
        for (int n = 0; n < 30;) {
            if (n % 8 == 4) {
                // Four at once, as the incremental recovery takes them.
                IOItem *four[UxWriterThread::BATCH];
                ASSERT_NO_THROW(writer.GetFreeItems(four));
                for (IOItem *item : four) {
                    ASSERT_NO_FATAL_FAILURE(fill(item, n, ITEM - 16 - n, -1));
                    ASSERT_NO_THROW(writer.queWrite(item));
                    for (int64_t i = 0; i < ITEM - 16 - n; i++)
                        want.push_back(byteOf(n, i));
                    n++;
                }
                continue;
            }
            IOItem *item = nullptr;
            ASSERT_NO_THROW(item = writer.GetFreeItem());
            // The first item is placed explicitly; every later one follows at the current position.
            ASSERT_NO_FATAL_FAILURE(fill(item, n, ITEM - 16 - n, n == 0 ? 0 : -1));
            ASSERT_NO_THROW(writer.queWrite(item));
            for (int64_t i = 0; i < ITEM - 16 - n; i++)
                want.push_back(byteOf(n, i));
            n++;
        }
        writer.SignalEnd();
        writer.WaitDone();
        EXPECT_EQ(writer.GetError(), nullptr);
        EXPECT_EQ(writer.JoinWhenStarted(), 0);
    }
    file.Close();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want);
}

struct StopCase {
    const char *name;
    RecordingTarget::Fault fault; // how the target fails, if it does
    int at;                       // the item that fails or carries the quit mark
    const char *error;            // what the producer receives
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class UxWriterThreadStops : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(UxWriterThreadStops, TheProducerReceivesTheErrorAndNothingLaterIsWritten)
{
    const StopCase &c = GetParam();
    RecordingTarget target(c.fault, c.at);
    UxWriterThread writer(&target, ITEM);
    writer.Start();
    errinfo *e = nullptr;
    int queued = 0;
    // More items than the ring holds: the producer must end up waiting for room and be woken by
    // the writer's failure rather than left waiting.
    for (int n = 0; n < 40 && e == nullptr; n++) {
        IOItem *item = nullptr;
        e = kptest::caught([&] { item = writer.GetFreeItem(); });
        if (e) break;
        ASSERT_NO_FATAL_FAILURE(fill(item, n, 100, n * 100));
        item->quit = c.fault == RecordingTarget::None && n == c.at;
        e = kptest::caught([&] { writer.queWrite(item); });
        if (!e) queued++;
    }
    ASSERT_NE(e, nullptr) << "the producer was never told";
    EXPECT_EQ(textOf(e), c.error);
    err_free(e);
    writer.SignalEnd();
    writer.WaitDone();
    EXPECT_EQ(textOf(writer.GetError() != nullptr ? writer.GetError()->info() : nullptr), c.error);
    EXPECT_LE(queued, c.at + 1 + UxWriterThread::ITEMS);
    ASSERT_EQ(target.written(), c.fault == RecordingTarget::Short ? (size_t)c.at + 1 : (size_t)c.at);
    for (int n = 0; n < c.at; n++) {
        EXPECT_EQ(target.writes[n].first, n * 100);
        EXPECT_EQ(target.writes[n].second.size(), 100u);
        EXPECT_EQ(target.writes[n].second[99], byteOf(n, 99));
    }
    IOItem *item = nullptr;
    errinfo *again = kptest::caught([&] { item = writer.GetFreeItem(); });
    EXPECT_EQ(textOf(again), c.error) << "every later call gets the error";
    EXPECT_EQ(item, nullptr);
    err_free(again);
}

const StopCase stopCases[] = {
    {"WriteFails", RecordingTarget::Throws, 4, "UxWriterThread : run stream write failed.\n"},
    {"ShortWrite", RecordingTarget::Short, 2, "UxWriterThread : run stream write failed.\n"},
    {"QuitItem", RecordingTarget::None, 6, "UxWriterThread : Quit flag set.\n"},
};

INSTANTIATE_TEST_SUITE_P(UxWriterThread, UxWriterThreadStops, ::testing::ValuesIn(stopCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UxWriterThread, EndsWithoutWritingWhenSignalledOnAnEmptyQueue)
{
    RecordingTarget target;
    UxWriterThread writer(&target, ITEM);
    writer.Start();
    writer.SignalEnd();
    writer.WaitDone();
    EXPECT_EQ(target.written(), 0u);
    EXPECT_EQ(writer.GetError(), nullptr);
}

TEST(UxWriterThread, ANullItemIsRefusedAndTheQueueGoesOn)
{
    RecordingTarget target;
    UxWriterThread writer(&target, ITEM);
    writer.Start();
    errinfo *e = kptest::caught([&] { writer.queWrite(nullptr); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 139441);
    EXPECT_EQ(textOf(e), "UxWriterThread: queWrite() failed, IOItem is NULL.\n");
    err_free(e);
    IOItem *item = nullptr;
    ASSERT_NO_THROW(item = writer.GetFreeItem());
    ASSERT_NO_FATAL_FAILURE(fill(item, 0, 10, -1));
    ASSERT_NO_THROW(writer.queWrite(item));
    writer.SignalEnd();
    writer.WaitDone();
    ASSERT_EQ(target.written(), 1u) << "the null item took no place in the queue";
    EXPECT_EQ(target.writes[0].second[9], byteOf(0, 9));
}

TEST(UxWriterThread, AProducerThatGivesUpLeavesNoWriterBehind)
{
    RecordingTarget target;
    {
        UxWriterThread writer(&target, ITEM);
        writer.Start();
        IOItem *item = nullptr;
        ASSERT_NO_THROW(item = writer.GetFreeItem());
        ASSERT_NO_FATAL_FAILURE(fill(item, 0, 10, -1));
        ASSERT_NO_THROW(writer.queWrite(item));
    }
    EXPECT_EQ(target.written(), 1u);
}
