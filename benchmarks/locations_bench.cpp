// The cost of placing one element read back from a backup: the run context's
// set_location_info against a cached catalogue of 10, 1,000 and 10,000
// streams. The catalogue lookup walks every entry and builds an entry object
// for each, so the time per element grows with the catalogue.
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_interface.h"

#include <benchmark/benchmark.h>
#include <string>

namespace
{

zqrfiles_xmlp catalogue(int streams)
{
    std::string text = "<?xml version=\"1.0\"?>\n<zqr_files version=\"2\" clientid=\"cl\">";
    for (int i = 1; i <= streams; i++)
        text += "<emd id=\"" + std::to_string(i) + "\" type=\"QMSF\" peldfullpath=\"/data/d" +
                std::to_string(i) + "\" zqrfile=\"c" + std::to_string(i) + "\"/>";
    text += "</zqr_files>";
    fileref f;
    f.create_filemem_copy(text.data(), (uint32_t)text.size());
    zqrfiles_xmlp x(new zqrfiles_xml());
    x->loadXmlBackupFileList(f);
    return x;
}

void BM_set_location_info(benchmark::State &state)
{
    // A run has a debug log, off unless asked for: its trace lines cost a test only.
    debug *quiet = new debug("locations_bench", 0, false, false);
    debug *before = debug::setglobal(quiet);
    int streams = (int)state.range(0);
    clear_zqr_catalogues();
    zqr_interface::set_zqr_files("cl", 1, catalogue(streams));
    utar_flags_info flags;
    context ctx(&flags);
    ::location parent;
    parent.media = ::location::media_zqr;
    parent.clientid = "cl";
    parent.backupid = 1;
    parent.relpath = upath(ustring(("/data/d" + std::to_string(streams / 2 + 1)).c_str()));
    ::location child = parent;
    child.relpath = upath();
    child.backupid = 0;
    DIRELEM e;
    e.set_fields(lowhash_digest("f", 1), 1600000000, 1600000000, 1600000000, 10, 0, ustring("f"));
    for (auto _ : state) {
        e.set_location(child, false);
        benchmark::DoNotOptimize(ctx.set_location_info("bench", parent, e));
    }
    state.SetItemsProcessed(state.iterations());
    clear_zqr_catalogues();
    debug::setglobal(before);
    delete quiet;
}
BENCHMARK(BM_set_location_info)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
