/*
 * Builds an installer window from the real update steps, runs it to its end and condenses the
 * result into an `InstallOutcome`.
 */
#include "login/qt/installer_launch.h"

#include "common/ui.h"
#include "update/apply.h"
#include "update/backup/purge.h"
#include "update/qt/soft_install_window.h"

namespace qx {

InstallOutcome RunInstallerWindow(const update::RunInputs& inputs)
{
    update::InstallSteps steps;
    steps.applyUpdates = update::ApplyUpdates;
    steps.purgeBackups = update::PurgeBackups;
    update::InstallOptions options;
    options.ui = &UI();
    update::SoftInstallWindow window(std::move(steps), inputs, options);
    // `Execute` returns true on failure: true becomes `ok` = false, hence `failed` = true.
    InstallOutcome outcome(!window.Execute());
    if (outcome.failed) {
        outcome.kind = window.Logic().FailureKind();
        outcome.code = window.Logic().FailureCode();
    }
    return outcome;
}

} // namespace qx
