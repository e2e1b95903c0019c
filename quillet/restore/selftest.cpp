// The engine's timing self tests and the randomised test of the data-extent maps.
#include "quillet/restore/selftest.h"

#include "quillet/base/debug.h"
#include "quillet/base/filepack.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/mtex.h"
#include "quillet/base/runstage.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/threadbase.h"
#include "quillet/base/timer.h"
#include "quillet/base/ustring.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"

#include <atomic>
#include <memory>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vector>

namespace
{

// Measures throughput and latency of the engine's primitives and checks a few of them for correct
// results, printing everything through uapp::outputprint. selftest_timing picks tests by a bit
// mask, fills in default counts and sizes, and adds up the failures that the tests return. The
// threaded tests share one path: runworkers creates semaphores and selftestworker threads,
// releases them and times them to the last join. testdataextents stands apart and compares extent
// maps with plain 64-bit masks, on which the expected answer is a simple AND or OR. The gated
// counter and word are process-wide and carry their values from one run to the next.
enum : int { CH_ERROR = 1, CH_WARNING = 2, CH_INFO = 3 };

// One MB is 1048576 bytes here: 2400000000 bytes in 2 seconds give about 1144.41. An interval too
// short for the clock to show gives 0 instead of a division by zero.
double mbpersec(double bytes, double seconds)
{
    return seconds > 0 ? bytes / seconds / 1048576.0 : 0.0;
}

ustring grouped(double bytes)
{
    return ustring::fromdouble(0, bytes);
}

// The clock covers the calling thread only, so both readings of a difference must be taken on the
// same thread. Time spent blocked, as in a semaphore wait, does not count.
double threadcpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A buffer of size bytes whose byte j is j modulo 256, minus offset.
fileref patternbuffer(uint32_t size, int offset)
{
    // The subtraction is done unsigned, so it wraps at the start: with offset 1, byte 0 is 255,
    // byte 1 is 0 and byte 256 is 255 again.
    fileref f;
    f.create_filemem(size);
    unsigned char *p = f.data();
    for (uint32_t j = 0; j < size; j++)
        p[j] = (unsigned char)(j - (uint32_t)offset);
    return f;
}

// ---- the workers of the thread tests ----

// Shared by the gated-counter workers of every run in this process.
std::atomic<int64_t> gatedcounter{0};
// Holds the value installed last by a GATED worker. It is never reset, so the first exchange of a
// later run replaces the last value of the run before.
std::atomic<uint64_t> gatedword{0};
mtex gatedlock;

// One thread of a test; the kind chooses its loop. Each kind first blocks on the semaphore of its
// own index, which lets runworkers start all threads before the measured work begins.
class selftestworker : public threadbase
{
  public:
    // SWITCH passes a single token round the threads, SPIN burns processor time without sharing
    // anything, and GATED makes the threads compete for one atomic word.
    enum kind { SWITCH, SPIN, GATED };
    selftestworker(kind k, int index, std::vector<std::unique_ptr<semaphore>> &sems, int32_t count,
                   int32_t *slots)
        : threadbase(ustring::sprintf("selftest%d", index)), k(k), index(index), sems(sems), count(count),
          slots(slots)
    {
    }

