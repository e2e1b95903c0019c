// Session tickets: privilege texts, the secure and the plain ticket.
#include "quillet/base/sessionticket.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/serverid.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/xmldoc.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{

const char rootname[] = "secure_st_connection";
const char plainname[] = "session-ticket";

const char *const ticketattrs[] = {"serial_number", "client_id",        "client_ip",
                                   "server_ip",     "valid_time_start", "valid_time_end"};
const char *const payloadattrs[] = {"version", "id", "vqd_id", "path", "permissions", "overtime"};
const char *const signatureattrs[] = {"signer_id",      "signature",     "auth_key_id",
                                      "auth_algorithm", "auth_key_size", "hash_algorithm"};

int64_t nowseconds()
{
    return (int64_t)time(nullptr);
}

uint32_t u32value(const ustring &text)
{
    return text.empty() ? 0 : (uint32_t)strtoul(text.c_str(), nullptr, 10);
}

bool truevalue(const ustring &v)
{
    return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0 || v == "1";
}

} // namespace

ustring ticket_logform(const ustring &ticket)
{
    return ustring::sprintf("length=%d sha1=%s", ticket.length(),
                            lowhash_digest(ticket.c_str(), (uint32_t)ticket.length()).hexdigest().c_str());
}

// ---------------------------------------------------------------- secure ticket

uint64_t securesessionticket::ulongvalue(const ustring &text)
{
    unsigned long v = 0;
    if (text.empty() || sscanf(text.c_str(), "%lu", &v) != 1) return 0;
    return v;
}

securesessionticket::securesessionticket(const ustring &text)
    : valid(false), complete(false), version(0), serialnumber(0), validtimestart(0), validtimeend(0),
      payloadversion(0), id(0), vqd(0), permissions(0), overtime(false)
{
    xml_messagep held(new xml_message(text, true, false, true));
    xml_message &root = *held.get();
    if (!root.valid) {
        debug::print("%s invalid xml=%s", KP_FUNC, ticket_logform(text).c_str());
        return;
    }
    if (!root.name.equalnocase(ustring(rootname))) {
        debug::print("%s root element is %s not %s", KP_FUNC, root.name.c_str(), rootname);
        return;
    }
    if (!root.contains(ustring("version"))) {
        debug::print("%s %s attribute is missing", KP_FUNC, "version");
        return;
    }
    auto need = [](const xml_messagep &e, const char *name) {
        if (e.get() == nullptr)
            debug::print("securesessionticket::securesessionticket %s element is missing", name);
        return e.get() != nullptr;
    };
    xml_messagep ticket = root.child(ustring("session_ticket"));
    if (!need(ticket, "session_ticket") || !element_complete(*ticket.get(), ticketattrs, 6)) return;
    xml_messagep payload = root.child(ustring("payload"));
    if (!need(payload, "payload")) return;
    xml_messagep oruvel = payload->child(ustring("oruvel_payload"));
    if (!need(oruvel, "oruvel_payload") || !element_complete(*oruvel.get(), payloadattrs, 6)) return;
    xml_messagep signatures = root.child(ustring("signatures"));
    if (!need(signatures, "signatures")) return;
    xml_messagep meta = signatures->child(ustring("signature_metadata"));
    if (!need(meta, "signature_metadata") || !element_complete(*meta.get(), signatureattrs, 6)) return;

    complete = true;
    version = u32value(root.get(ustring("version")));
    serialnumber = u32value(ticket->get(ustring("serial_number")));
    client = clientinfo(ticket->get(ustring("client_id")));
    clientip = ticket->get(ustring("client_ip"));
    serverip = ticket->get(ustring("server_ip"));
    validtimestart = (int64_t)ulongvalue(ticket->get(ustring("valid_time_start")));
    validtimeend = (int64_t)ulongvalue(ticket->get(ustring("valid_time_end")));
    payloadversion = u32value(oruvel->get(ustring("version")));
    id = ulongvalue(oruvel->get(ustring("id")));
    vqd = ulongvalue(oruvel->get(ustring("vqd_id")));
    path = ustring::frompath(oruvel->get(ustring("path")));
    permissions = permissions_fromtext(oruvel->get(ustring("permissions")));
    overtime = truevalue(oruvel->get(ustring("overtime")));
    signerid = meta->get(ustring("signer_id"));
    signature = meta->get(ustring("signature"));
    authkeyid = meta->get(ustring("auth_key_id"));
    authalgorithm = meta->get(ustring("auth_algorithm"));
    authkeysize = meta->get(ustring("auth_key_size"));
    hashalgorithm = meta->get(ustring("hash_algorithm"));
    valid = isvalid();
}

