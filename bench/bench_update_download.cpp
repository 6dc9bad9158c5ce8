// bench_update_download DEPLOYMENT URL VERSION BUILD SITES COMMON: one installer
// run without the apply step (manifest, comparison, downloads) into a fresh
// site folder below SITES ("run1", "run2", ...), so that every run downloads
// everything and no clean-up is timed.
#include "common/fileops.h"
#include "platform/deployment.h"
#include "update/soft_install.h"

#include <cstdio>
#include <filesystem>

namespace {
struct NoView : qx::update::InstallView {
    void ShowHeader(const qx::update::InstallHeader&) override {}
    void SetStatusText(const std::string&) override {}
    void SetFileCountText(const std::string&) override {}
    void SetTransferText(const std::string&) override {}
    void SetProgress(int) override {}
    void CloseWindow() override {}
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fputs("usage: bench_update_download DEPLOYMENT URL VERSION BUILD SITES COMMON\n", stderr);
        return 2;
    }
    qx::platform::SetDeployment(qx::platform::DeploymentSettings::Load(argv[1]));
    std::string site;
    for (int n = 1; site.empty() || std::filesystem::exists(site); ++n)
        site = std::string(argv[5]) + "/run" + std::to_string(n) + "/";
    NoView view;
    qx::update::InstallOptions options;
    options.statusPauseTicks = 0;
    options.completePauseTicks = 0;
    qx::update::RunInputs run;
    run.hostURL = argv[2];
    run.version = argv[3];
    run.build = argv[4];
    run.folders.root = site;
    run.folders.common = argv[6];
    qx::update::TFormSoftInstall installer(view, {}, qx::update::CompleteRunInputs(std::move(run)), options);
    installer.Execute();
    installer.Run();
    if (installer.Error())
        return 1;
    std::fprintf(stderr, "%d files\n", installer.FileCount());
    return 0;
}
