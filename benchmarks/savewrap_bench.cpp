// The section wrappers of save data over 64 KiB sections of log-like text
// (repeated words and changing numbers, so that every codec has work):
// compression and decompression in MB/s with the ratio per codec (gzip,
// bzip2, built-in), and AES sections encrypted and decrypted in MB/s.
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcrypt.h"

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const uint32_t DATA = 65536;

// Pseudo-random but repeatable: x starts from a fixed value and wraps in 32 bits, so each call
// builds the same text and the ratios of the codecs can be compared. The word, the number and the
// separator come from overlapping upper bits of x; a line ends after about one pair in five.
std::vector<char> sample(void)
{
    /* log-like lines: repeated words with changing numbers, the kind of file data codecs meet */
    static const char *const words[] = {"backup", "of", "file", "saved", "index", "folder", "bytes", "ok"};
    std::string text;
    uint32_t x = 12345;
    while (text.size() < DATA) {
        x = x * 1103515245u + 12345u;
        text += words[(x >> 16) % 8];
        text += ' ';
        text += std::to_string((x >> 8) % 100000);
        text += (x >> 24) % 5 == 0 ? '\n' : ' ';
    }
    // The last append may overshoot DATA, so the text is cut to exactly 65536 bytes.
    return std::vector<char>(text.begin(), text.begin() + DATA);
}

// The codec choice is global state, so every benchmark sets its own before coding anything. The
// level goes back to -1 first, so that a level left by an earlier benchmark does not carry over; a
// null opt hands on no option list at all.
void set_mode(const char *opt)
{
    Compress_level = -1;
    const char *argv[] = {opt, nullptr};
    compressasm_options(opt != nullptr ? argv : nullptr);
}

/* One plain section (header and body) of the sample. */
struct section {
    std::vector<char> mem;
    // Points into mem, with the body 8 bytes further on. A copied section would still have its hdr
    // in the first one's memory.
    asdf_hdr *hdr;
    section() : mem(DATA + 64, 0)
    {
        hdr = (asdf_hdr *)mem.data();
        hdr->typevers = ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0);
        // The length counts the body alone, without the 8 header bytes; the sums below add them
        // again.
        hdr->length = DATA;
        std::vector<char> s = sample();
        memcpy(mem.data() + 8, s.data(), DATA);
    }
};

