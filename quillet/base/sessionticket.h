// Session tickets: what authorises one client session on the dedup server
// (the session id, the client, the server's number, the account path the
// session may touch, a privilege set and a validity window), in its two XML
// forms: the signed secure ticket ("secure_st_connection") that arrives from
// outside, and the flat plain ticket ("session-ticket").
//
// Nothing here verifies a signature: a ticket that is complete and valid by
// these checks only says what it claims. The server checks the signature;
// callers must not grant anything on the strength of these flags alone.
//
// A ticket is a secret: log lines name it by ticket_logform (its length and
// digest), never by its text.
//
// Thread safety: tickets are plain values owned by their creator.
#pragma once

#include "quillet/base/privileges.h"
#include "quillet/base/ustring.h"
#include "quillet/base/pluginid.h"

#include <stdint.h>

class tvqdid;

// "length=%d sha1=%s" of a ticket text, for log lines.
ustring ticket_logform(const ustring &ticket);

class sessionticket;

class securesessionticket
{
  public:
    // Parses and checks text; complete and valid tell the outcome.
    explicit securesessionticket(const ustring &text);
    // From field values; permissions as privilege text. valid and complete
    // are both set when the validity test passes.
    securesessionticket(uint32_t version, uint32_t serialnumber, const clientinfo &client,
                        const ustring &clientip, const ustring &serverip, int64_t start, int64_t end,
                        uint32_t payloadversion, uint64_t id, uint64_t vqd, const ustring &path,
                        const ustring &permissions, bool overtime, const ustring &signerid,
                        const ustring &signature, const ustring &authkeyid, const ustring &authalgorithm,
                        const ustring &authkeysize, const ustring &hashalgorithm);

    // Every required element and attribute was present.
    bool iscomplete() const { return complete; }
    // Runs the validity checks again (the start time depends on the clock).
    bool isvalid() const;
    // The ticket's server number is the identity's, and it is valid.
    bool matchesserver(const tvqdid &server) const;
    // Logs and refuses the first of names missing from element.
    static bool element_complete(const class xml_message &element, const char *const *names, int count);
    // The ticket as XML, without the declaration when noheader.
    ustring toxml(bool noheader) const;
    // The one-line text the signatures cover: the root without attributes,
    // then the session_ticket and payload elements.
    ustring signedtext() const;
    // The plain ticket of the same facts, valid from now for the secure
    // ticket's window length, with "enabled" added.
    sessionticket tosessionticket() const;

    bool valid;              // the last validity test passed
    bool complete;           // every required element and attribute was present
    uint32_t version;        // root "version" (must be 2)
    uint32_t serialnumber;   // "serial_number"
    clientinfo client;       // field 1 is the client id
    ustring clientip;        // "client_ip"
    ustring serverip;        // "server_ip"
    int64_t validtimestart;  // seconds since the epoch
    int64_t validtimeend;    // seconds since the epoch
    uint32_t payloadversion; // "oruvel_payload" "version" (must be 1)
    uint64_t id;             // session id
    uint64_t vqd;            // the server's number
    ustring path;            // account path, separators normalised
    uint32_t permissions;    // privilege set
    bool overtime;           // usable past its end time
    ustring signerid;        // the six signature texts, kept as text
    ustring signature;
    ustring authkeyid;
    ustring authalgorithm;
    ustring authkeysize;
    ustring hashalgorithm;

    // "%lu" of a value; 0 when empty or not a number.
    static uint64_t ulongvalue(const ustring &text);
};

class sessionticket
{
  public:
    // Every number 0, every text empty, overtime false.
    sessionticket();
    // From fields; permissions as privilege text, parsed as they are.
    sessionticket(uint64_t id, const clientinfo &client, uint64_t vqd, bool overtime, const ustring &path,
                  const ustring &permissions, int64_t start, int64_t end);
    // From XML text; an incomplete or malformed text leaves the defaults.
    explicit sessionticket(const ustring &text);

    // The checks in order; the first failure's reason goes to reason.
    bool isvalid(const tvqdid &server, ustring &reason) const;
    // The ticket as XML with the declaration.
    ustring toxml() const;
    // Before the end time, else the overtime flag.
    bool timeok() const;
    // SHA-1 over the text's bytes followed by the 20 bytes of key.
    static void signature(const ustring &text, const uint8_t key[20], uint8_t out[20]);

    uint64_t id;            // session id
    clientinfo client;      // field 1 is the client id
    uint64_t vqd;           // the server's number
    bool overtime;          // usable past its end time
    ustring path;           // account path
    uint32_t permissions;   // privilege set
    int64_t validtimestart; // seconds since the epoch
    int64_t validtimeend;   // seconds since the epoch
};
