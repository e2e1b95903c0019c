// Seeds of the iSCSI target's readers: PDUs as initiators send them (the
// login requests iscsi-ls and iscsi-inq sent to a listener on 127.0.0.1,
// and whole sessions of iscsi-inq and iscsi-readcapacity16 recorded by a
// proxy between them and the target, kept as they came), the same sessions
// logged in with CHAP against the fuzz target's fixed challenge, NOP-Out,
// Logout, Text, SCSI Command and Data-Out PDUs and the refused forms; disk
// maps; parent locators. The iscsi_pdu inputs start with the fuzz target's
// flags byte (bit 0 CHAP, bit 1 read-only). The corpus's libiscsi_* files are
// longer sessions of iscsi-test-cu and iscsi-inq recorded the same way (cut
// at a PDU boundary) and kept as files.
#include <initializer_list>
#include <openssl/evp.h>
#include <stdint.h>
#include <string>
#include <vector>
#include <zlib.h>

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

// iscsi-inq's session (login, TEST UNIT READY, two INQUIRYs, logout) and
// iscsi-readcapacity16's (login, TEST UNIT READY, READ CAPACITY(16), logout).
const char *const ISCSI_INQ_SESSION =
    "43870000000001a5803ac4a6000000004a15365b000000005da402440000000100000000000000000000000000000000"
    "496e69746961746f724e616d653d69716e2e323030372d31302e636f6d2e6769746875623a7361686c626572673a6c69"
    "6269736373693a69736373692d696e71005461726765744e616d653d69716e2e783a4242420053657373696f6e547970"
    "653d4e6f726d616c004865616465724469676573743d4e6f6e652c43524333324300446174614469676573743d4e6f6e"
    "6500496e697469616c5232543d4e6f00496d6d656469617465446174613d596573004d617842757273744c656e677468"
    "3d32363231343400466972737442757273744c656e6774683d3236323134340044656661756c7454696d653257616974"
    "3d320044656661756c7454696d653252657461696e3d30004d61784f75747374616e64696e675232543d31004572726f"
    "725265636f766572794c6576656c3d300049464d61726b65723d4e6f004f464d61726b65723d4e6f004d6178436f6e6e"
    "656374696f6e733d31004d617852656376446174615365676d656e744c656e6774683d32363231343400446174615044"
    "55496e4f726465723d596573004461746153657175656e6365496e4f726465723d596573000000000181000000000000"
    "00000000000000004a15365c000000005da40244000000010000000000000000000000000000000001c1000000000000"
    "00000000000000004a15365d000000405da40245000000021200000040000000000000000000000001c1000000000000"
    "00000000000000004a15365e000000605da4024600000003120000006000000000000000000000004680000000000000"
    "00000000000000004a15365f000000005da402470000000400000000000000000000000000000000";
const char *const ISCSI_READCAP16_SESSION =
    "43870000000001b0803f305e000000007d9f170e0000000060496c340000000100000000000000000000000000000000"
    "496e69746961746f724e616d653d69716e2e323030372d31302e636f6d2e6769746875623a7361686c626572673a6c69"
    "6269736373693a69736373692d7265616463617061636974793136005461726765744e616d653d69716e2e783a424242"
    "0053657373696f6e547970653d4e6f726d616c004865616465724469676573743d4e6f6e652c43524333324300446174"
    "614469676573743d4e6f6e6500496e697469616c5232543d4e6f00496d6d656469617465446174613d596573004d6178"
    "42757273744c656e6774683d32363231343400466972737442757273744c656e6774683d323632313434004465666175"
    "6c7454696d6532576169743d320044656661756c7454696d653252657461696e3d30004d61784f75747374616e64696e"
    "675232543d31004572726f725265636f766572794c6576656c3d300049464d61726b65723d4e6f004f464d61726b6572"
    "3d4e6f004d6178436f6e6e656374696f6e733d31004d617852656376446174615365676d656e744c656e6774683d3236"
    "323134340044617461504455496e4f726465723d596573004461746153657175656e6365496e4f726465723d59657300"
    "018100000000000000000000000000007d9f170f0000000060496c340000000100000000000000000000000000000000"
    "01c100000000000000000000000000007d9f17100000002060496c35000000029e100000000000000000000000200000"
    "468000000000000000000000000000007d9f17110000000060496c360000000300000000000000000000000000000000";

