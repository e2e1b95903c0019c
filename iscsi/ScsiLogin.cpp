// The login phase and the text exchange: each operational key the initiator
// offers is answered by the key's result function against the target's value,
// and the session keeps that result; the target states its own value for a key
// not offered, once a login, and answers NotUnderstood for keys it does not
// know. The initiator's data segment limit must lie in the range iSCSI allows,
// since every Data-In and R2T is cut to it.
#include "iscsi/ScsiProcessObj.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <errno.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

namespace
{

// The range of MaxRecvDataSegmentLength that iSCSI allows.
constexpr long MIN_RECV_DATA_SEGMENT = 512;
constexpr long MAX_RECV_DATA_SEGMENT = 16777215;

// The declared value, or -1 when it is not a decimal number in the allowed range.
long parse_segment_length(const std::string &text)
{
    if (text.empty() || text.size() > 9) return -1;
    for (char ch : text)
        if (ch < '0' || ch > '9') return -1;
    long v = strtol(text.c_str(), nullptr, 10);
    return v < MIN_RECV_DATA_SEGMENT || v > MAX_RECV_DATA_SEGMENT ? -1 : v;
}

// A numerical value (decimal, or hexadecimal after "0x") within low..high, or -1.
long parse_number(const std::string &text, long low, long high)
{
    const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hexadecimal ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8) return -1;
    for (char ch : digits)
        if (!(ch >= '0' && ch <= '9') && !(hexadecimal && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))))
            return -1;
    const long v = strtol(digits.c_str(), nullptr, hexadecimal ? 16 : 10);
    return v < low || v > high ? -1 : v;
}

// 1 for Yes, 0 for No, -1 for anything else.
int parse_boolean(const std::string &text)
{
    return text == "Yes" ? 1 : text == "No" ? 0 : -1;
}

// Whether the comma-separated list offers item.
bool offers(const std::string &list, const std::string &item)
{
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (list.compare(at, comma == std::string::npos ? std::string::npos : comma - at, item) == 0)
            return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The bytes of a "0x" hexadecimal value, or empty when it is not one.
std::string unhex(const std::string &text)
{
    if (text.size() < 4 || text.size() % 2 != 0 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return "";
    std::string out;
    for (size_t i = 2; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            char ch = text[j];
            int d = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (d < 0) return "";
            v = v * 16 + d;
        }
        out += char(v);
    }
    return out;
}

// What an initiator may offer or declare at login.
const char *const login_keys[] = {
    "AuthMethod", "CHAP_A", "CHAP_C", "CHAP_I", "CHAP_N", "CHAP_R", "DataDigest", "DataPDUInOrder",
    "DataSequenceInOrder", "DefaultTime2Retain", "DefaultTime2Wait", "ErrorRecoveryLevel", "FirstBurstLength",
    "HeaderDigest", "ImmediateData", "InitialR2T", "InitiatorAlias", "InitiatorName", "MaxBurstLength",
    "MaxConnections", "MaxOutstandingR2T", "MaxRecvDataSegmentLength", "SessionType", "TargetName", nullptr};
// The keys of the security stage alone.
const char *const security_keys[] = {"AuthMethod", "CHAP_A", "CHAP_C", "CHAP_I", "CHAP_N", "CHAP_R", nullptr};
// Keys this protocol's revision obsoleted: answered Reject, never NotUnderstood.
const char *const obsoleted_keys[] = {"IFMarker", "OFMarker", "IFMarkInt", "OFMarkInt", nullptr};
// Bytes of an alias at most.
constexpr size_t ISCSI_LOCAL_NAME_MAX = 255;

bool is_one_of(const std::string &key, const char *const *names)
{
    for (; *names != nullptr; names++)
        if (key == *names) return true;
    return false;
}

} // namespace

bool (*iscsi_chap_random)(uint8_t *bytes, size_t n) = [](uint8_t *bytes, size_t n) {
    return getrandom(bytes, n, 0) == ssize_t(n);
};

void CSPLoginPayload::AuthenticationFailure(const char *line)
{
    login_status = 2;
    login_detail = 0x01;
    connection->rspBuffer->used_bytes_length = 0;
    connection->conn.chap_state = 0;
    // Any client can be refused: a line of its own within the connection log's budget.
    if (iscsi_connection_line(connection->target))
        msg_print(153187, 55000, MSG_DEST_LOG, "%s", STX_KIND_TEXT, line);
    finished = true;
}