securesessionticket::securesessionticket(uint32_t version, uint32_t serialnumber, const clientinfo &client,
                                         const ustring &clientip, const ustring &serverip, int64_t start,
                                         int64_t end, uint32_t payloadversion, uint64_t id, uint64_t vqd,
                                         const ustring &path, const ustring &permissions, bool overtime,
                                         const ustring &signerid, const ustring &signature,
                                         const ustring &authkeyid, const ustring &authalgorithm,
                                         const ustring &authkeysize, const ustring &hashalgorithm)
    : valid(false), complete(false), version(version), serialnumber(serialnumber), client(client),
      clientip(clientip), serverip(serverip), validtimestart(start), validtimeend(end),
      payloadversion(payloadversion), id(id), vqd(vqd), path(path),
      permissions(permissions_fromtext(permissions)), overtime(overtime), signerid(signerid),
      signature(signature), authkeyid(authkeyid), authalgorithm(authalgorithm), authkeysize(authkeysize),
      hashalgorithm(hashalgorithm)
{
    if (isvalid()) valid = complete = true;
}

bool securesessionticket::element_complete(const xml_message &element, const char *const *names, int count)
{
    for (int i = 0; i < count; i++)
        if (!element.contains(ustring(names[i]))) {
            debug::print("%s %s attribute is missing", KP_FUNC, names[i]);
            return false;
        }
    return true;
}

bool securesessionticket::isvalid() const
{
    const char *bad = nullptr;
    if (version != 2)
        bad = "bad session ticket version";
    else if (payloadversion != 1)
        bad = "bad oruvel payload version";
    else if (id == 0)
        bad = "bad sessionid";
    else if (client.field(1).empty())
        bad = "bad clientid";
    else if (path.empty() || !path.isplainpath())
        bad = "bad path";
    else if (permissions == 0)
        bad = "bad permissions";
    else if ((int32_t)nowseconds() < validtimestart)
        bad = "bad start time";
    else if (validtimeend < validtimestart)
        bad = "bad end time";
    if (bad == nullptr) return true;
    debug::print("%s %s", KP_FUNC, bad);
    return false;
}

bool securesessionticket::matchesserver(const tvqdid &server) const
{
    if (vqd == (uint64_t)server.createtime) return valid;
    debug::print("securesessionticket::isvalid bad vqdid %s does not match %lu", server.image().c_str(),
                 (unsigned long)vqd);
    return false;
}

ustring securesessionticket::toxml(bool noheader) const
{
    xmldoc doc(rootname);
    xmlnode root = doc.root();
    xmlnode_setprop_uint(root, "version", version);
    xmlnode t = xmlnode_newchild(root, "session_ticket");
    xmlnode_setprop(t, "client_id", client.field(1));
    xmlnode_setprop(t, "client_ip", clientip);
    xmlnode_setprop_uint(t, "serial_number", serialnumber);
    xmlnode_setprop(t, "server_ip", serverip);
    xmlnode_setprop_long(t, "valid_time_end", validtimeend);
    xmlnode_setprop_long(t, "valid_time_start", validtimestart);
    xmlnode payload = xmlnode_newchild(root, "payload");
    xmlnode o = xmlnode_newchild(payload, "oruvel_payload");
    xmlnode_setprop_ulong(o, "vqd_id", vqd);
    xmlnode_setprop_ulong(o, "id", id);
    xmlnode_setprop_bool(o, "overtime", overtime);
    xmlnode_setprop(o, "path", path);
    xmlnode_setprop(o, "permissions", permissions_totext(permissions));
    xmlnode_setprop_uint(o, "version", payloadversion);
    xmlnode sigs = xmlnode_newchild(root, "signatures");
    xmlnode m = xmlnode_newchild(sigs, "signature_metadata");
    xmlnode_setprop(m, "signer_id", signerid);
    xmlnode_setprop(m, "signature", signature);
    xmlnode_setprop(m, "auth_key_id", authkeyid);
    xmlnode_setprop(m, "auth_algorithm", authalgorithm);
    xmlnode_setprop(m, "auth_key_size", authkeysize);
    xmlnode_setprop(m, "hash_algorithm", hashalgorithm);
    return doc.tostring(0, noheader);
}

ustring securesessionticket::signedtext() const
{
    xmldoc parsed(toxml(true));
    xmldoc out(rootname);
    xmlnode from = parsed.root();
    for (const char *name : {"session_ticket", "payload"}) {
        xmlnode n = xmlnode_findchild(from, ustring(name));
        if (!xmlnode_isnull(n)) xmlnode_addchild(out.root(), out.copynode(n, true));
    }
    ustring text = out.tostring(0, true);
    std::string compact;
    bool dropping = false;
    for (int i = 0; i < text.length(); i++) {
        char c = (char)text.at(i);
        if (c == '\n' || (c == ' ' && dropping)) {
            dropping = true;
            continue;
        }
        dropping = false;
        compact += c;
    }
    return ustring(compact);
}

sessionticket securesessionticket::tosessionticket() const
{
    sessionticket t;
    t.permissions = permissions_fromtext(permissions_totext(permissions)) | 0x1;
    t.validtimestart = nowseconds();
    t.validtimeend = t.validtimestart + (validtimeend - validtimestart);
    t.id = id;
    t.client = client;
    t.vqd = vqd;
    t.overtime = overtime;
    t.path = path;
    return t;
}

