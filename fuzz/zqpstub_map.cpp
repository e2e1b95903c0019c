// The appliance stand-in's map of shared ranges as a damaged or hostile
// appliance folder may hold it: the input is the body of the map (after its
// first line), with "DONOR" standing for the id of the one donor there, and
// the file is read whole and in pieces, and asked where its bytes lie,
// through the library. A map either serves reads of the bytes it names or is
// refused; nothing is read outside the file and its donor.
#include "platform/quoralink/quoralink.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string Folder, File, Maps, Header, Donor;
uint64_t Size;

void writeall(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zqpstub_map.XXXXXX";
    if (!mkdtemp(&templ[0])) abort();
    Folder = templ;
    for (const char *d : {"/su", "/.zqpstub", "/.zqpstub/shared", "/.zqpstub/shared/maps",
                          "/.zqpstub/shared/donors", "/.zqpstub/shared/refs"})
        mkdir((Folder + d).c_str(), 0700);
    File = Folder + "/su/file";
    Size = 70000;
    writeall(File, std::string(Size, 'f'));
    writeall(Folder + "/su/donor", std::string(50000, 'd'));
    // The file and the donor carry the store's ids, as the stand-in gives them.
    const std::string fid = "00000000000000f1";
    Donor = "00000000000000d1";
    if (setxattr(File.c_str(), "user.zqpstub.map", fid.data(), fid.size(), 0) != 0 ||
        setxattr((Folder + "/su/donor").c_str(), "user.zqpstub.map", Donor.data(), Donor.size(), 0) != 0)
        abort();
    if (link((Folder + "/su/donor").c_str(), (Folder + "/.zqpstub/shared/donors/" + Donor).c_str()) != 0) abort();
    Maps = Folder + "/.zqpstub/shared/maps/" + fid;
    Header = "zqpstub-map 2\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body((const char *)data, size);
    for (size_t at = 0; (at = body.find("DONOR", at)) != std::string::npos; at += Donor.size())
        body.replace(at, 5, Donor);
    writeall(Maps + ".new", Header + body);
    if (rename((Maps + ".new").c_str(), Maps.c_str()) != 0) abort();
    std::vector<char> buf(Size + 16);
    uint64_t got = 0;
    if (zqpstub_read(File.c_str(), buf.data(), buf.size(), 0, &got) == 0 && got > Size) abort();
    for (uint64_t off : {(uint64_t)1, (uint64_t)4095, (uint64_t)40000, Size - 1, Size + 5})
        if (zqpstub_read(File.c_str(), buf.data(), 9000, off, &got) == 0 && got > 9000) abort();
    char where[65536];
    if (zqpstub_where(File.c_str(), 100, 60000, where, sizeof where) == 0 && strlen(where) >= sizeof where)
        abort();
    return 0;
}
