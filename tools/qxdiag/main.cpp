// qxdiag: diagnostics for administrators and tests. Each command is a row of
// the table below, with its arguments as the usage shows them.
#include "auth/authen_info.h"
#include "common/failure_text.h"
#include "common/program_options.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/file_cipher.h"
#include "protocol/http_client.h"
#include "protocol/service_credentials.h"
#include "qxdiag/admin_commands.h"
#include "qxdiag/command.h"
#include "qxdiag/update_command.h"
#include "update/fetch/release_signature.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_LEAK_CHECKED 1
#endif
#endif

namespace {

// A finished command has written its files straight through; what is left is
// memory and tables the system takes back at once. Ending here spares the
// tidy-up of the TLS and other libraries at exit (milliseconds on every run).
// A report that could not be written out is a failure. The sanitizer build
// ends the ordinary way, so that its leak check still runs.
int EndProcess(int code)
{
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qxdiag: the output could not be written (%s)\n", std::strerror(errno));
        code = code == 0 ? 1 : code;
    }
    std::fflush(stderr);
#if defined(QX_LEAK_CHECKED)
    return code;
#else
    std::_Exit(code);
#endif
}

using Args = std::vector<std::string>;

void NeedArguments(const std::string& command, const Args& args, std::size_t count)
{
    if (args.size() != count)
        throw UsageProblem(command + " takes " + std::to_string(count) + " arguments, not " +
                           std::to_string(args.size()));
}

int Decrypt(const std::string& command, const Args& args)
{
    NeedArguments(command, args, 2);
    qx::DecryptFile(args[0], args[1]);
    return 0;
}

int Encrypt(const std::string& command, const Args& args)
{
    NeedArguments(command, args, 2);
    qx::EncryptFile(args[0], args[1]);
    return 0;
}

// Asks the host how a user signs in, as the login window's first step does.
int AuthInfo(const std::string& command, const Args& args)
{
    NeedArguments(command, args, 4);
    qx::PrepareServiceCredentials();
    qx::TAuthenInfo info;
    try {
        qx::THTTPClient client;
        client.HostURL = args[0] + "/ovwebsvc/";
        qx::GetAuthenInfo(client, args[1], args[2], args[3], info);
    } catch (const qx::Error& e) {
        // The sentence the login window shows, then the technical text, one per line.
        std::string text = qx::TextForPeople(e, args[0], "Login.MainForm");
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.replace(at, 2, "\n");
        throw e.WithMessage(text);
    }
    auto secret = [](const std::string& s) { return s.empty() ? s : std::string("(hidden)"); };
    std::printf("AuthType=%s\nAuthOrg=%s\nAuthOrgID=%s\nAuthAppID=%s\nAuthAppSecret=%s\nAuthUserID=%s\n"
                "AuthDomain=%s\nAuthPreferredUsername=%s\nAuthUserSecret=%s\nAuthTokenRefresh=%d\n",
                info.AuthType.c_str(), info.AuthOrg.c_str(), info.AuthOrgID.c_str(), info.AuthAppID.c_str(),
                secret(info.AuthAppSecret).c_str(), info.AuthUserID.c_str(), info.AuthDomain.c_str(),
                info.AuthPreferredUsername.c_str(), secret(info.AuthUserSecret).c_str(), info.AuthTokenRefresh ? 1 : 0);
    return 0;
}

// status, rollback and publish; site folders given relative to the current folder are made absolute.
int Admin(const std::string& command, const Args& args)
{
    Args absolute = args;
    for (std::size_t i = 0; i + 1 < absolute.size(); ++i)
        if (absolute[i] == "--root" || absolute[i] == "--common")
            absolute[i + 1] = AbsolutePath(absolute[i + 1]);
    const int code = AdminCommand(command, absolute);
    if (code == 2)
        throw UsageProblem("wrong arguments for " + command);
    return code;
}

// Makes the key pair a publisher signs releases with.
int Keygen(const std::string& command, const Args& args)
{
    NeedArguments(command, args, 1);
    const qx::update::PublicKey key = qx::update::GenerateKeyPair(args[0]);
    std::printf("Private key: %s (keep it off the update server)\nPublic key: %s.pub\n"
                "For the deployment settings of every site that installs these releases:\nUpdateKeys=%s\n",
                args[0].c_str(), args[0].c_str(), key.Text().c_str());
    return 0;
}

struct Command {
    const char* name;
    const char* arguments; // as the usage line shows them
    const char* summary;   // one line for --help
    int (*run)(const std::string& command, const Args& args);
};