// ---------------------------------------------------------------- plain ticket

sessionticket::sessionticket()
    : id(0), vqd(0), overtime(false), permissions(0), validtimestart(0), validtimeend(0)
{
}

sessionticket::sessionticket(uint64_t id, const clientinfo &client, uint64_t vqd, bool overtime,
                             const ustring &path, const ustring &permissions, int64_t start, int64_t end)
    : id(id), client(client), vqd(vqd), overtime(overtime), path(path),
      permissions(permissions_fromtext(permissions)), validtimestart(start), validtimeend(end)
{
}

sessionticket::sessionticket(const ustring &text) : sessionticket()
{
    xmldoc doc(text);
    if (!doc.isvalid()) {
        debug::print("%s Badly formed xml\n  %s", KP_FUNC, ticket_logform(text).c_str());
        return;
    }
    xmlnode root = doc.root();
    if (!xmlnode_name(root).equalnocase(ustring(plainname))) {
        debug::print("%s bad name\n  %s", KP_FUNC, ticket_logform(text).c_str());
        return;
    }
    const char *reason = nullptr;
    if (!xmlnode_getprop_isnumber(root, "id"))
        reason = "missing attribute 'id'";
    else if (!xmlnode_hasprop(root, "client-id"))
        reason = "missing attribute 'client-id'";
    else if (!xmlnode_getprop_isnumber(root, "vqd-id"))
        reason = "missing attribute 'vqd-id'";
    else if (!xmlnode_hasprop(root, "path"))
        reason = "missing attribute 'path'";
    else if (!xmlnode_hasprop(root, "permissions"))
        reason = "missing attribute 'permissions'";
    else if (!xmlnode_getprop_isbool(root, "overtime"))
        reason = "missing attribute 'overtime'";
    else if (!xmlnode_getprop_isnumber(root, "valid-time-start"))
        reason = "missing attribute 'valid-time-start'";
    else if (!xmlnode_getprop_isnumber(root, "valid-time-end"))
        reason = "missing attribute 'valid-time-end'";
    if (reason != nullptr) {
        debug::print("%s session ticket not complete %s\n  %s", KP_FUNC, reason,
                     ticket_logform(text).c_str());
        return;
    }
    id = securesessionticket::ulongvalue(xmlnode_getprop(root, "id"));
    vqd = securesessionticket::ulongvalue(xmlnode_getprop(root, "vqd-id"));
    validtimestart = (int64_t)securesessionticket::ulongvalue(xmlnode_getprop(root, "valid-time-start"));
    validtimeend = (int64_t)securesessionticket::ulongvalue(xmlnode_getprop(root, "valid-time-end"));
    client = clientinfo(xmlnode_getprop(root, "client-id"));
    overtime = truevalue(xmlnode_getprop(root, "overtime"));
    permissions = permissions_fromtext(xmlnode_getprop(root, "permissions")) | 0x1;
    path = ustring::frompath(xmlnode_getprop(root, "path"));
}

bool sessionticket::isvalid(const tvqdid &server, ustring &reason) const
{
    int64_t now = nowseconds();
    if (id == 0)
        reason = "bad sessionid";
    else if (client.field(1).empty())
        reason = "bad clientid";
    else if (path.empty() || !path.isplainpath())
        reason = "bad path";
    else if (permissions == 0)
        reason = "bad permissions";
    else if (now < validtimestart)
        reason = "bad start time";
    else if (now > validtimeend)
        reason = "bad end time";
    else if (vqd != (uint64_t)server.createtime)
        reason = ustring::sprintf("bad vqdid %lu != %s", (unsigned long)vqd, server.image().c_str());
    else
        return true;
    return false;
}

ustring sessionticket::toxml() const
{
    xmldoc doc(plainname);
    xmlnode root = doc.root();
    xmlnode_setprop_ulong(root, "id", id);
    xmlnode_setprop(root, "client-id", client.field(1));
    xmlnode_setprop_long(root, "vqd-id", (int64_t)vqd);
    xmlnode_setprop(root, "path", path);
    xmlnode_setprop(root, "permissions", permissions_totext(permissions));
    xmlnode_setprop_bool(root, "overtime", overtime);
    xmlnode_setprop_long(root, "valid-time-start", validtimestart);
    xmlnode_setprop_long(root, "valid-time-end", validtimeend);
    return doc.tostring(0, false);
}

bool sessionticket::timeok() const
{
    return nowseconds() < validtimeend ? true : overtime;
}

void sessionticket::signature(const ustring &text, const uint8_t key[20], uint8_t out[20])
{
    lowhashimpl *h = nullptr;
    lowhash_new(&h);
    lowhash_update(h, text.c_str(), (uint32_t)text.length());
    lowhash_update(h, key, 20);
    lowhash_final(h, out);
    lowhash_free(h);
}