void compress(benchmark::State &state, const char *mode)
{
    set_mode(mode);
    section in;
    std::vector<char> out(2 * DATA + 1024);
    uint64_t packed = 0, sections = 0;
    for (auto _ : state) {
        asdf_hdr *r = compress_wrap(in.hdr, (asdf_hdr *)out.data(), nullptr, nullptr);
        if (r == nullptr) {
            state.SkipWithError("compression failed");
            return;
        }
        // Both sides of the ratio include the header, so it is plain bytes over coded bytes and
        // higher is better: 65544 bytes coded into 16386 give 4.
        packed += 8 + r->length;
        sections++;
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((int64_t)(DATA * state.iterations()));
    state.counters["ratio"] = sections != 0 ? (double)(DATA + 8) * (double)sections / (double)packed : 0;
    set_mode(nullptr);
}

// Codes one section before the timing starts, then unwraps that same section in every iteration.
void decompress(benchmark::State &state, const char *mode)
{
    set_mode(mode);
    section in;
    std::vector<char> packed(2 * DATA + 1024), copy, out(DATA + 1024);
    asdf_hdr *r = compress_wrap(in.hdr, (asdf_hdr *)packed.data(), nullptr, nullptr);
    // Getting the input section itself back means that nothing was coded, which would leave the
    // unwrapper no work to measure.
    if (r == nullptr || r == in.hdr) {
        state.SkipWithError("compression failed");
        return;
    }
    packed.assign((char *)r, (char *)r + 8 + r->length);
    asmfile f = asmfile_init(1);
    for (auto _ : state) {
        // The fresh copy and the output header are prepared off the clock, so the rate covers the
        // unwrapping only.
        state.PauseTiming();
        copy = packed; /* the unwrapper may work in place */
        asdf_hdr *o = (asdf_hdr *)out.data();
        // Set anew each round because out is reused. Header and body come to 8 + 65536 + 512 =
        // 66056 bytes, within the 66560 that out holds.
        o->length = DATA + 512;
        state.ResumeTiming();
        asdf_hdr *back = compress_unwrap((asdf_hdr *)copy.data(), copy.data() + 8, o, &f);
        // Only the length is compared, not the text.
        if (back == nullptr || back->length != DATA) {
            state.SkipWithError("decompression failed");
            return;
        }
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed((int64_t)(DATA * state.iterations()));
    set_mode(nullptr);
}

void BM_CompressGzip(benchmark::State &s)
{
    compress(s, "-gzip");
}
void BM_CompressBzip2(benchmark::State &s)
{
    compress(s, "-bzip2");
}
void BM_CompressBuiltin(benchmark::State &s)
{
    compress(s, nullptr);
}
void BM_DecompressGzip(benchmark::State &s)
{
    decompress(s, "-gzip");
}
void BM_DecompressBzip2(benchmark::State &s)
{
    decompress(s, "-bzip2");
}
void BM_DecompressBuiltin(benchmark::State &s)
{
    decompress(s, nullptr);
}

// A fixed pattern, so that every run works with the same key; the null result reports no error.
errinfo *bench_key(unsigned char key[AES_KEY_LEN])
{
    for (int i = 0; i < AES_KEY_LEN; i++)
        key[i] = (unsigned char)(0x40 + i);
    return nullptr;
}

// The key reaches the encryption through two global settings: bench_key as the source, and the
// hook that asks for a key. One context serves all iterations.
void BM_AesEncrypt(benchmark::State &state)
{
    set_datazone_key_source(bench_key);
    set_encrypt_hook(datazone_key_for_encrypt);
    section in;
    std::vector<char> out(DATA + 1024);
    asdf_aes_ctx ctx = {};
    for (auto _ : state) {
        asdf_hdr *o = (asdf_hdr *)out.data();
        o->length = DATA + 512;
        asdf_hdr *r = aes_encrypt_section(in.hdr, o, &ctx, nullptr);
        if (r == nullptr) {
            state.SkipWithError("encryption failed");
            // Leaves the loop rather than the function, so that the context is still reset below.
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((int64_t)(DATA * state.iterations()));
    asdf_aes_ctx_reset(&ctx);
}

// Encrypts one section up front with a context of its own, then decrypts copies of it with a
// second context.
void BM_AesDecrypt(benchmark::State &state)
{
    set_datazone_key_source(bench_key);
    set_encrypt_hook(datazone_key_for_encrypt);
    section in;
    std::vector<char> sect(DATA + 1024), copy, out(DATA + 1024);
    asdf_aes_ctx wr = {};
    asdf_hdr *r = aes_encrypt_section(in.hdr, (asdf_hdr *)sect.data(), &wr, nullptr);
    // Comes before the null check so that the failure path resets the context as well.
    asdf_aes_ctx_reset(&wr);
    if (r == nullptr) {
        state.SkipWithError("encryption failed");
        return;
    }
    // Drops the unused tail, so that each round copies the coded section only. This relies on the
    // section starting at the front of sect.
    sect.resize(8 + r->length);
    aes_key_list_lock_init();
    // The hook is global and the section above needed the encrypting one, so the lookup for
    // decryption may replace it only now.
    set_encrypt_hook(aes_key_list_lookup);
    asdf_aes_ctx rd = {};
    for (auto _ : state) {
        state.PauseTiming();
        copy = sect; /* decryption works in place */
        asdf_hdr *o = (asdf_hdr *)out.data();
        o->length = DATA + 512;
        state.ResumeTiming();
        asdf_hdr *back = aes_decrypt_section((asdf_hdr *)copy.data(), copy.data() + 8, o, &rd);
        if (back == nullptr || back->length != DATA) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed((int64_t)(DATA * state.iterations()));
    asdf_aes_ctx_reset(&rd);
}

BENCHMARK(BM_CompressGzip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressBzip2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressBuiltin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressGzip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressBzip2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressBuiltin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesDecrypt)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