const Command kCommands[] = {
    {"decrypt", "ENCRYPTED OUTPUT", "decipher a file the host sent, with FileCipherKey", Decrypt},
    {"encrypt", "PLAIN OUTPUT", "encipher a file as the host does, with FileCipherKey", Encrypt},
    {"authinfo", "HOST_URL LOGIN_ID SITE_CODE DATA_FOLDER", "ask the host how the user signs in", AuthInfo},
    {"update", kUpdateArguments, "run the installer without windows: status texts one per line", UpdateCommand},
    {"compare", kUpdateArguments, "print the manifest lines a run would download; changes nothing", UpdateCommand},
    {"status", "[--root SITE --common FOLDER [--json]]",
     "what a site holds: version, waiting files, backups, last run; without options the user's sites", Admin},
    {"rollback", "--root SITE --common FOLDER [--run YYMMDD_HHNNSS] [--dry-run]",
     "put a site back as it was before a backup run", Admin},
    {"publish", "RELEASE_FOLDER OUTPUT_FOLDER [--utc] [--sign PRIVATE_KEY]... [--version V] [--build B] [--verbose]",
     "turn a release tree into an update folder with tnfiles.lst (and tnfiles.sig when signed)", Admin},
    {"keygen", "OUTPUT_BASENAME", "make an Ed25519 key pair for signing releases", Keygen},
};

qx::ProgramSyntax Syntax()
{
    qx::ProgramSyntax syntax;
    syntax.name = "qxdiag";
    const char* lead = "usage: ";
    for (const Command& c : kCommands) {
        syntax.usage += std::string(lead) + "qxdiag [--deployment FILE] " + c.name + " " + c.arguments + "\n";
        lead = "       ";
    }
    syntax.usage += "       qxdiag --help | --version\n";
    syntax.description = "Commands:\n";
    for (const Command& c : kCommands)
        syntax.description +=
            "  " + std::string(c.name) + std::string(10 - std::strlen(c.name), ' ') + c.summary + "\n";
    syntax.description +=
        "\nOptions:\n"
        "  --deployment FILE  the deployment settings (default: deployment.ini in the program's folder)\n"
        "  --url URL          the host's update address, either the base above VERSION/BUILD/\n"
        "                     or the full address ending in VERSION/BUILD/\n"
        "  --root SITE        the site folder; relative paths start at the current folder\n"
        "\nExit codes: 0 success, 1 failure (the message on standard error), 2 wrong command line.\n";
    return syntax;
}

// An explicitly named settings file must be readable, else every command would
// fail later with a message about a setting instead of about the file.
void CheckReadable(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        throw qx::Error("Cannot read the deployment settings " + file + ": " + std::strerror(errno),
                        qx::ErrorKind::Setting);
}

} // namespace

std::string AbsolutePath(const std::string& path)
{
    if (path.empty())
        return path;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

namespace {
std::string gInvokedAs;
}

const std::string& InvokedAs() { return gInvokedAs; }

int main(int argc, char** argv)
{
    gInvokedAs = qx::update::CommandText(argc, argv);
    Args args(argv + 1, argv + argc);
    const qx::ProgramSyntax syntax = Syntax();
    std::string deployment = qx::platform::DefaultDeploymentFile();
    bool deploymentGiven = false;
    while (!args.empty() && args[0].rfind("-", 0) == 0) {
        if (args[0] == "--help" || args[0] == "-h" || args[0] == "--version")
            return *qx::AnswerHelpOrVersion({args[0]}, syntax);
        if (args[0] != "--deployment")
            return qx::UsageError(syntax, "unknown option " + args[0]);
        if (args.size() < 2)
            return qx::UsageError(syntax, "--deployment needs a file");
        deployment = AbsolutePath(args[1]);
        deploymentGiven = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return qx::UsageError(syntax, "no command given");
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (args[0] == c.name)
            command = &c;
    if (!command)
        return qx::UsageError(syntax, "unknown command \"" + args[0] + "\"");
    const Args rest(args.begin() + 1, args.end());
    // "qxdiag update --help"; elsewhere "--version" is an option of update.
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
        return *qx::AnswerHelpOrVersion({rest[0]}, syntax);
    try {
        if (deploymentGiven)
            CheckReadable(deployment);
        qx::platform::SetDeployment(qx::platform::DeploymentSettings::Load(deployment));
        for (const auto& warning : qx::platform::Deployment().Warnings())
            std::fprintf(stderr, "qxdiag: warning: %s\n", warning.c_str());
        return EndProcess(command->run(command->name, rest));
    } catch (const UsageProblem& e) {
        return qx::UsageError(syntax, e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
