// Seeds of the snapshot log parsers: logs in the form the snapshot
// programs write, one line per event prefixed by its file system.
#include <string>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

void snaplogseeds(putfn put)
{
    put("corpus", "snaplog", "completed",
        "/fs1: completed snaptime=1700000000\n/fs1: completed savetime=1700000100\n"
        "/fs2: Cannot be snap-shotted\nC:: non-snapshot capable\n");
    put("corpus", "snaplog", "failures",
        "/fs1: BXRSNAPCK::success\n/fs1: Failed to mount snapshot\n/fs2: snapshot failed\n"
        "BRC_CONNDIR::FAILED\n\nhost: /fs2: already led\n");
    std::string many;
    for (int i = 0; i < 120; i++)
        many += "/fs1: progress line " + std::to_string(i) + " of a long run\n";
    many += std::string(1500, 'x') + "\n/fs2: " + std::string(1100, 'y') + "\n";
    put("corpus", "snaplog", "bounded", many);
    put("corpus", "snaplog", "no-newline", "/fs1:Failed\n: \n/fs1: completed savetime=");
}
