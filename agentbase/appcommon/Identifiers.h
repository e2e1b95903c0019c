// The texts by which the agent layer names things: natural identifiers of
// assets, UUID texts, digest texts (SHA-256 in URL-safe Base64, SHA-1 in
// hexadecimal), FNV-1a hashes, the trace tags of one job's log lines and the
// instance names of database servers. Plain functions without shared state:
// any thread may call them.
#pragma once

#include <stdint.h>
#include <string>

namespace libappcommon
{

// "R0", number in decimal, then sha256Base64Url(first + second).
std::string makeNaturalId(const std::string &first, int number, const std::string &second);
// The SHA-256 digest of text's bytes in URL-safe Base64 (44 characters).
std::string sha256Base64Url(const std::string &text);
// length bytes at bytes (may be null when length is 0) in URL-safe Base64,
// padded with "=" to a multiple of four characters, without line breaks.
std::string base64UrlEncode(const unsigned char *bytes, uint32_t length);
// The SHA-1 digest of text's bytes in lower-case hexadecimal (40 characters).
std::string sha1HexText(const std::string &text);
// The first 16 bytes of text's SHA-1 digest as a UUID text; for the empty
// text a random version 4 UUID.
std::string makeUuidText(const std::string &text);
// The 32-bit FNV-1a hash of text (bytes widened as signed) in decimal; null
// hashes as the empty text.
std::string fnv1aHashText(const char *text);
// The last two hyphen-separated groups of identifier, joined.
std::string shortIdentifier(const std::string &identifier);
// "TRACE_ID:" and the short trace identifier.
std::string makeTraceTag(const std::string &traceId);
// makeTraceTag, then ";JOB_ID:" and the short job identifier.
std::string makeTraceJobTag(const std::string &traceId, const std::string &jobId);
// The short host (up to its first dot), then "\" and the instance unless the
// instance is "MSSQLSERVER"; name is left alone when host or instance is empty.
void makeSqlInstanceName(const std::string &host, const std::string &instance, std::string &name);
// What lies between the first "{" and the last "}"; the text itself without
// braces, "unknown" for the empty text, "invalid" for unmatched braces.
std::string extractBraced(const std::string &text);
// text, or its last 400 characters when it is longer.
std::string keepLast400(const std::string &text);
// True when text is not null and not empty.
bool hasText(const char *text);
// A copy of text; empty for null.
std::string stringFromC(const char *text);

} // namespace libappcommon
