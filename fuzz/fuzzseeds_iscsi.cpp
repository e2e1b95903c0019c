// Seeds of the iSCSI target's readers: PDUs as initiators send them (the
// login requests iscsi-ls and iscsi-inq sent to a listener on 127.0.0.1,
// kept as they came), NOP-Out, Logout, Text, SCSI Command and Data-Out
// PDUs and the refused forms; disk maps; parent locators.
#include <stdint.h>
#include <string>
#include <vector>

namespace
{

std::string unhex(const char *hex)
{
    std::string out;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(char(v(p[0]) << 4 | v(p[1])));
    }
    return out;
}

// One PDU: opcode, flags, the numbers of bytes 16 to 31 and a padded data segment.
std::string pdu(uint8_t opcode, uint8_t flags, uint32_t itt, uint32_t cmdsn, const std::string &data,
                uint8_t ahs = 0, int64_t dlen = -1)
{
    std::string h(48, '\0');
    h[0] = char(opcode);
    h[1] = char(flags);
    h[4] = char(ahs);
    uint32_t n = dlen < 0 ? uint32_t(data.size()) : uint32_t(dlen);
    h[5] = char(n >> 16), h[6] = char(n >> 8), h[7] = char(n);
    for (int i = 0; i < 4; i++) {
        h[size_t(16 + i)] = char(itt >> (24 - 8 * i));
        h[size_t(20 + i)] = char(0xff);
        h[size_t(24 + i)] = char(cmdsn >> (24 - 8 * i));
    }
    std::string d = data;
    d.resize((d.size() + 3) / 4 * 4, '\0');
    return h + d;
}

const char *const ISCSI_LS_LOGIN =
    "438700000000018b8007a05900000000051597a10000000063c4406d0000000100000000000000000000000000000000"
    "496e69746961746f724e616d653d69716e2e323030372d31302e636f6d2e6769746875623a7361686c626572673a6c69"
    "6269736373693a69736373692d6c730053657373696f6e547970653d446973636f766572790048656164657244696765"
    "73743d4e6f6e6500446174614469676573743d4e6f6e6500496e697469616c5232543d4e6f00496d6d65646961746544"
    "6174613d596573004d617842757273744c656e6774683d32363231343400466972737442757273744c656e6774683d32"
    "36323134340044656661756c7454696d6532576169743d320044656661756c7454696d653252657461696e3d30004d61"
    "784f75747374616e64696e675232543d31004572726f725265636f766572794c6576656c3d300049464d61726b65723d"
    "4e6f004f464d61726b65723d4e6f004d6178436f6e6e656374696f6e733d31004d617852656376446174615365676d65"
    "6e744c656e6774683d3236323134340044617461504455496e4f726465723d596573004461746153657175656e636549"
    "6e4f726465723d5965730000";
const char *const ISCSI_INQ_LOGIN =
    "43870000000001a5805c67e8000000004e3b011b000000001e32598b0000000100000000000000000000000000000000"
    "496e69746961746f724e616d653d69716e2e323030372d31302e636f6d2e6769746875623a7361686c626572673a6c69"
    "6269736373693a69736373692d696e71005461726765744e616d653d69716e2e783a4242420053657373696f6e547970"
    "653d4e6f726d616c004865616465724469676573743d4e6f6e652c43524333324300446174614469676573743d4e6f6e"
    "6500496e697469616c5232543d4e6f00496d6d656469617465446174613d596573004d617842757273744c656e677468"
    "3d32363231343400466972737442757273744c656e6774683d3236323134340044656661756c7454696d653257616974"
    "3d320044656661756c7454696d653252657461696e3d30004d61784f75747374616e64696e675232543d31004572726f"
    "725265636f766572794c6576656c3d300049464d61726b65723d4e6f004f464d61726b65723d4e6f004d6178436f6e6e"
    "656374696f6e733d31004d617852656376446174615365676d656e744c656e6774683d32363231343400446174615044"
    "55496e4f726465723d596573004461746153657175656e6365496e4f726465723d59657300000000";

} // namespace

void iscsiseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const std::string lsLogin = unhex(ISCSI_LS_LOGIN), inqLogin = unhex(ISCSI_INQ_LOGIN);
    const std::string nop = pdu(0x00, 0x80, 1, 5, std::string(100, 'p'));
    const std::string logout = pdu(0x46, 0x80, 3, 7, "");
    const std::string text = pdu(0x04, 0x80, 2, 6, std::string("SendTargets=All\0", 16));
    std::string inquiry = pdu(0x01, 0xc1, 4, 8, "");
    inquiry[20] = 0, inquiry[21] = 0, inquiry[22] = 0, inquiry[23] = 36;
    inquiry[32] = 0x12, inquiry[36] = 36;
    const std::string dataout = pdu(0x05, 0x80, 5, 0, std::string(512, 'd'));
    put("corpus", "iscsi_pdu", "iscsi_ls_login", lsLogin);
    put("corpus", "iscsi_pdu", "iscsi_inq_login", inqLogin);
    put("corpus", "iscsi_pdu", "nop_logout", nop + pdu(0x40, 0x80, 0xffffffff, 6, "") + logout);
    put("corpus", "iscsi_pdu", "discovery", lsLogin + text + logout);
    put("corpus", "iscsi_pdu", "inquiry", inqLogin + inquiry + nop);
    put("corpus", "iscsi_pdu", "dataout", dataout + nop);
    put("corpus", "iscsi_pdu", "oversize", pdu(0x00, 0x80, 1, 1, "", 0, 263169));
    put("corpus", "iscsi_pdu", "ahs", pdu(0x00, 0x80, 1, 1, "", 1));
    put("corpus", "iscsi_pdu", "task_management", pdu(0x02, 0x80, 1, 1, ""));
    // SCSI commands of the table: a CDB (opcode, then bytes 1 to 15) and the expected length.
    auto command = [&](uint32_t cmdsn, uint32_t expected, const std::string &cdb, const std::string &data) {
        std::string c = pdu(0x01, data.empty() ? 0xc1 : 0xa1, 10 + cmdsn, cmdsn, data);
        for (int i = 0; i < 4; i++)
            c[size_t(20 + i)] = char(expected >> (24 - 8 * i));
        c.replace(32, cdb.size(), cdb);
        return c;
    };
    const std::string commands =
        command(9, 8, std::string("\x25\0\0\0\0\0\0\0\0\0", 10), "") +
        command(10, 32, std::string("\x9e\x10\0\0\0\0\0\0\0\0\0\0\0\x20\0\0", 16), "") +
        command(11, 16, std::string("\xa0\0\0\0\0\0\0\0\0\x10\0\0", 12), "") +
        command(12, 255, std::string("\x1a\0\x3f\0\xff\0", 6), "") +
        command(13, 255, std::string("\x12\x01\x83\0\xff\0", 6), "") +
        command(14, 4096, std::string("\x28\0\0\0\0\0\0\0\x08\0", 10), "") +
        command(15, 1024, std::string("\x2a\0\0\0\0\0\0\0\x02\0", 10), std::string(512, 'w')) +
        command(16, 0, std::string("\x35\0\0\0\0\0\0\0\0\0", 10), "") +
        command(17, 0, std::string("\x5a\0\0\0\0\0\0\0\0\0", 10), "");
    put("corpus", "iscsi_pdu", "scsi_commands", inqLogin + commands + logout);
    // The pages, page controls, supported operation codes and the commands of WRITE SAME,
    // WRITE AND VERIFY, READ(12)/WRITE(12) and PRE-FETCH, numbered from the CmdSN of the
    // iscsi-inq login (which it leaves unused), so that each lies in the command window.
    const uint32_t sn = 0x1e32598b;
    const std::string commandSet =
        command(sn + 0, 255, std::string("\x12\x01\xb0\0\xff\0", 6), "") +
        command(sn + 1, 255, std::string("\x12\x01\xb1\0\xff\0", 6), "") +
        command(sn + 2, 255, std::string("\x12\0\x01\0\xff\0", 6), "") +
        command(sn + 3, 255, std::string("\x1a\x08\x4a\0\xff\0", 6), "") +
        command(sn + 4, 255, std::string("\x1a\0\xca\0\xff\0", 6), "") +
        command(sn + 5, 256, std::string("\x5a\0\x3f\0\0\0\0\x01\0\0", 10), "") +
        command(sn + 6, 4096, std::string("\xa3\x0c\x80\0\0\0\0\0\x10\0\0\0", 12), "") +
        command(sn + 7, 64, std::string("\xa3\x0c\x02\x9e\0\x10\0\0\0\x40\0\0", 12), "") +
        command(sn + 8, 4096, std::string("\xa8\0\0\0\0\0\0\0\0\x08\0\0", 12), "") +
        command(sn + 9, 1024, std::string("\xaa\0\0\0\0\0\0\0\0\x02\0\0", 12), std::string(512, 'w')) +
        command(sn + 10, 512, std::string("\x41\0\0\0\0\x10\0\0\x20\0", 10), std::string(512, 's')) +
        command(sn + 11, 1024, std::string("\x2e\x02\0\0\0\0\0\0\x02\0", 10), std::string(1024, 'v')) +
        command(sn + 12, 0, std::string("\x34\0\0\0\0\0\0\0\x08\0", 10), "");
    put("corpus", "iscsi_pdu", "scsi_command_set", inqLogin + commandSet + logout);
    put("corpus", "iscsi_pdu", "chap_login",
        pdu(0x43, 0x81, 1, 1, std::string("InitiatorName=iqn.x\0TargetName=iqn.y\0AuthMethod=CHAP,None\0", 58)) +
            pdu(0x43, 0x01, 2, 1, std::string("CHAP_A=5\0", 9)) +
            pdu(0x43, 0x81, 3, 1, std::string("CHAP_N=u\0CHAP_R=0x00112233445566778899aabbccddeeff\0", 51)));

    put("corpus", "iscsi_diskmap", "raw",
        "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\",\"bxriscsiRawDiskPath\":\"abc\"}}");
    put("corpus", "iscsi_diskmap", "store_only", "{\"diskMap\":{\"localStore\":\"/x/l.vhdx\"}}");
    put("corpus", "iscsi_diskmap", "number", "{\"diskMap\":{\"localStore\":5}}");
    put("corpus", "iscsi_diskmap", "nomap", "{\"other\":[1,2]}");

    put("corpus", "iscsi_parent_path", "relative", std::string("\0") + "..\\..\\x\\y\\p.vhdx");
    put("corpus", "iscsi_parent_path", "windows", std::string("\1") + "..\\..\\x\\y\\p.vhdx");
    put("corpus", "iscsi_parent_path", "climbing", std::string("\0") + "..\\..\\..\\..\\etc\\passwd");
    put("corpus", "iscsi_parent_path", "slashes", std::string("\0") + "xxxxxx../../etc/passwd");
}
