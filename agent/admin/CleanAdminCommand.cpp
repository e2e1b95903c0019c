// The clean command: its options around the record cache's expiry.
#include "agent/admin/CleanAdminCommand.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_funcname.h"

#include <unistd.h>

namespace po = boost::program_options;

void CleanAdminCommand::usage()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    print_text("usage: keladmin clean [options] \n");
    print_text("  clean -metarec: to clean locally present stale file based backup metarecs.\n");
    print_text("Example: keladmin clean -metarec\n");
}

void CleanAdminCommand::parse()
{
    try {
        po::options_description desc;
        desc.add_options()("help", "")("metarec,m", "");
        parse_admin_options(argc_, argv_, desc, options_);
        if (options_.count("help")) return;
        if (argc_ <= 2) throw MyException("Insufficient parameters for clean command.");
        if (options_.count("metarec")) mode_ = Clean;
    } catch (const std::exception &e) {
        print_text(std::string("Error occured during parsing clean command: ") + e.what() + "\n");
        usage();
        throw ReportedFailure(std::string("Error occured during parsing clean command: ") + e.what() + "\n");
    }
}

void CleanAdminCommand::execute()
{
    if (mode_ != Clean) {
        usage();
        return;
    }
    // A cache this user cannot reach is not cleaned: said, not passed over as done.
    std::string cache;
    record_cache_folder(cache);
    refuse_unusable_folder(cache, R_OK | W_OK | X_OK);
    clean_record_cache();
}
