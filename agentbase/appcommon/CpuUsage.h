// CpuUsage: the process's sampler of the host's CPU utilisation. One thread
// reads the first line of the stat file (normally /proc/stat) once per sample
// interval and keeps the utilisation of the last interval; readers only copy
// that value.
//
// Thread safety: getCpuUtilization, start and stop may be called from any
// thread. The utilisation and the previous counters are written only by the
// sampling step under an exclusive lock and read under a shared one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace libappcommon
{

class CpuUsage
{
  public:
    // A sampler that is not started; utilisation -1. statFile is the file read.
    explicit CpuUsage(std::string statFile = "/proc/stat");
    ~CpuUsage();
    CpuUsage(const CpuUsage &) = delete;
    CpuUsage &operator=(const CpuUsage &) = delete;

    // The last utilisation in percent, -1 when none is known. Starts the
    // sampler first when it has not started.
    double getCpuUtilization();
    // The last utilisation without starting anything.
    double lastUtilization();
    // Takes the first reading and starts the sampler thread; without a
    // readable stat file nothing starts and the next reading tries again.
    void start();
    // Stops the thread, waiting for a running sample; the utilisation becomes
    // -1 for good (the sampler is not started again).
    void stop();
    // One sample: the utilisation of the span since the previous counters.
    void calculateCpuUtilization();

  private:
    void workerThread();

    std::string statFile;
    std::atomic<bool> started{false}; // the first reading was taken
    std::thread thread;        // the sampler thread; not joinable when none runs
    int32_t intervalMs = 3000; // copied from the settings when the thread starts
    double utilization = -1;   // guarded by valueLock
    uint64_t prevUser = 0, prevNice = 0, prevSystem = 0, prevIdle = 0; // guarded by valueLock
    std::shared_mutex valueLock;
    std::timed_mutex startLock;   // serialises start and stop
    std::mutex taskLock;          // held while a sample runs and while stopping
    std::condition_variable wake; // ends the thread's sleep early on stop
    bool stopFlag = false;        // guarded by taskLock
};

// Replaces the process's sampler with a new one that is not started.
CpuUsage &createCpuUsage();
// The process's sampler, made on first use.
CpuUsage &processCpuUsage();
// Stops and destroys the process's sampler; a later throttle makes a new one.
void shutdownCpuThrottling();

} // namespace libappcommon
