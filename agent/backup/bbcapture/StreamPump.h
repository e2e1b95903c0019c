// StreamPump: copies the allocated extents of a built image (a sparse source
// stream) into a target stream, with CPU throttling, the job's cancel test,
// progress messages on the agent bus and the run's statistics in the
// thread's backup-client state. RunSparse writes a full image back to back;
// RunSyntheticBackup writes an incremental image into an appliance file,
// having the appliance copy every run the source reports as unchanged in the
// previous image instead of moving its bytes.
//
// With the restore switch set, Run copies an image back instead: every
// allocated extent of the source to the same offset of the target, on the
// caller's thread or through a reader and a writer thread over a bounded
// queue (StreamReaderWriter). The incremental recoveries place the source's
// bytes, read back to back, at the extents of a target volume.
//
// Thread safety: a pump is built for one copy, run once on its caller's
// thread and destroyed by its creator; pumps with streams of their own may
// run on several threads, but only one synthetic backup runs in a process at
// a time (a second one is refused while the first runs). Every failure is
// thrown: a std::runtime_error with a fixed text before the run starts, a
// plain std::exception once the run has reported its failure. The restored
// bytes total and the restore quit flag are shared by every pump of the
// process.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "agentbase/appcommon/CpuThrottle.h"
#include "agentbase/records/JobStatus.h"
#include "liblocal/kp_attrlist.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>

struct bxr_t;
struct mm_handle;
struct dfile_info_t;

// The job as throttling sees it and hands back to the pump.
class ThrottleJobStatus : public libappcommon::JobStatus
{
  public:
    const char *assetName = nullptr; // borrowed
    const char *jobId = nullptr;     // borrowed
    const char *taskId = nullptr;    // borrowed
    uint64_t bytesDone = 0;          // bytes written so far
    int64_t bytesTotal = 0;          // bytes of all extents
};

// Where incremental image recovery reports its progress: the resource
// manager's session and the server it runs on.
struct RestoreProgress {
    unsigned long rmSession = 0;      // the resource-manager session
    const char *serverName = nullptr; // borrowed
};

// Bytes every restore of the process has written so far (under its own lock).
uint64_t restored_bytes_total();
// Adds n to the restored bytes total.
void add_restored_bytes(uint64_t n);
// Sets the restored bytes total to 0.
void reset_restored_bytes();
// Set by the multi-stream restore to stop every restore of the process after its current extent.
extern std::atomic<bool> restoreQuit;

class StreamPump : public libappcommon::ThrottleCBWithJobStatus
{
  public:
    // source and target are borrowed (null is refused by Run); jobAttrs
    // (borrowed, may be null) holds "SS_NAME_VAR", "JOB_ID", "TASK_ID" and
    // the cancel list. chunkSize is the largest count of one target Write,
    // bufferSize of one source Read; throttleValue throttles when 1 to 99.
    StreamPump(Stream *source, Stream *target, attrlist jobAttrs, uint32_t chunkSize, uint32_t bufferSize,
               uint32_t throttleValue);
    ~StreamPump() override = default;

    // Checks the streams and the chunk size, then copies: RunSparse without
    // the restore switch; with it RunReaderWriter when the reader/writer
    // switch is set, else RunDestructiveRestore.
    void Run();
    // The restore switch.
    void SetRestore(bool on) { restore = on; }
    // Where incremental image recovery starts reading the source.
    void SetStartOffset(int64_t offset) { startOffset = offset; }
    // Where incremental image recovery reports progress (borrowed; null: nowhere).
    void SetProgressRecord(const RestoreProgress *record) { progress = record; }
    // The restore stream's number, the reader/writer switch and the
    // shared-total switch (each copied).
    void SetStreamOptions(const int32_t &number, const bool &readerWriter, const bool &sharedTotal);
    // Copies every allocated extent of the source to the same offset of the
    // target; fails unless every byte was written.
    void RunDestructiveRestore();
    // RunDestructiveRestore through a StreamReaderWriter.
    void RunReaderWriter();
    // Reads the source back to back from the start offset into the extents
    // of the target volume, through a writer thread.
    void IncrImageRecoveryThreaded();
    // IncrImageRecoveryThreaded on the caller's thread alone.
    void IncrImageRecovery();
    // RunSparse with the writing on a writer thread.
    void RunSparseThreaded();
    // Writes the source's allocated extents to the target back to back.
    void RunSparse();
    // Writes an incremental image into the appliance file targetFd, which
    // the target (a BQZQStream) is opened on. handle and record (both or
    // neither) receive pre-commit reports; copyMode says the target file is
    // a fast copy of the previous image, so unchanged runs are not written.
    void RunSyntheticBackup(int targetFd, mm_handle *handle, const dfile_info_t *record, bool copyMode);
    // Publishes the throttled or resumed state of status's job.
    void OnThrottleChange(bool throttled, int64_t pauseMs, ThrottleJobStatus *status);
    // CPU throttling's call; the pump hands it only its own ThrottleJobStatus.
    void notifyThrottleState(bool throttled, int64_t sleptMs, libappcommon::JobStatus *job) override;

