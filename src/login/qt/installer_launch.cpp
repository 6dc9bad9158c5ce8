#include "login/qt/installer_launch.h"

#include "common/system.h"
#include "common/ui.h"
#include "update/apply.h"
#include "update/backup/purge.h"
#include "update/qt/soft_install_window.h"

namespace qx {

InstallOutcome RunInstallerWindow(const InstallRequest& request)
{
    update::InstallSteps steps;
    steps.applyUpdates = update::ApplyUpdates;
    steps.purgeBackups = update::PurgeBackups;
    update::InstallOptions options;
    std::string unused;
    options.debug = GetCmdLineOption("/Debug", unused);
    options.dataFolder = request.DataFolder;
    options.ui = &UI();
    update::SoftInstallWindow window(std::move(steps), std::move(options));
    InstallOutcome outcome(!window.Execute(request.DownloadURL, request.Version, request.Build, request.RootFolder,
                                           request.CommonFolder, request.InstallType));
    if (outcome.failed) {
        outcome.kind = window.Logic().FailureKind();
        outcome.code = window.Logic().FailureCode();
    }
    return outcome;
}

} // namespace qx