void CSPLoginPayload::RefuseSession(uint8_t detail, const char *line)
{
    login_status = 2;
    login_detail = detail;
    connection->rspBuffer->used_bytes_length = 0;
    msg_print(153231, 55000, MSG_DEST_LOG, "%s", STX_KIND_TEXT, line);
    finished = true;
}

std::string CSPLoginPayload::FailureKey() const
{
    // The address the login came from: the initiator names a client gives are its own choice.
    return connection->peer.empty() ? iscsi_peer_address(connection->sock) : connection->peer;
}

// Steps of delay the wrong answers of every address together add at most: guessers spread over
// many addresses wait that long each, and one address's guessing makes others wait no longer.
static constexpr uint32_t CHAP_TARGET_STEPS = 10;

void CSPLoginPayload::DelayFailure()
{
    // Each wrong answer from an address waits longer before it is told, whatever initiator name
    // it gives: guessing the secret over new connections and new names gets slower with every
    // guess. A right answer clears nothing (a guesser gains nothing by the logins of an initiator
    // that shares its address). The wait is this connection's alone: no other login, and no
    // right answer, waits for it.
    iscsi_connection *t = connection->target;
    const std::string key = FailureKey();
    uint32_t failures = 0, everywhere = 0;
    {
        std::lock_guard<std::mutex> hold(t->chap_lock);
        auto it = t->chap_failures.find(key);
        if (it == t->chap_failures.end()) {
            // A bounded table: a new address takes the place of the one with the fewest.
            if (t->chap_failures.size() >= CHAP_FAILURE_KEYS)
                t->chap_failures.erase(std::min_element(
                    t->chap_failures.begin(), t->chap_failures.end(),
                    [](const auto &a, const auto &b) { return a.second < b.second; }));
            it = t->chap_failures.emplace(key, 0).first;
        }
        if (it->second < UINT32_MAX) it->second++;
        if (t->chap_target_failures < UINT32_MAX) t->chap_target_failures++;
        failures = it->second;
        everywhere = t->chap_target_failures;
    }
    // Out of the table while it waits (it is never closed to make room), but still held for its
    // address: its connection ends only once the refusal is sent.
    connection->refused = true;
    MoveChapHold(2);
    const uint32_t steps = std::max(failures, std::min(everywhere, CHAP_TARGET_STEPS));
    const uint32_t ms = std::min<uint32_t>(steps, CHAP_DELAY_STEPS) * CHAP_DELAY_STEP_MS;
    if (iscsi_connection_line(t))
        msg_print(153190, 55000, MSG_DEST_LOG,
                  "Wrong CHAP answers from %s: %d (%d from every address); the refusal of this one waits "
                  "%d ms.\n",
                  STX_KIND_HOST, key.c_str(), STX_KIND_INT, inttostr(int(failures)), STX_KIND_INT,
                  inttostr(int(everywhere)), STX_KIND_INT, inttostr(int(ms)));
    // In steps, so that a stop of the run or the end of its login time ends the wait (nothing
    // closes it to make room).
    // Counted in nanoseconds: the refusal never comes before the whole delay.
    const auto nanoseconds = [] {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const int64_t end = std::min<int64_t>(nanoseconds() + int64_t(ms) * 1000000,
                                          int64_t(connection->login_deadline) * 1000000000);
    for (;;) {
        if (connection->closed || t->closed) return;
        const int64_t left = end - nanoseconds();
        if (left <= 0) return;
        const int64_t step = std::min<int64_t>(left, int64_t(CHAP_DELAY_STEP_MS) * 1000000);
        struct timespec wait = {0, long(step)};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
}

// The CHAP exchanges one address may hold at once: challenged ones (in the table, never closed to
// make room) up to half the table, so that another address always finds room there; with those
// waiting out a refusal (outside it) up to the table's size. All addresses together hold at most
// twice the table's size.
bool CSPLoginPayload::TakeChapHold()
{
    iscsi_connection *t = connection->target;
    const uint32_t table = uint32_t(std::max(1, connection->opts.maxConnections));
    const uint32_t half = std::max<uint32_t>(1, table / 2);
    std::lock_guard<std::mutex> hold(t->chap_lock);
    if (connection->chap_hold != 0) return true;
    iscsi_connection::chap_hold_counts &a = t->chap_holds[FailureKey()];
    if (a.challenged >= half || a.challenged + a.waiting >= table || t->chap_holds_total >= 2 * table) {
        if (a.challenged == 0 && a.waiting == 0) t->chap_holds.erase(FailureKey());
        return false;
    }
    a.challenged++;
    t->chap_holds_total++;
    connection->chap_hold = 1;
    connection->challenged = true;
    return true;
}

void CSPLoginPayload::MoveChapHold(int to)
{
    iscsi_connection *t = connection->target;
    std::lock_guard<std::mutex> hold(t->chap_lock);
    if (connection->chap_hold != 1 || to != 2) return;
    iscsi_connection::chap_hold_counts &a = t->chap_holds[FailureKey()];
    a.challenged--;
    a.waiting++;
    connection->chap_hold = 2;
    // Refused first: it is never closed to make room on the way.
    connection->challenged = false;
}

void iscsi_chap_release(iscsi_connection *c)
{
    iscsi_connection *t = c->target;
    std::lock_guard<std::mutex> hold(t->chap_lock);
    if (c->chap_hold == 0) return;
    const std::string key = c->peer.empty() ? iscsi_peer_address(c->sock) : c->peer;
    auto it = t->chap_holds.find(key);
    if (it != t->chap_holds.end()) {
        (c->chap_hold == 1 ? it->second.challenged : it->second.waiting)--;
        if (it->second.challenged == 0 && it->second.waiting == 0) t->chap_holds.erase(it);
    }
    t->chap_holds_total--;
    c->chap_hold = 0;
    c->challenged = false;
}

bool CSPLoginPayload::Authenticate(int csg)
{
    if (connection->target->chap_secret.empty() || connection->conn.discovery ||
        connection->conn.chap_state == 3)
        return true;
    if (csg != 0) {
        AuthenticationFailure("An iSCSI login went on without CHAP authentication.\n");
        return false;
    }
    switch (connection->conn.chap_state) {
    case 0:
        // With a secret handed over, "None" is not offered.
        if (!offers(GetTextValue(request_keys, "AuthMethod"), "CHAP")) {
            AuthenticationFailure("An iSCSI login did not offer CHAP authentication.\n");
            return false;
        }
        AddKey("AuthMethod", "CHAP");
        connection->conn.chap_state = 1;
        stay = true;
        return false;
    case 1: {
        if (!offers(GetTextValue(request_keys, "CHAP_A"), "5")) {
            AuthenticationFailure("An iSCSI login did not offer CHAP with MD5.\n");
            return false;
        }
        // A challenged login is never closed to make room, so an address may hold but so many.
        if (!TakeChapHold()) {
            login_status = 3;
            login_detail = 0x02;
            connection->rspBuffer->used_bytes_length = 0;
            connection->conn.chap_state = 0;
            if (iscsi_connection_line(connection->target))
                msg_print(153234, 55000, MSG_DEST_LOG,
                          "An iSCSI login from %s was refused out of resources: that address has as many "
                          "CHAP exchanges open as it may.\n",
                          STX_KIND_HOST, FailureKey().c_str());
            finished = true;
            return false;
        }
        uint8_t random[17];
        if (!iscsi_chap_random(random, sizeof random)) {
            AuthenticationFailure("No randomness for a CHAP challenge.\n");
            return false;
        }
        connection->conn.chap_id = random[0];
        connection->conn.chap_challenge.assign(reinterpret_cast<const char *>(random + 1), 16);
        AddKey("CHAP_A", "5");
        AddNumber("CHAP_I", connection->conn.chap_id);
        AddKey("CHAP_C", hex(random + 1, 16));
        connection->conn.chap_state = 2;
        stay = true;
        return false;
    }
    default: {
        // Checked at once: a right answer never waits for the wrong ones of other logins.
        const std::string response = unhex(GetTextValue(request_keys, "CHAP_R"));
        std::string input(1, char(connection->conn.chap_id));
        input += connection->target->chap_secret;
        input += connection->conn.chap_challenge;
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool made = EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) == 1;
        std::fill(input.begin(), input.end(), '\0');
        // The target does not authenticate itself: a request for that is refused too.
        const bool ok = made && length == 16 && response.size() == 16 &&
                        CRYPTO_memcmp(response.data(), digest, 16) == 0 &&
                        GetTextValue(request_keys, "CHAP_N") == connection->target->chap_user &&
                        GetTextValue(request_keys, "CHAP_C").empty();
        OPENSSL_cleanse(digest, sizeof digest);
        if (!ok) {
            AuthenticationFailure("An iSCSI login failed CHAP authentication.\n");
            DelayFailure();
            return false;
        }
        connection->conn.chap_state = 3;
        connection->authenticated = true;
        iscsi_chap_release(connection);
        return false;
    }
    }
}

CSPLoginPayload::CSPLoginPayload(iscsi_connection *connection, iscsi_msg *msg)
    : CScsiProcessObj(connection, msg, nullptr)
{
}

void CSPLoginPayload::AddKey(const std::string &key, const std::string &value)
{
    // The first value added for a key stays.
    if (response_keys.narrow.count(key) == 0) response_keys.narrow[key] = value;
    connection->conn.sent.insert(key);
}

void CSPLoginPayload::Declare(const std::string &key, const std::string &value)
{
    // Once a login: a login spread over several PDUs states each of the target's values once.
    if (connection->conn.sent.count(key) == 0) AddKey(key, value);
}

void CSPLoginPayload::DeclareNumber(const std::string &key, long value)
{
    char text[32];
    kp_snprintf(text, sizeof text, "%ld", value);
    Declare(key, text);
}

void CSPLoginPayload::AnswerAuthMethod()
{
    if (request_keys.narrow.count("AuthMethod") != 0)
        AddKey("AuthMethod", "None");
    else
        Declare("AuthMethod", "None");
}

void CSPLoginPayload::AddNumber(const std::string &key, int value)
{
    char text[32];
    kp_snprintf(text, sizeof text, "%d", value);
    AddKey(key, text);
}

void CSPLoginPayload::AnswerKey(const std::string &key, const std::string &answer)
{
    // Negotiated once per login: a key offered again keeps the answer it had.
    connection->conn.answered.emplace(key, answer);
    AddKey(key, connection->conn.answered[key]);
}

void CSPLoginPayload::AddOperationalKeys(bool offeredOnly)
{
    iscsi_connection *c = connection;
    // Declarative: the initiator may send up to this in a PDU, offered or not.
    c->conn.declared_segment = true;
    DeclareNumber("MaxRecvDataSegmentLength", MAX_RECV_DATA_SEGMENT_LENGTH);
    // Offered, even with an empty value (which no result function takes: Reject).
    const auto offered = [this](const char *key, std::string *value) {
        *value = GetTextValue(request_keys, key);
        return request_keys.narrow.count(key) != 0;
    };
    const auto number = [](long v) {
        char text[32];
        kp_snprintf(text, sizeof text, "%ld", v);
        return std::string(text);
    };
    std::string v;
    // No digest is computed: None when the list has it, else no value both take.
    for (const char *key : {"HeaderDigest", "DataDigest"})
        if (offered(key, &v)) AnswerKey(key, offers(v, "None") ? "None" : "Reject");
    // OR with the target's Yes: R2T first, data in order, always.
    for (const char *key : {"InitialR2T", "DataPDUInOrder", "DataSequenceInOrder"})
        if (offered(key, &v)) AnswerKey(key, parse_boolean(v) < 0 ? "Reject" : "Yes");
    // AND: the target takes immediate data unless the initiator declines it.
    if (offered("ImmediateData", &v)) {
        const int b = parse_boolean(v);
        if (b >= 0 && c->conn.answered.count("ImmediateData") == 0) c->immediate_data = b == 1;
        AnswerKey("ImmediateData", b < 0 ? "Reject" : b == 1 ? "Yes" : "No");
    }
    // The lesser of the two: no burst, unsolicited or solicited, beyond what the initiator takes.
    if (offered("MaxBurstLength", &v)) {
        const long n = parse_number(v, MIN_RECV_DATA_SEGMENT, MAX_RECV_DATA_SEGMENT);
        if (n >= 0 && c->conn.answered.count("MaxBurstLength") == 0) {
            c->max_burst_length = std::min<uint32_t>(uint32_t(n), MAX_BURST_LENGTH);
            c->first_burst_length = std::min(c->first_burst_length, c->max_burst_length);
        }
        AnswerKey("MaxBurstLength", n < 0 ? "Reject" : number(c->max_burst_length));
    }
    if (offered("FirstBurstLength", &v)) {
        const long n = parse_number(v, MIN_RECV_DATA_SEGMENT, MAX_RECV_DATA_SEGMENT);
        // The first burst is part of a burst: never longer than MaxBurstLength.
        if (n >= 0 && c->conn.answered.count("FirstBurstLength") == 0)
            c->first_burst_length =
                std::min<uint32_t>({uint32_t(n), FIRST_BURST_LENGTH, c->max_burst_length});
        AnswerKey("FirstBurstLength", n < 0 ? "Reject" : number(c->first_burst_length));
    }
    // Time2Wait: the greater; Time2Retain and the counts: the lesser.
    struct numeric {
        const char *key;
        long low, high, own;
        bool greater;
    };
    const numeric numerics[] = {
        {"DefaultTime2Wait", 0, 3600, DEFAULT_TIME2WAIT, true},
        {"DefaultTime2Retain", 0, 3600, DEFAULT_TIME2RETAIN, false},
        {"MaxOutstandingR2T", 1, 65535, MAX_OUTSTANDING_R2T, false},
        {"ErrorRecoveryLevel", 0, 2, ERROR_RECOVERY_LEVEL, false},
        {"MaxConnections", 1, 65535, MAX_CONNECTIONS, false},
    };
    for (const numeric &k : numerics)
        if (offered(k.key, &v)) {
            const long n = parse_number(v, k.low, k.high);
            AnswerKey(k.key, n < 0 ? "Reject" : number(k.greater ? std::max(n, k.own) : std::min(n, k.own)));
        }
    if (offeredOnly) return;
    // The keys not offered: the session's values, which are the target's own.
    Declare("HeaderDigest", "None");
    Declare("DataDigest", "None");
    Declare("InitialR2T", "Yes");
    Declare("ImmediateData", c->immediate_data ? "Yes" : "No");
    DeclareNumber("MaxBurstLength", long(c->max_burst_length));
    DeclareNumber("FirstBurstLength", long(c->first_burst_length));
    DeclareNumber("DefaultTime2Wait", DEFAULT_TIME2WAIT);
    DeclareNumber("DefaultTime2Retain", DEFAULT_TIME2RETAIN);
    DeclareNumber("MaxOutstandingR2T", MAX_OUTSTANDING_R2T);
    Declare("DataPDUInOrder", "Yes");
    Declare("DataSequenceInOrder", "Yes");
}

void CSPLoginPayload::AnswerUnknownKeys()
{
    // A key the target does not know is not understood, and an initiator learns so rather than
    // taking silence for the default.
    for (const auto &k : request_keys.narrow) {
        const std::string &key = k.first;
        if (key == "InitiatorAlias") {
            // A declaration: no answer unless its value is longer than iSCSI allows.
            if (k.second.size() > ISCSI_LOCAL_NAME_MAX) AddKey(key, "Reject");
            continue;
        }
        if (is_one_of(key, login_keys)) continue;
        AddKey(key, is_one_of(key, obsoleted_keys) ? "Reject" : "NotUnderstood");
    }
}

void CSPLoginPayload::RejectSecurityKeys()
{
    for (const auto &k : request_keys.narrow)
        if (is_one_of(k.first, security_keys)) AddKey(k.first, "Reject");
}

void CSPLoginPayload::CheckTargetName()
{
    if (!GetTextValue(request_keys, "TargetName").empty()) connection->discovery_session = 0;
}

void CSPLoginPayload::Reject(const char *line)
{
    login_status = 2;
    iscsi_write_sense(connection, SENSE_ILLEGAL_REQUEST, ASC_NONE);
    if (Debug > 2 || (KpTrace & 4) != 0) debugprintf("%s", line);
    finished = true;
}

void CSPLoginPayload::AddSessionKeys(int csg)
{
    if (connection->target_name.empty()) {
        msg_print(139235, 55000, MSG_DEST_STDERR, "No iscsi target available to service request\n");
        login_status = 3;
        connection->rspBuffer->used_bytes_length = 0;
        finished = true;
        return;
    }
    switch (csg) {
    case 0:
        AnswerAuthMethod();
        // A security stage that goes straight to full feature phase negotiates the operational
        // keys it offers there; the others keep their defaults.
        if ((msg->hdr.opcodeSpecificHeader[0] & 0x83) == 0x83) AddOperationalKeys(true);
        break;
    case 1:
        AddOperationalKeys();
        DeclareNumber("ErrorRecoveryLevel", ERROR_RECOVERY_LEVEL);
        DeclareNumber("MaxConnections", MAX_CONNECTIONS);
        break;
    default:
        Reject("Invalid Login Request obtained in normal session\n");
        break;
    }
}

void CSPLoginPayload::ApplyInitiatorLimits()
{
    const iscsi_login_req *req = static_cast<const iscsi_login_req *>(msg->request);
    const std::string declared = GetTextValue(request_keys, "MaxRecvDataSegmentLength");
    if (!declared.empty()) {
        long v = parse_segment_length(declared);
        // Every Data-In and R2T is cut to this value: one out of range is refused, not taken.
        if (v < 0) {
            Reject("Invalid Login Request: MaxRecvDataSegmentLength out of range\n");
            return;
        }
        connection->max_recv_data_segment_length = int32_t(v);
    }
    connection->isid = req->ISID << 16 | req->TSIH;
    connection->cid = req->CID;
}

void CSPLoginPayload::Finish()
{
    if (finished) return;
    ApplyInitiatorLimits();
    if (finished) return;
    AnswerUnknownKeys();
    uint32_t length = 0;
    iscsi_buffer *r = connection->rspBuffer;
    if (!WriteTextKeys(response_keys, r->buffer, uint32_t(r->len), &length)) length = 0;
    r->used_bytes_length = int32_t(length);
    finished = true;
}

bool CSPLoginPayload::Fill()
{
    status.word1 = 0;
    const int csg = (msg->hdr.opcodeSpecificHeader[0] >> 2) & 3;
    response_keys = TextKeyTable();
    // A key given twice, a key name past 63 bytes or a value past 8192 is the initiator's error.
    if (!TextKeysWellFormed(msg->data, uint32_t(msg->pblength))) {
        Reject("Invalid Login Request: a text key repeated or too long\n");
        status.word1 = uint64_t(login_status);
        return true;
    }
    ParseTextKeys(request_keys, msg->data, uint32_t(msg->pblength));
    CheckTargetName();
    const bool d = connection->discovery_session != 0;
    const std::string sessionType = GetTextValue(request_keys, "SessionType");
    // The first Login PDU of a connection fixes its session type; a later one may only repeat it.
    if (connection->conn.phase == ISCSI_PHASE_FREE) {
        connection->conn.discovery = sessionType == "Discovery";
        const iscsi_login_req *req = static_cast<const iscsi_login_req *>(msg->request);
        connection->initiator_name = GetTextValue(request_keys, "InitiatorName");
        connection->session_isid = req->ISID;
        // A TSIH names a session to add this connection to: one the target does not have, or
        // one that takes no further connection, is refused.
        switch (iscsi_session_check(connection, req->TSIH, req->ISID)) {
        case ISCSI_SESSION_UNKNOWN:
            RefuseSession(0x0a, "An iSCSI login named a session that does not exist.\n");
            status.word1 = uint64_t(login_status) | uint64_t(login_detail) << 8;
            return true;
        case ISCSI_SESSION_FULL:
            RefuseSession(0x06, "An iSCSI login would add a connection to a session that takes no more.\n");
            status.word1 = uint64_t(login_status) | uint64_t(login_detail) << 8;
            return true;
        case ISCSI_SESSION_NEW:
            break;
        }
    } else if (!sessionType.empty() && (sessionType == "Discovery") != connection->conn.discovery) {
        Reject("Invalid Login Request: the session type changed during the login\n");
        status.word1 = uint64_t(login_status);
        return true;
    }
    if (!Authenticate(csg)) {
        if (!finished) {
            // The CHAP answer that goes straight to full feature phase: its operational keys too.
            if (connection->conn.chap_state == 3 && !connection->conn.discovery &&
                (msg->hdr.opcodeSpecificHeader[0] & 0x83) == 0x83)
                AddOperationalKeys(true);
            ApplyInitiatorLimits();
            if (!finished) AnswerUnknownKeys();
            uint32_t length = 0;
            iscsi_buffer *r = connection->rspBuffer;
            if (!finished && !WriteTextKeys(response_keys, r->buffer, uint32_t(r->len), &length)) length = 0;
            if (!finished) r->used_bytes_length = int32_t(length);
        }
        status.word1 = uint64_t(login_status) | uint64_t(login_detail) << 8 | (stay ? ISCSI_LOGIN_STAY : 0);
        return true;
    }
    // The security stage's keys have no place in the operational stage.
    if (csg == 1) RejectSecurityKeys();
    enum { FINISH, SESSION, CONTINUATION, REJECT } next = FINISH;
    if (sessionType == "Discovery") {
        if (csg == 0) {
            AnswerAuthMethod();
            next = d ? FINISH : SESSION;
        } else if (csg == 1) {
            AddOperationalKeys();
            connection->discovery_session = 1;
            next = d ? CONTINUATION : SESSION;
        } else {
            next = d ? REJECT : SESSION;
        }
    } else if (!d) {
        next = SESSION;
    } else if (csg == 0) {
        AnswerAuthMethod();
    } else if (csg == 1) {
        next = CONTINUATION;
    } else {
        next = REJECT;
    }
    switch (next) {
    case REJECT:
        Reject("Invalid Login Request obtained in discovery session\n");
        break;
    case CONTINUATION:
        if (connection->stat_sn == 2) AddOperationalKeys();
        break;
    case SESSION:
        AddSessionKeys(csg);
        break;
    case FINISH:
        break;
    }
    Finish();
    status.word1 = uint64_t(login_status) | uint64_t(login_detail) << 8;
    return true;
}

CScsiProcessObj *CSPLoginPayload::NextStage()
{
    return new CSPLoginBody(connection, msg, &status);
}

CSPTextPayload::CSPTextPayload(iscsi_connection *connection, iscsi_msg *msg,
                               const iscsi_status_record *status)
    : CScsiProcessObj(connection, msg, status), target_name(connection->target_name)
{
    memset(connection->rspBuffer->buffer, 0, size_t(connection->rspBuffer->len));
}

bool CSPTextPayload::Fill()
{
    iscsi_buffer *r = connection->rspBuffer;
    TextKeyTable request, answers;
    ParseTextKeys(request, msg->data, uint32_t(msg->pblength));
    int32_t used = 0;
    if (request.narrow.count("SendTargets") != 0) {
        // The name is at most 12288 characters: it fits the data area with its key.
        int n = kp_snprintf(reinterpret_cast<char *>(r->buffer), size_t(r->len), "%s=%s", "TargetName",
                            target_name.c_str());
        used = int32_t(target_name.size() + 12);
        // The portal this connection came in on: an initiator that lists the target's LUNs logs in
        // at the address it is given and has none without it.
        sockaddr_in local{};
        socklen_t size = sizeof local;
        char address[INET_ADDRSTRLEN];
        if (n > 0 && getsockname(connection->sock, reinterpret_cast<sockaddr *>(&local), &size) == 0 &&
            local.sin_family == AF_INET &&
            inet_ntop(AF_INET, &local.sin_addr, address, sizeof address) != nullptr) {
            int m = kp_snprintf(reinterpret_cast<char *>(r->buffer) + used, size_t(r->len - used), "%s=%s:%d,1",
                                "TargetAddress", address, int(ntohs(local.sin_port)));
            if (m > 0) used += m + 1;
        }
    }
    // Every other key is answered: in full feature phase only the declarations that may come at
    // any time are taken; the login's keys are refused, and what the target does not know is so.
    for (const auto &k : request.narrow) {
        const std::string &key = k.first;
        if (key == "SendTargets") continue;
        if (key == "MaxRecvDataSegmentLength") {
            const long v = parse_segment_length(k.second);
            if (v < 0)
                answers.narrow[key] = "Reject";
            else
                connection->max_recv_data_segment_length = int32_t(v);
        } else if (key == "InitiatorAlias") {
            if (k.second.size() > ISCSI_LOCAL_NAME_MAX) answers.narrow[key] = "Reject";
        } else if (is_one_of(key, login_keys) || is_one_of(key, obsoleted_keys) || key == "TargetAlias" ||
                   key == "TargetAddress") {
            answers.narrow[key] = "Reject";
        } else {
            answers.narrow[key] = "NotUnderstood";
        }
    }
    uint32_t length = 0;
    if (!WriteTextKeys(answers, r->buffer + used, uint32_t(r->len - used), &length)) length = 0;
    r->used_bytes_length = used + int32_t(length);
    return true;
}

CScsiProcessObj *CSPTextPayload::NextStage()
{
    return new CSPTextBody(connection, msg, &status);
}