    void body() override
    {
        // Read before the first wait, so the total printed at the end includes the time spent
        // waiting for the release, while the CPU time leaves it out.
        double wall = timenow();
        double cpu = threadcpu();
        int n = (int)sems.size();
        switch (k) {
        case SWITCH:
            for (int32_t i = 0; i < count; i++) {
                // Each worker waits for its own semaphore and then wakes the one below it,
                // wrapping at 0. With three threads the token goes 0, 2, 1, 0 and so on, so one
                // thread at a time is runnable. Adding n before the modulo keeps the index from
                // going negative for worker 0. Every worker takes exactly count turns, so all of
                // them finish; the last post is left over in semaphore 0.
                sems[(size_t)index]->wait();
                sems[(size_t)((index + n - 1) % n)]->post();
            }
            break;
        case SPIN: {
            sems[(size_t)index]->wait();
            // Volatile forces every decrement to be carried out; a plain counter would let the
            // compiler remove the whole loop.
            volatile int32_t left = count;
            while (left > 0)
                left = left - 1;
            break;
        }
        case GATED:
            sems[(size_t)index]->wait();
            for (int32_t i = 0; i < count; i++) {
                // The atomic increment gives every iteration of every thread a number of its own,
                // so no value is ever installed in gatedword twice.
                uint64_t value = (uint64_t)++gatedcounter;
                uint64_t seen = gatedword.load();
                uint64_t replaced = value;
                // Swaps value in and keeps what it displaced. The exchange succeeds only if the
                // word still holds seen; when another thread got in first, the word is read again
                // and the exchange retried. Because values are unique, an unchanged word really
                // means that nobody came between.
                while (seen != value) {
                    if (gatedword.compare_exchange_strong(seen, value)) {
                        replaced = seen;
                        break;
                    }
                    seen = gatedword.load();
                }
                // The slots are plain integers shared by all workers, so the increment needs the
                // lock. Each iteration adds exactly one, which makes the sum of the slots count
                // times the number of threads.
                gatedlock.lock();
                slots[replaced % 100]++;
                gatedlock.unlock();
            }
            break;
        }
        debug::print("CPU time=%1.5f, total=%1.5f\n", threadcpu() - cpu, timenow() - wall);
    }

