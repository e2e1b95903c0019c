// The process's CPU utilisation sampler over the first line of /proc/stat.
#include "agentbase/appcommon/CpuUsage.h"
#include "agentbase/appcommon/ThrottlingConfig.h"
#include "liblocal/debug.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace libappcommon
{

namespace
{
// Reads the four leading counters of the "cpu" line; false when the file is
// missing (*opened false) or holds fewer than four numbers.
bool readCounters(const std::string &file, bool *opened, unsigned long long c[4])
{
    FILE *f = fopen(file.c_str(), "r");
    *opened = f != nullptr;
    if (f == nullptr) return false;
    int n = fscanf(f, "cpu %llu %llu %llu %llu", &c[0], &c[1], &c[2], &c[3]);
    fclose(f);
    return n == 4;
}

std::mutex processLock;            // guards processSampler
std::unique_ptr<CpuUsage> processSampler;
} // namespace

CpuUsage::CpuUsage(std::string file) : statFile(std::move(file)) {}

CpuUsage::~CpuUsage()
{
    stop();
}

double CpuUsage::getCpuUtilization()
{
    if (!started) start();
    return lastUtilization();
}

double CpuUsage::lastUtilization()
{
    std::shared_lock<std::shared_mutex> hold(valueLock);
    return utilization;
}

void CpuUsage::start()
{
    std::unique_lock<std::timed_mutex> hold(startLock, std::chrono::seconds(1));
    if (!hold.owns_lock() || stopFlag) return;
    if (!started) {
        unsigned long long c[4] = {0, 0, 0, 0};
        bool opened;
        readCounters(statFile, &opened, c);
        if (!opened) {
            if (KP_DEBUG_ON(1))
                debugprintf("CPU-Throttling: Failed to initialize cpu usage query, File Open for proc stat "
                            "failed.\n");
            return;
        }
        std::unique_lock<std::shared_mutex> w(valueLock);
        prevUser = c[0];
        prevNice = c[1];
        prevSystem = c[2];
        prevIdle = c[3];
        started = true;
    }
    if (!thread.joinable()) {
        intervalMs = loadThrottlingConfig().cpuUsageIntervalMs;
        thread = std::thread(&CpuUsage::workerThread, this);
    }
}

void CpuUsage::workerThread()
{
    if (KP_DEBUG_ON(5)) debugprintf("CPU-Throttling: Starting worker thread that calculates cpu usage.\n");
    std::unique_lock<std::mutex> hold(taskLock);
    while (!stopFlag) {
        try {
            calculateCpuUtilization();
        } catch (...) { // the sampling thread: a failed sample must not end it
            if (KP_DEBUG_ON(5)) debugprintf("CPU-Throttling: Unexpected exception running task.\n");
        }
        // The lock is free while waiting, so stop never cuts a sample short.
        wake.wait_for(hold, std::chrono::milliseconds(intervalMs), [this] { return stopFlag; });
    }
}

void CpuUsage::stop()
{
    if (KP_DEBUG_ON(9)) debugprintf("CPU-Throttling: Stopping worker thread that calculates cpu usage.\n");
    std::lock_guard<std::timed_mutex> serial(startLock);
    {
        std::lock_guard<std::mutex> hold(taskLock);
        stopFlag = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    {
        std::unique_lock<std::shared_mutex> w(valueLock);
        utilization = -1;
    }
    if (KP_DEBUG_ON(9)) debugprintf("CPU-Throttling: Worker thread stopped.\n");
}

void CpuUsage::calculateCpuUtilization()
{
    std::unique_lock<std::shared_mutex> w(valueLock);
    unsigned long long c[4] = {0, 0, 0, 0};
    bool opened;
    bool whole = readCounters(statFile, &opened, c);
    if (!opened) {
        if (KP_DEBUG_ON(1))
            debugprintf("CPU-Throttling: Failed to calculate cpu utilization. File Open for proc stat failed.\n");
        return;
    }
    if (!whole) return;
    if (c[0] < prevUser || c[1] < prevNice || c[2] < prevSystem || c[3] < prevIdle) {
        utilization = -1;
    } else {
        uint64_t busy = (c[0] + c[1] + c[2]) - (prevUser + prevNice + prevSystem);
        uint64_t idle = c[3] - prevIdle;
        // No busy time in the span says nothing about the load.
        utilization = busy == 0 ? -1 : 100.0 * (double)busy / ((double)busy + (double)idle);
    }
    prevUser = c[0];
    prevNice = c[1];
    prevSystem = c[2];
    prevIdle = c[3];
    if (KP_DEBUG_ON(9))
        debugprintf("CPU-Throttling: Finished cpu utilization calculation, cpu utilization = %f\n", utilization);
}

CpuUsage &createCpuUsage()
{
    std::lock_guard<std::mutex> hold(processLock);
    processSampler = std::make_unique<CpuUsage>();
    return *processSampler;
}

CpuUsage &processCpuUsage()
{
    std::lock_guard<std::mutex> hold(processLock);
    if (!processSampler) processSampler = std::make_unique<CpuUsage>();
    return *processSampler;
}

void shutdownCpuThrottling()
{
    std::lock_guard<std::mutex> hold(processLock);
    processSampler.reset();
}

} // namespace libappcommon
