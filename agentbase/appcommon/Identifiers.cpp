// Identifiers, digest texts and trace tags of the agent layer.
#include "agentbase/appcommon/Identifiers.h"

#include <openssl/evp.h>
#include <random>
#include <stdexcept>

namespace libappcommon
{

namespace
{

// The digest of text by OpenSSL's name for it; size is the digest's length.
std::string digest(const char *name, const std::string &text)
{
    // The lookup returns null for a name OpenSSL doesn't know, and EVP_Digest returns 1 only on
    // success, so both cases end in the exception below.
    const EVP_MD *md = EVP_get_digestbyname(name);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error(std::string("The digest ") + name + " could not be computed.");
    // The result holds raw bytes that may include zeros, so the length is passed instead of
    // relying on a terminator.
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(bytes.size() * 2);
    // The loop variable must be unsigned: a byte such as 0xaf held in a signed char would give a
    // negative index into digits. Here it gives 10 and 15, hence "af".
    for (unsigned char c : bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

} // namespace

std::string makeNaturalId(const std::string &first, int number, const std::string &second)
{
    // The number stays readable outside the digest: 7 gives "R07" followed by the 44 characters of
    // the digest text.
    return "R0" + std::to_string(number) + sha256Base64Url(first + second);
}

std::string sha256Base64Url(const std::string &text)
{
    // SHA-256 yields 32 bytes, ten full groups of three and two bytes left over, so the encoded
    // text ends in exactly one "=".
    std::string d = digest("SHA256", text);
    return base64UrlEncode(reinterpret_cast<const unsigned char *>(d.data()), (uint32_t)d.size());
}

std::string base64UrlEncode(const unsigned char *bytes, uint32_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string r;
    // The length is widened before 2 is added, so the sum can't wrap at 32 bits. Four bytes
    // reserve (4 + 2) / 3 * 4 = 8 characters.
    r.reserve(((size_t)length + 2) / 3 * 4);
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t left = length - i;
        // Up to three bytes are packed into 24 bits and cut into four 6-bit indexes; absent bytes
        // count as zero. The two bytes fb ff make fbff00, the indexes 62, 63 and 60, and so the
        // text "-_8=".
        uint32_t group = (uint32_t)bytes[i] << 16;
        if (left > 1) group |= (uint32_t)bytes[i + 1] << 8;
        if (left > 2) group |= bytes[i + 2];
        r += alphabet[(group >> 18) & 63];
        r += alphabet[(group >> 12) & 63];
        r += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        r += left > 2 ? alphabet[group & 63] : '=';
    }
    return r;
}

std::string sha1HexText(const std::string &text)
{
    return hex(digest("SHA1", text));
}

std::string makeUuidText(const std::string &text)
{
    std::string bytes;
    if (!text.empty()) {
        // SHA-1 gives 20 bytes, of which the last four are dropped. The version and variant bits
        // aren't set here, so the same text gives the same UUID text, made of plain digest bytes.
        bytes = digest("SHA1", text).substr(0, 16);
    } else {
        std::random_device device;
        std::mt19937 generator(device());
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 16; i++)
            bytes += (char)byte(generator);
        // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become
        // binary 10, the variant: ab turns into 4b, and ff into bf.
        bytes[6] = (char)((bytes[6] & 0x0f) | 0x40);
        bytes[8] = (char)((bytes[8] & 0x3f) | 0x80);
    }
    std::string h = hex(bytes);
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

std::string fnv1aHashText(const char *text)
{
    uint32_t hash = 2166136261u;
    for (const char *p = text != nullptr ? text : ""; *p != 0; p++) {
        // Bytes are widened as signed: one of 0x80 or above flips the upper bits too.
        hash ^= (uint32_t)(int32_t)(signed char)*p;
        // The multiplication wraps modulo 2^32 by the rules of unsigned arithmetic, which the hash
        // relies on. "a" gives "3826002220".
        hash *= 16777619u;
    }
    return std::to_string(hash);
}

std::string shortIdentifier(const std::string &identifier)
{
    // "1-22-333" splits into "1-22" and "333", and the second search then takes "22" from the
    // front part, giving "22333". Without a hyphen both parts are the whole text, so "abc" gives
    // "abcabc".
    size_t last = identifier.rfind('-');
    std::string lastgroup = last == std::string::npos ? identifier : identifier.substr(last + 1);
    std::string before = last == std::string::npos ? identifier : identifier.substr(0, last);
    size_t prev = before.rfind('-');
    std::string prevgroup = prev == std::string::npos ? before : before.substr(prev + 1);
    return prevgroup + lastgroup;
}

std::string makeTraceTag(const std::string &traceId)
{
    return "TRACE_ID:" + shortIdentifier(traceId);
}

std::string makeTraceJobTag(const std::string &traceId, const std::string &jobId)
{
    return makeTraceTag(traceId) + ";JOB_ID:" + shortIdentifier(jobId);
}

void makeSqlInstanceName(const std::string &host, const std::string &instance, std::string &name)
{
    if (host.empty() || instance.empty()) return;
    // A host without a dot is kept whole, because find then returns npos. "db1.lan" with the
    // instance "PAY" gives "db1\PAY".
    std::string shorthost = host.substr(0, host.find('.'));
    name = instance == "MSSQLSERVER" ? shorthost : shorthost + "\\" + instance;
}

std::string extractBraced(const std::string &text)
{
    if (text.empty()) return "unknown";
    // Searching from both ends keeps inner braces: "a{b{c}d}e" gives "b{c}d". "{}" gives the empty
    // text, and "}{" falls through to "invalid".
    size_t open = text.find('{'), close = text.rfind('}');
    if (open == std::string::npos && close == std::string::npos) return text;
    if (open != std::string::npos && close != std::string::npos && close > open)
        return text.substr(open + 1, close - open - 1);
    return "invalid";
}

std::string keepLast400(const std::string &text)
{
    return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

bool hasText(const char *text)
{
    return text != nullptr && *text != 0;
}

std::string stringFromC(const char *text)
{
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace libappcommon