  private:
    kind k;
    int index;
    // Borrowed from runworkers, which fills the vector before any worker starts and keeps it until
    // all are joined. It must not grow or shrink while workers run.
    std::vector<std::unique_ptr<semaphore>> &sems;
    int32_t count;
    // A borrowed array of 100 counters, used by GATED alone; the other kinds are given null.
    int32_t *slots;
};

// Starts numthreads workers (last first), posts what the test needs, joins
// them; the wall seconds from the first post to the last join.
double runworkers(selftestworker::kind k, int numthreads, int32_t count, int32_t *slots)
{
    // Has to be set before the threads are started. It is a static of threadbase and is not put
    // back here, so the value outlasts the test.
    threadbase::threadstacksize = 32768;
    if (debugslot(1) != 0 && debug::global() != nullptr) debug::global()->setstartuplines(false);
    // Declared before the workers so that it is destroyed after them, since they hold a reference
    // to it. The semaphores start at 0, which makes every worker block until it is posted.
    std::vector<std::unique_ptr<semaphore>> sems;
    for (int j = 0; j < numthreads; j++)
        sems.push_back(std::make_unique<semaphore>(0));
    std::vector<std::unique_ptr<selftestworker>> workers;
    for (int j = 0; j < numthreads; j++)
        workers.push_back(std::make_unique<selftestworker>(k, j, sems, count, slots));
    for (int j = numthreads - 1; j >= 0; j--)
        workers[(size_t)j]->start();
    // The clock starts once all start calls have returned, so creating the threads is left out of
    // the result.
    double t0 = timenow();
    // SWITCH needs exactly one token in the ring; posting every semaphore would let several
    // threads run at once and the turns would no longer measure a switch. The other kinds want all
    // threads released together.
    if (k == selftestworker::SWITCH)
        sems[0]->post();
    else
        for (auto &s : sems)
            s->post();
    for (auto &w : workers)
        w->join();
    return timenow() - t0;
}

// The spread mapping: bytes 12 to 19's low 52 bits as the mantissa of a
// double in [1, 2), minus 1.
double spread(const hashcode &h)
{
    // Byte 19 ends up in the highest position and byte 12 in the lowest. The mask then drops all
    // of byte 19 and the upper half of byte 18.
    uint64_t v = 0;
    for (int i = 19; i >= 12; i--)
        v = v << 8 | h.bytes[i];
    // An exponent field of 0x3ff makes the number 1.mantissa, so subtracting 1 leaves a value from
    // 0 up to but not including 1. With every byte 0x01 the mantissa is 0x1010101010101 and the
    // result about 0.0627; with every byte 0xff it is 1 minus 2 to the power -52.
    uint64_t image = (v & ((1ULL << 52) - 1)) | 0x3ff0000000000000ULL;
    double d;
    // Copying the bytes is the defined way to reinterpret the integer as a double; a pointer cast
    // would break the aliasing rules.
    memcpy(&d, &image, sizeof d);
    return d - 1.0;
}

// Takes the value from the hashcode's own method; test_spread requires it to equal spread bit for
// bit.
double spread2(const hashcode &h)
{
    return h.fraction();
}

// ---- the single tests; each returns its failure lines ----

int test_sha1(const fileref &buf, int32_t count, int32_t size, bool force)
{
    // The reference digest, taken before the clock starts. Only the force variant compares against
    // it; without force the test measures speed and returns 0.
    hashcode first = lowhash_digest(buf.data(), (uint32_t)size);
    uapp::outputprint(CH_INFO, "1) SHA-1:");
    uapp::outputprint(CH_INFO, "   --count=%d, --size=%d (hash=%s)", count, size, first.hexdigest().c_str());
    int failures = 0;
    double t0 = timenow();
    if (!force) {
        for (int32_t i = 0; i < count; i++)
            (void)lowhash_digest(buf.data(), (uint32_t)size);
    } else {
        // All copies stay allocated until the function returns, so every digest reads a different
        // block of memory. The demand grows with the count: 200000 copies of 12000 bytes take
        // about 2289 MB. The time measured here also includes the copying and the progress lines.
        std::vector<fileref> copies((size_t)count);
        for (int32_t i = 0; i < count; i++) {
            copies[(size_t)i].create_filemem_copy(buf.data(), (uint32_t)size);
            hashcode h = lowhash_digest(copies[(size_t)i].data(), (uint32_t)size);
            if (i % 5000 == 0)
                uapp::outputprint(CH_INFO, "loop %d: %p, %.0f MB", i, (void *)copies[(size_t)i].data(),
                                  (double)size * (i + 1) / 1048576.0);
            if (h != first) {
                uapp::outputprint(CH_ERROR, "<6639>FAIL! loop %d: hash=%s, addr=%p", i, h.hexdigest().c_str(),
                                  (void *)copies[(size_t)i].data());
                failures++;
            }
        }
    }
    double secs = timenow() - t0;
    // Multiplied as double because the product passes the 32-bit range even with the defaults:
    // 12000 times 200000 is 2400000000.
    double bytes = (double)size * count;
    uapp::outputprint(CH_INFO, "   SHA-1 hash         %20s bytes            %7.3f seconds, %8.2f MB/sec\n",
                      grouped(bytes).c_str(), secs, mbpersec(bytes, secs));
    return failures;
}

// Compresses one buffer as a reference, then times repeated compression and decompression and
// checks the resulting sizes. A failure of the reference compression ends the test at once with
// one failure.
int test_compress(utar_flags_info &flags, int32_t count, int32_t size)
{
    fileref buf;
    buf.create_filemem((uint32_t)size);
    unsigned char *p = buf.data();
    uint8_t w = 0;
    for (int32_t j = 0; j < size; j++) {
        p[j] = (unsigned char)((j % 255) ^ w);
        // Changes the XOR value after the byte is stored, so it applies from the next byte on.
        // With start 127, byte 0 uses 0, bytes 1 to 127 use 0x74 and bytes 128 to 254 use 0x08. A
        // start of 0 leaves a plain pattern that repeats every 255 bytes, and the test for it also
        // prevents a modulo by zero.
        if (flags.start != 0 && j % flags.start == 0) w = (uint8_t)((w ^ 0x73) + 1);
    }
    // Written into the caller's option set, so the chosen method stays in force after this test.
    if (flags.compress == 0) flags.compress = 3;
    uapp::outputprint(CH_INFO, "2) Compress:");
    uapp::outputprint(CH_INFO,
                      "   --compress=%d, --count=%d, --size=%d, --start=%d, --cpercent=%d, --clevel=%d",
                      flags.compress, count, size, flags.start, flags.cpercent, flags.clevel);
    uapp::outputprint(CH_INFO, "   Use --start=127 or --start=254 to \"spoil\" compression.");
    uapp::outputprint(CH_INFO,
                      "   For LZO --size=3000  --count=70000 --start=254 gets 45.87%% savings and runs "
                      "pretty slow (66MB/sec)");
    uapp::outputprint(CH_INFO,
                      "   For LZO --size=15000 --count=70000 --start=0   gets 97.73%% savings and runs "
                      "pretty fast (300MB/sec)");
    fileref nokey;
    fileref packed;
    packed.create_filemem_clone(buf);
    bool met = false;
    if (!packed.compress(flags.cpercent, flags.clevel, flags.compress, 0, met, nokey)) {
        uapp::outputprint(CH_INFO, "   Compress failed");
        return 1;
    }
    // Every later compression of the same input with the same options must reach exactly this
    // size. A result of 3000 bytes from 12000 is printed as 75.00% savings.
    uint32_t csize = packed.size();
    uapp::outputprint(CH_INFO, "   Compressed to %d bytes, %5.2f%% savings (met threshold=%d)", (int)csize,
                      (1.0 - (double)csize / (double)size) * 100.0, (int)met);
    int failures = 0;
    double bytes = (double)size * count;
    double t0 = timenow();
    for (int32_t i = 0; i < count; i++) {
        fileref copy;
        // compress works on the object itself, so each pass needs a fresh clone of the input. The
        // cloning is part of the measured time.
        copy.create_filemem_clone(buf);
        bool c = false;
        if (!copy.compress(flags.cpercent, flags.clevel, flags.compress, 0, c, nokey) ||
            copy.size() != csize) {
            uapp::outputprint(CH_ERROR, "<6545>Loop %d: Size mismatch (%d should be %d)", i, (int)copy.size(),
                              (int)csize);
            failures++;
        }
    }
    double secs = timenow() - t0;
    uapp::outputprint(CH_INFO, "   Compress           %20s bytes            %7.3f seconds, %8.2f MB/sec\n",
                      grouped(bytes).c_str(), secs, mbpersec(bytes, secs));
    t0 = timenow();
    for (int32_t i = 0; i < count; i++) {
        fileref copy;
        // Starts again from the packed reference, because ucompress also replaces the contents in
        // place. A pass counts as good when it succeeds and gives back the original size.
        copy.create_filemem_clone(packed);
        if (!copy.ucompress(nokey)) {
            uapp::outputprint(CH_ERROR, "<6545>Loop %d: Uncompress failed", i);
            failures++;
        } else if (copy.size() != (uint32_t)size) {
            uapp::outputprint(CH_ERROR, "<6545>Loop %d: Size mismatch (%d should be %d)", i, (int)copy.size(),
                              size);
            failures++;
        }
    }
    secs = timenow() - t0;
    uapp::outputprint(CH_INFO, " Uncompress           %20s bytes            %7.3f seconds, %8.2f MB/sec\n",
                      grouped(bytes).c_str(), secs, mbpersec(bytes, secs));
    return failures;
}

// Buffers under 1 MB may be served from the processor's caches rather than main memory; the
// default of 12000 bytes draws this warning.
void sizeheader(int32_t count, int32_t size)
{
    uapp::outputprint(CH_INFO, "   --count=%d, --size=%d", count, size);
    if (size < 1048576)
        uapp::outputprint(CH_INFO, "   WARNING: Size < 1MB: Processor data caching may skew results.");
}

// Changes b in place and only reads a. The caller builds b with offset 1, so the two buffers
// differ at every byte.
void test_xor(const fileref &a, fileref &b, int32_t count, int32_t size)
{
    uapp::outputprint(CH_INFO, "4) Memory XOR:");
    sizeheader(count, size);
    double t0 = timenow();
    for (int32_t i = 0; i < count; i++)
        b ^= a;
    double secs = timenow() - t0;
    double bytes = (double)size * count;
    uapp::outputprint(CH_INFO, "   Memory XOR         %20s bytes            %7.3f seconds, %8.2f MB/sec\n",
                      grouped(bytes).c_str(), secs, mbpersec(bytes, secs));
}

void test_checksum(const fileref &a, int32_t count, int32_t size)
{
    uapp::outputprint(CH_INFO, "8) 64-bit XOR checksum:");
    sizeheader(count, size);
    // The volatile accumulator makes each checksum count as used, so the compiler cannot drop the
    // loop.
    volatile uint64_t sink = 0;
    double t0 = timenow();
    for (int32_t i = 0; i < count; i++)
        sink = sink ^ checksum64(a.data(), size);
    double secs = timenow() - t0;
    double bytes = (double)size * count;
    uapp::outputprint(CH_INFO, "   64-bit checksum    %20s bytes            %7.3f seconds, %8.2f MB/sec\n",
                      grouped(bytes).c_str(), secs, mbpersec(bytes, secs));
}

// The count is per thread: two threads with 1000000 turns each make 2000000 switches, and the wall
// time is divided by that number.
void test_switch(int32_t count, int numthreads)
{
    uapp::outputprint(CH_INFO, "16) Thread context switch time:");
    uapp::outputprint(CH_INFO, "   --count=%d, --numthreads=%d", count, numthreads);
    double secs = runworkers(selftestworker::SWITCH, numthreads, count, nullptr);
    double switches = (double)numthreads * count;
    uapp::outputprint(CH_INFO,
                      "   Context switch time      %3d threads, %9d switches %7.3f seconds,  %0.3f us/switch",
                      numthreads, (int)switches, secs, switches > 0 ? secs * 1e6 / switches : 0.0);
}

// The time runs from the first post to the last join, so it grows once there are more threads than
// processors to run them.
void test_spin(int32_t count, int numthreads)
{
    uapp::outputprint(CH_INFO, "32) Multiple threads spinloop:");
    uapp::outputprint(CH_INFO, "   --count=%d, --numthreads=%d", count, numthreads);
    double secs = runworkers(selftestworker::SPIN, numthreads, count, nullptr);
    uapp::outputprint(
        CH_INFO, "   CPU wasting loops        %3d threads, spin loop %9d million times each, %7.3f seconds",
        numthreads, count, secs);
}

int test_gated(int32_t count, int numthreads)
{
    // Tallies the displaced values by their last two decimal digits. The workers are joined inside
    // runworkers, so the array outlives them and can be read below without the lock.
    int32_t slots[100] = {};
    uapp::outputprint(CH_INFO, "64) Verify operation of gatedptr:");
    uapp::outputprint(CH_INFO, "   --count=%d, --numthreads=%d", count, numthreads);
    double secs = runworkers(selftestworker::GATED, numthreads, count, slots);
    double updates = (double)count * numthreads;
    uapp::outputprint(CH_INFO,
                      "   Gatedptr test            %3d threads, %9d updates  %7.3f seconds,  %0.3f us/update",
                      numthreads, (int)updates, secs, updates > 0 ? secs * 1e6 / updates : 0.0);
    int32_t lo = slots[0], hi = slots[0];
    for (int32_t v : slots) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    uapp::outputprint(CH_INFO, "<8018>Gatedptr counter values: min=%d, max=%d", lo, hi);
    // Consecutive numbers spread evenly over the 100 slots, hence the limit of 1 on the
    // difference. The run needs enough updates to reach every slot: 2 threads with a count of 10
    // make 20 updates, leave slots at 0 and are reported as failed.
    if (lo < 1 || hi < 1 || hi - lo > 1) {
        uapp::outputprint(CH_ERROR, "<8019>FAILED GATEDPTR TEST: max-min > 1");
        return 1;
    }
    return 0;
}

int test_spread(int32_t count)
{
    int failures = 0;
    // The largest result a 52-bit mantissa allows, 1 minus 2 to the power -52. The comparisons
    // below are exact on purpose, since no rounding takes place on the way.
    const double top = 0.9999999999999998;
    unsigned char ones[hashcode::length];
    memset(ones, 0xff, sizeof ones);
    hashcode allones(ones);
    double d2 = spread2(allones), d1 = spread(allones);
    uapp::outputprint(CH_INFO, "All 1's: d2=%0.20f against %0.20f", d2, top);
    if (d2 != top) {
        uapp::outputprint(CH_INFO, "Spread2(%0.20f) of all 1's is wrong!", d2);
        failures++;
    }
    if (d1 != top) {
        uapp::outputprint(CH_INFO, "Spread(%0.20f) of all 1's is wrong!", d1);
        failures++;
    }
    unsigned char small[hashcode::length];
    memset(small, 0x01, sizeof small);
    hashcode smallcode(small);
    uapp::outputprint(CH_INFO, "0x01 bytes: Spread=%0.20f  Spread2=%0.20f", spread(smallcode),
                      spread2(smallcode));
    uapp::outputprint(CH_INFO, "Testing %d random hashes", count);
    std::vector<int32_t> bits(160, 0);
    std::random_device device;
    for (int32_t it = 0; it < count; it++) {
        std::mt19937 gen(device());
        std::uniform_int_distribution<uint32_t> draw(1, 1000);
        // Its five lowest bits decide which of the five words get their top bit set; the draws
        // themselves, 1 to 1000, fill only the ten lowest bits.
        uint32_t first = draw(gen);
        uint32_t words[5];
        for (int k = 0; k < 5; k++) {
            words[k] = draw(gen);
            if ((first >> k) & 1) words[k] |= 0x80000000u;
        }
        hashcode h;
        // The five words supply the 20 bytes of the hash; spread reads the last two of them, bytes
        // 12 to 19.
        memcpy(h.bytes, words, sizeof words);
        for (int b = 0; b < 160; b++)
            if ((h.bytes[b / 8] >> (b % 8)) & 1) bits[(size_t)b]++;
        double s2 = spread2(h), s1 = spread(h);
        // Both this check and the next can fail for the same hash, in which case it adds two
        // failures.
        if (s2 < 0.0 || s2 >= 1.0) {
            uapp::outputprint(CH_ERROR, "Iteration %d: hash=%s: spread2() out of range: %0.20f", it,
                              h.hexdigest().c_str(), s2);
            failures++;
        }
        if (s2 != s1) {
            uapp::outputprint(CH_ERROR, "Iteration %d: hash=%s: spread2=%0.20f != spread=%0.20f", it,
                              h.hexdigest().c_str(), s2, s1);
            failures++;
        }
    }
    if (count < 5000)
        uapp::outputprint(CH_WARNING, "Bit counts may print errors because count (%d) is so low", count);
    // Lists the bits set in fewer than 45% or more than 55% of the hashes, for instance outside
    // 2250 to 2750 for a count of 5000. This is information only and does not add to the failures.
    for (int b = 0; b < 160; b++)
        if (bits[(size_t)b] < 0.45 * count || bits[(size_t)b] > 0.55 * count)
            uapp::outputprint(CH_INFO, "bits[%d]=%d", b, bits[(size_t)b]);
    // Two clock readings in a row show the cost of the timer itself, as a baseline for the figures
    // that follow.
    double t0 = timenow();
    volatile double t1 = timenow();
    double empty = t1 - t0;
    uapp::outputprint(CH_INFO, "   Empty loop               %9d calls  %0.7f seconds, %0.3f us/iter", 1,
                      empty, empty * 1e6);
    volatile double sink = 0;
    t0 = timenow();
    for (int32_t i = 0; i < count; i++)
        sink = sink + spread(smallcode);
    double secs = timenow() - t0;
    uapp::outputprint(CH_INFO, "   Spread test              %9d calls  %0.7f seconds, %0.3f us/call", count,
                      secs, count > 0 ? secs * 1e6 / count : 0.0);
    t0 = timenow();
    for (int32_t i = 0; i < count; i++)
        sink = sink + spread2(smallcode);
    secs = timenow() - t0;
    uapp::outputprint(CH_INFO, "   Spread2 test             %9d calls  %0.7f seconds, %0.3f us/call", count,
                      secs, count > 0 ? secs * 1e6 / count : 0.0);
    return failures;
}

// ---- data-extent rounds ----

dataextents frommask(uint64_t mask, int64_t scale)
{
    dataextents e;
    int c = -1;
    // Runs one step past the last bit, where on is false, so that a run reaching bit 63 is closed
    // too. Each run of set bits becomes one extent, given as offset and length: mask 0b0110 with
    // scale 4 enters offset 4, length 8.
    for (int i = 0; i <= 64; i++) {
        bool on = i < 64 && ((mask >> i) & 1);
        if (on && c < 0) c = i;
        if (!on && c >= 0) {
            e.enter(scale * c, scale * (i - c));
            c = -1;
        }
    }
    // Set even for an empty mask, so all maps of a round describe files of the same size.
    e.set_filesize(64 * scale);
    return e;
}

// Checks the map against the mask, one stretch of scale bytes per bit. A set bit needs every
// probed offset inside the map, a clear bit needs all of them outside. The loop goes on after a
// mismatch so that seen is complete for the error line.
bool matches(const dataextents &e, uint64_t mask, int64_t scale, uint64_t &seen)
{
    bool ok = true;
    seen = 0;
    // Caps the work at the first 64 offsets of each stretch; at the largest scale, 524288, the
    // rest of the stretch is not probed.
    int64_t probes = scale < 64 ? scale : 64;
    for (int i = 0; i < 64; i++) {
        bool want = (mask >> i) & 1;
        bool all = true, any = false;
        for (int64_t k = 0; k < probes; k++) {
            bool in = e.contains((int64_t)i * scale + k);
            all = all && in;
            any = any || in;
        }
        // A partly covered stretch stays clear in seen but still fails the check, so the reported
        // mask can equal the expected one.
        if (all) seen |= 1ULL << i;
        if ((want && !all) || (!want && any)) ok = false;
    }
    return ok;
}

// Each half comes from one rand() call. That function never returns a negative int, so bits 31 and
// 63 stay 0.
uint64_t random64()
{
    return (uint64_t)(uint32_t)rand() << 32 | (uint32_t)rand();
}

} // namespace