  private:
    struct Run_;

    Stream *source;                            // read (borrowed); sparse in every mode that lists extents
    Stream *target;                            // written (borrowed)
    attrlist jobAttrs;                         // the job's attributes (borrowed)
    uint32_t chunkSize;                        // largest count of one Write
    uint32_t bufferSize;                       // largest count of one Read
    uint32_t throttleValue;                    // percent of CPU; throttled when 1 to 99
    bool restore = false;                      // Run restores
    int64_t startOffset = 0;                   // incremental recovery's first source byte
    const RestoreProgress *progress = nullptr; // borrowed, or null
    bool readerWriter = false;                 // restores run a reader and a writer thread
    bool sharedTotal = false;                  // restored pieces count into the process total
    int32_t streamNumber = 0;                  // of the messages
};

// One chunk of a reader/writer restore: data read at an image position, or
// the reader's end.
struct StreamChunk {
    std::unique_ptr<uint8_t[]> data; // exactly length bytes
    uint32_t length = 0;             // bytes read into data
    int64_t position = 0;            // where they go in the target
    bool end = false;                // the reader has finished
};

// The reader and writer threads of one restore: the reader queues the
// source's extents in chunks, the writer writes each at its position.
// A failure of either (or an incomplete copy) fails the run.
//
// Thread safety: one mutex guards the queue, the flags and the counters the
// threads share; the reader waits while 12 chunks are queued, the writer
// while none is.
class StreamReaderWriter
{
  public:
    // source and target are borrowed.
    StreamReaderWriter(SparseStream *source, Stream *target, uint32_t bufferSize, uint32_t chunkSize,
                       int32_t streamNumber);
    StreamReaderWriter(const StreamReaderWriter &) = delete;
    StreamReaderWriter &operator=(const StreamReaderWriter &) = delete;

    // Runs both threads and waits for them; throws a plain std::exception
    // after its message when a thread could not be started, either failed
    // or fewer bytes were written than the extents hold.
    void RunStreamReaderWriter();
    // The reader's body.
    void ReadProducerThread();
    // The writer's body.
    void WriteConsumerThread();

    // What a watcher may look at while the run goes on.
    size_t Queued();
    bool ReaderWaiting();
    uint64_t BytesWritten();

    static constexpr uint32_t QUEUE_LIMIT = 12;

  private:
    // Queues chunk unless the quit flag is set; waits while the queue is full.
    void Queue(StreamChunk chunk);
    // Sets the quit flag with why (the first reason stays) and wakes every waiter.
    void Stop(const std::string &why);

    SparseStream *source;              // borrowed
    Stream *target;                    // borrowed
    uint32_t queueLimit = QUEUE_LIMIT; // chunks the queue holds at most
    bool quit = false;                 // stops both threads
    std::mutex lock;                   // guards everything below
    std::condition_variable notEmpty;  // the writer waits on it
    std::condition_variable notFull;   // the reader waits on it
    std::deque<StreamChunk> queue;     // first in, first out
    uint32_t bufferSize;               // bytes of one chunk at most
    uint64_t bytesRead = 0;            // by the reader
    uint64_t total = 0;                // bytes of all extents
    uint64_t bytesWritten = 0;         // by the writer
    uint32_t chunkSize;                // largest count of one Write
    int32_t streamNumber;              // of the messages
    bxr_t *caller = nullptr;           // the calling thread's client state
    bool readerWaiting = false;        // the reader waits for room
    std::string failure;               // why the run failed, empty while it has not
};
