/*
 * Sets up an installation tree beside the test host, publishes releases into the folder the host
 * serves, and runs qxdiag through a shell. SetUp prepares the folders and the settings file; a
 * test then calls Publish and runs a command whose arguments come from RunArgs. Output goes
 * through files in the temporary folder and is read back once the child has ended.
 */
#include "support/qxdiag_fixture.h"

#include "common/fileops.h"
#include "update/fetch/release_signature.h"

#include <filesystem>
#include <sys/wait.h>

namespace qx::test {

void Put(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
}

void QxdiagTest::SetUp()
{
    // Must come first: it fills the settings that WriteDeployment copies and creates the host
    // whose address RunArgs uses.
    StartHost(Scenario());
    inst = dir / "inst/";
    site = inst + "Serialno_77/";
    common = inst + "COMMON/";
    MakeFolder(site + "bin/");
    MakeFolder(common);
    WriteDeployment(DeploymentLines());
}

void QxdiagTest::WriteDeployment(const std::string& extra)
{
    std::string ini = "[Deployment]\n";
    for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                            "HostCodePage", "CABundle"})
        ini += std::string(key) + "=" + settings.Get(key) + "\n";
    WriteFile(dir / "deployment.ini", ini + extra);
}

std::string QxdiagTest::Served(const std::string& build) const
{
    return dir / ("scenario/updates/5.60/" + build + "/");
}

void QxdiagTest::Publish(const std::string& build, const std::vector<File>& files, std::int32_t versionStamp)
{
    const std::string folder = Served(build);
    MakeFolder(folder);
    std::string manifest;
    for (const File& f : files) {
        WriteFile(folder + f.name, f.content);
        // A file's own stamp wins; 0 falls back to the version's stamp. The size is that of the
        // content just written, so the manifest agrees with the files.
        manifest += f.name + ";" + f.dest + ";" + std::to_string(f.stamp ? f.stamp : versionStamp) + ";" +
                    std::to_string(f.content.size()) + ";N;N;Y;N;N;Y;;;0;" + (f.archive ? "Y" : "N") + "\r\n";
    }
    WriteFile(folder + "tnfiles.lst", manifest);
    if (signingKey.empty())
        return;
    update::ReleaseList list;
    list.version = "5.60";
    list.build = build;
    // Grows with each signed release, so a later one carries a higher number: the first gets
    // 1765000000001, the second 1765000000002.
    list.published = ++published_;
    // Hashes the same string that was written to tnfiles.lst, which ties the signed body to that
    // exact manifest.
    list.listSha256 = update::Sha256Hex(manifest);
    for (const File& f : files)
        list.files.push_back({f.name, static_cast<std::int64_t>(f.content.size()), update::Sha256Hex(f.content)});
    const std::string body = update::FormatReleaseBody(list);
    WriteFile(folder + "tnfiles.sig", body + update::SignatureLine(body, signingKey));
}

QxdiagResult QxdiagTest::Qxdiag(const std::vector<std::string>& args, long killAfter)
{
    // exec: the shell becomes qxdiag, so its death by signal is what system() reports.
    std::string cmd = shellBefore + "exec env ";
    if (killAfter > 0)
        cmd += "QXDIAG_KILL_AFTER_FILE_STEPS=" + std::to_string(killAfter) + " ";
    // Single quotes keep the shell from splitting or expanding a value, so no argument may contain
    // a single quote itself.
    cmd += "'" + std::string(QX_BIN_DIR) + "/qxdiag' --deployment '" + dir / "deployment.ini" + "'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    cmd +=
        " >'" + dir / "stdout.txt" + "' " + (mergeErrors ? "2>&1" : "2>'" + dir / "stderr.txt" + "'") + " </dev/null";
    ::unlink((dir / "stderr.txt").c_str());
    const int status = std::system(cmd.c_str());
    // stderr.txt was removed before the run, so with mergeErrors it does not exist and err stays
    // empty instead of showing an earlier run's text.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
            ReadFile(dir / "stdout.txt"), Exists(dir / "stderr.txt") ? ReadFile(dir / "stderr.txt") : ""};
}

std::vector<std::string> QxdiagTest::RunArgs(const std::string& command, const std::string& build,
                                             const std::string& root) const
{
    return {command, "--url",  host->BaseURL() + "/updates", "--version", "5.60", "--build",
            build,   "--root", root.empty() ? site : root,   "--common",  common};
}

} // namespace qx::test