// Returns the sum of the failures, 0 when every selected check passed. The XOR, checksum, switch
// and spin tests only measure and never add to it.
int selftest_timing(utar_flags_info &flags)
{
    // Each bit selects one test, using the number printed in that test's heading: 5 runs SHA-1 (1)
    // and memory XOR (4). An unset slot selects all eight.
    uint32_t select = (uint32_t)debugslot(12);
    if (select == 0) select = 0xff;
    int32_t size = flags.size != 0 ? flags.size : 12000;
    int numthreads = flags.numthreads != 0 ? flags.numthreads : 2;
    // A count in the options replaces the default of every test alike, although the defaults range
    // from 10000 to 1000000.
    auto countfor = [&](int32_t dflt) { return flags.count != 0 ? flags.count : dflt; };
    int failures = 0;
    fileref buf = patternbuffer((uint32_t)size, 0);
    if (select & 1) failures += test_sha1(buf, countfor(200000), size, flags.force);
    if (select & 2) failures += test_compress(flags, countfor(200000), size);
    if (select & (4 | 8)) {
        fileref a = patternbuffer((uint32_t)size, 0);
        fileref b = patternbuffer((uint32_t)size, 1);
        if (select & 4) test_xor(a, b, countfor(200000), size);
        if (select & 8) test_checksum(a, countfor(200000), size);
    }
    if (select & 16) test_switch(countfor(1000000), numthreads);
    if (select & 32) test_spin(countfor(10000), numthreads);
    if (select & 64) failures += test_gated(countfor(1000000), numthreads);
    if (select & 128) failures += test_spread(countfor(1000000));
    return failures;
}

