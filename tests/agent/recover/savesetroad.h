// Running the save-set road in a test: what it said on its standard error,
// then what it said on its standard output.
#pragma once

#include "agent/recover/SaveSetRoads.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <string>

namespace kptest
{

inline std::string save_set_road_said(const tempdir &dir, recover_option_state &options,
                                      recover_run_state &run)
{
    fdcapture err(2, dir.file("stderr"));
    std::string said;
    {
        fdcapture out(1, dir.file("stdout"));
        run_save_set_road(options, run);
        said = out.finish();
    }
    return err.finish() + said;
}

} // namespace kptest