// The fuzz target's CHAP name, secret and fixed challenge (identifier 0, bytes 1 to 16).
const char *const FUZZ_CHAP_USER = "fuzz-user";
const char *const FUZZ_CHAP_SECRET = "fuzz-secret-123";

std::string hexof(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// A Login PDU with the header of a recorded one (its ISID, TSIH, task tag, CID and CmdSN),
// the flags given and data as its keys.
std::string login_like(const std::string &recorded, uint8_t flags, const std::string &data)
{
    std::string h = recorded.substr(0, 48);
    h[1] = char(flags);
    h[5] = char(data.size() >> 16), h[6] = char(data.size() >> 8), h[7] = char(data.size());
    std::string d = data;
    d.resize((d.size() + 3) / 4 * 4, '\0');
    return h + d;
}

// A recorded session logged in with CHAP first: the security stage with the answer to the
// fixed challenge, then the recorded PDUs from its operational-stage login on.
std::string with_chap(const std::string &recorded)
{
    std::string input(1, '\0');
    input += FUZZ_CHAP_SECRET;
    for (int i = 1; i <= 16; i++)
        input.push_back(char(i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
    const std::string user = FUZZ_CHAP_USER;
    auto keys = [](std::initializer_list<std::string> items) {
        std::string out;
        for (const std::string &i : items)
            out += i + std::string(1, '\0');
        return out;
    };
    return login_like(recorded, 0x81,
                      keys({"InitiatorName=iqn.2027-01.fuzz:init", "TargetName=iqn.x:BBB",
                            "SessionType=Normal", "AuthMethod=CHAP,None"})) +
           login_like(recorded, 0x01, std::string("CHAP_A=5\0", 9)) +
           login_like(recorded, 0x81, keys({"CHAP_N=" + user, "CHAP_R=0x" + hexof(digest, 16)})) + recorded;
}

} // namespace

void iscsiseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    // An input of the PDU target: its flags byte, then the initiator's bytes.
    auto target = [&](uint8_t flags, const char *name, const std::string &bytes) {
        put("corpus", "iscsi_pdu", name, std::string(1, char(flags)) + bytes);
    };
    const std::string lsLogin = unhex(ISCSI_LS_LOGIN), inqLogin = unhex(ISCSI_INQ_LOGIN);
    // The first command carries the login's CmdSN.
    const uint32_t sn0 = uint32_t(uint8_t(inqLogin[24])) << 24 | uint32_t(uint8_t(inqLogin[25])) << 16 |
                         uint32_t(uint8_t(inqLogin[26])) << 8 | uint8_t(inqLogin[27]);
    const std::string nop = pdu(0x00, 0x80, 1, 5, std::string(100, 'p'));
    const std::string logout = pdu(0x46, 0x80, 3, 7, "");
    const std::string text = pdu(0x04, 0x80, 2, 6, std::string("SendTargets=All\0", 16));
    std::string inquiry = pdu(0x01, 0xc1, 4, 8, "");
    inquiry[20] = 0, inquiry[21] = 0, inquiry[22] = 0, inquiry[23] = 36;
    inquiry[32] = 0x12, inquiry[36] = 36;
    const std::string dataout = pdu(0x05, 0x80, 5, 0, std::string(512, 'd'));
    target(0, "iscsi_ls_login", lsLogin);
    target(0, "iscsi_inq_login", inqLogin);
    target(0, "nop_logout", nop + pdu(0x40, 0x80, 0xffffffff, 6, "") + logout);
    target(0, "discovery", lsLogin + text + logout);
    target(0, "inquiry", inqLogin + inquiry + nop);
    target(0, "dataout", dataout + nop);
    target(0, "oversize", pdu(0x00, 0x80, 1, 1, "", 0, 263169));
    target(0, "ahs", pdu(0x00, 0x80, 1, 1, "", 1));
    target(0, "task_management", pdu(0x02, 0x80, 1, 1, ""));
    // SCSI commands of the table: a CDB (opcode, then bytes 1 to 15) and the expected length.
    auto command = [&](uint32_t cmdsn, uint32_t expected, const std::string &cdb, const std::string &data) {
        std::string c = pdu(0x01, data.empty() ? 0xc1 : 0xa1, 10 + cmdsn, sn0 + cmdsn - 9, data);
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
    target(0, "scsi_commands", inqLogin + commands + pdu(0x46, 0x80, 3, sn0 + 9, ""));
    target(2, "scsi_commands_read_only", inqLogin + commands + pdu(0x46, 0x80, 3, sn0 + 9, ""));
    // The pages, page controls, supported operation codes and the commands of WRITE SAME,
    // WRITE AND VERIFY, READ(12)/WRITE(12) and PRE-FETCH, each inside the command window.
    const std::string commandSet =
        command(9, 255, std::string("\x12\x01\xb0\0\xff\0", 6), "") +
        command(10, 255, std::string("\x12\x01\xb1\0\xff\0", 6), "") +
        command(11, 255, std::string("\x12\0\x01\0\xff\0", 6), "") +
        command(12, 255, std::string("\x1a\x08\x4a\0\xff\0", 6), "") +
        command(13, 255, std::string("\x1a\0\xca\0\xff\0", 6), "") +
        command(14, 256, std::string("\x5a\0\x3f\0\0\0\0\x01\0\0", 10), "") +
        command(15, 4096, std::string("\xa3\x0c\x80\0\0\0\0\0\x10\0\0\0", 12), "") +
        command(16, 64, std::string("\xa3\x0c\x02\x9e\0\x10\0\0\0\x40\0\0", 12), "") +
        command(17, 4096, std::string("\xa8\0\0\0\0\0\0\0\0\x08\0\0", 12), "") +
        command(18, 1024, std::string("\xaa\0\0\0\0\0\0\0\0\x02\0\0", 12), std::string(512, 'w')) +
        command(19, 512, std::string("\x41\0\0\0\0\x10\0\0\x20\0", 10), std::string(512, 's')) +
        command(20, 1024, std::string("\x2e\x02\0\0\0\0\0\0\x02\0", 10), std::string(1024, 'v')) +
        command(21, 0, std::string("\x34\0\0\0\0\0\0\0\x08\0", 10), "");
    target(0, "scsi_command_set", inqLogin + commandSet + pdu(0x46, 0x80, 3, sn0 + 13, ""));
    // A WRITE of 256 blocks: 64 KiB of immediate data, the rest in a Data-Out for the R2T (tag 0,
    // the connection's first); READ and VERIFY (BYTCHK 01b) of the same blocks.
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + 3);
    std::string writeOut = command(9, 131072, std::string("\x2a\0\0\0\0\x10\0\x01\0\0", 10), data);
    std::string dataOut = pdu(0x05, 0x80, 10 + 9, 0, data);
    for (int i = 0; i < 4; i++) {
        dataOut[size_t(20 + i)] = 0;
        dataOut[size_t(40 + i)] = char(uint32_t(65536) >> (24 - 8 * i));
    }
    const std::string writeRead =
        writeOut + dataOut + command(10, 131072, std::string("\x28\0\0\0\0\x10\0\x01\0\0", 10), "") +
        command(11, 4096, std::string("\x2f\x02\0\0\0\x10\0\0\x08\0", 10), data.substr(0, 4096)) +
        command(12, 0, std::string("\x35\0\0\0\0\0\0\0\0\0", 10), "") + pdu(0x46, 0x80, 3, sn0 + 4, "");
    target(0, "write_dataout_read_verify", inqLogin + writeRead);
    // The WRITE's task aborted (ABORT TASK naming its task tag) or its task set cleared while it
    // waits for its R2T's data: the Data-Out that follows is dropped, and the NOP-Out answered.
    auto tmf = [&](uint8_t function) {
        std::string t = pdu(0x42, uint8_t(0x80 | function), 30, sn0 + 1, "");
        for (int i = 0; i < 4; i++)
            t[size_t(20 + i)] = char(uint32_t(10 + 9) >> (24 - 8 * i));
        return t;
    };
    const std::string ping = pdu(0x40, 0x80, 31, sn0 + 1, "");
    target(0, "dataout_after_abort_task", inqLogin + writeOut + tmf(1) + dataOut + ping);
    target(0, "dataout_after_clear_task_set", inqLogin + writeOut + tmf(3) + dataOut + ping);
    // A login naming a session (TSIH 1234h) the target does not have.
    std::string unknownSession = inqLogin;
    unknownSession[14] = '\x12', unknownSession[15] = '\x34';
    target(0, "login_unknown_tsih", unknownSession + inquiry);
    target(1, "chap_write_dataout_read_verify", with_chap(inqLogin) + writeRead);
    const std::string inqSession = unhex(ISCSI_INQ_SESSION), capSession = unhex(ISCSI_READCAP16_SESSION);
    target(0, "libiscsi_inq", inqSession);
    target(2, "libiscsi_readcapacity16", capSession);
    target(1, "chap_libiscsi_inq", with_chap(inqSession));
    target(3, "chap_libiscsi_readcapacity16", with_chap(capSession));
    target(
        1, "chap_login",
        pdu(0x43, 0x81, 1, 1,
            std::string("InitiatorName=iqn.x\0TargetName=iqn.y\0AuthMethod=CHAP,None\0", 58)) +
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

    put("corpus", "iscsi_image_list", "one", "su1/host/1/2.0/data_ss/_ts10k_179898/1798980441.ss\n");
    put("corpus", "iscsi_image_list", "chain", "su1/h/1/2.0/data_ss/_ts10k_1/2.ss\nsu1/h/1/2.0/data_ss/_ts10k_1/1.ss");
    put("corpus", "iscsi_image_list", "empty_first", "\nsu1/h/x.ss\n");
    put("corpus", "iscsi_image_list", "carriage_return", "su1/h/x.ss\r\n");

    // A local image and the appliance's checksums of its 4 KiB blocks: whole, one block damaged,
    // a record shorter than the image, and one that keeps none.
    auto piece = [](const std::string &bytes) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; i++)
            out[i] = char(bytes.size() >> (24 - 8 * i));
        return out + bytes;
    };
    std::string image(2 * 4096 + 100, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = char(i * 7 + 3);
    std::string record;
    for (size_t b = 0; b * 4096 < image.size(); b++) {
        std::string block = image.substr(b * 4096, 4096);
        block.resize(4096, '\0');
        uint32_t v = uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(block.data()), 4096));
        if (v == 0) v = 1;
        for (int i = 0; i < 4; i++)
            record.push_back(char(v >> (8 * i)));
    }
    std::string damaged = image;
    damaged[4096 + 17] = char(damaged[4096 + 17] ^ 0x40);
    put("corpus", "iscsi_appliance_sums", "whole", piece(image) + piece(record));
    put("corpus", "iscsi_appliance_sums", "damaged", piece(damaged) + piece(record));
    put("corpus", "iscsi_appliance_sums", "short_record", piece(damaged) + piece(record.substr(0, 4)));
    put("corpus", "iscsi_appliance_sums", "none_kept", piece(damaged) + piece(std::string(record.size(), '\0')));
}