// Builds two maps from random masks in each round, combines them and checks the results against
// the same operation on the masks. A count of 0 means 5000 rounds. The loop also ends when
// RunStage::notbeyond(0) turns false, so a result of 0 covers only the rounds that were run.
int testdataextents(int32_t count)
{
    if (count == 0) count = 5000;
    uapp::outputprint(CH_INFO, "<12606>testdataextents: --count=%d", count);
    int failures = 0;
    for (int32_t round = 0; round < count && RunStage::notbeyond(0); round++) {
        uint64_t r1 = random64(), r2 = random64();
        // A power of two from 1 to 524288, so a file spans from 64 bytes to 32 MB.
        int64_t scale = (int64_t)1 << (rand() % 20);
        if (round % 100 == 0)
            uapp::outputprint(CH_INFO, "<12607>testdataextents(%d) r1=%lx, r2=%lx, scale=%d", round,
                              (unsigned long)r1, (unsigned long)r2, (int)scale);
        dataextents e1 = frommask(r1, scale), e2 = frommask(r2, scale);
        struct check {
            dataextents e;
            uint64_t want;
            bool intersection;
        } checks[] = {
            {e1 & e2, r1 & r2, true},
            {e1 | e2, r1 | r2, false},
            {e2 & e1, r1 & r2, true},
            {e2 | e1, r1 | r2, false},
        };
        for (const check &c : checks) {
            uint64_t seen = 0;
            if (matches(c.e, c.want, scale, seen)) continue;
            failures++;
            // Prints r1 before r2 for the swapped checks as well; the last number is what the map
            // was found to cover, not what was expected.
            uapp::outputprint(CH_ERROR,
                              c.intersection ? "dataextent::unittest(%d) Fail %lx & %lx = %lx"
                                             : "dataextent::unittest(%d) Fail %lx | %lx = %lx",
                              round, (unsigned long)r1, (unsigned long)r2, (unsigned long)seen);
        }
    }
    return failures;
}
