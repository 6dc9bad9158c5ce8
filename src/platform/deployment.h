#pragma once
// `DeploymentSettings`: the settings one installation shares with its host (keys, tokens,
// service credentials and folders), from deployment.ini, section [Deployment]. `Require` fails
// naming the key and the file; `Deployment()` is the process-wide copy.
#include <map>
#include <string>
#include <vector>

namespace qx::platform {

class DeploymentSettings {
public:
    DeploymentSettings() = default;

    // Reads the file; a missing or unreadable file gives settings without
    // values, so that each operation that needs one names the key and says
    // that the file cannot be read.
    static DeploymentSettings Load(const std::string& file);

    const std::string& File() const { return file_; }
    // The value, or empty text.
    std::string Get(const std::string& key) const;
    // The value; throws qx::Error naming the key and the file when it is empty.
    std::string Require(const std::string& key) const;
    void Set(const std::string& key, const std::string& value);
    // Lines of the file that no setting reads, each ready to show ("CABundel:
    // did you mean CABundle?"); a misspelled key would otherwise go unnoticed.
    const std::vector<std::string>& Warnings() const { return warnings_; }

private:
    void Check(const std::string& text);

    std::string file_;
    std::string readError_;    // why the file could not be read, or empty
    std::string sectionError_; // why the file has no [Deployment] section, or empty
    std::vector<std::string> warnings_;
    std::map<std::string, std::string> values_;
};

// deployment.ini in the folder of the running program.
std::string DefaultDeploymentFile();

// The process-wide settings, read from DefaultDeploymentFile() on first use
// unless SetDeployment installed others.
const DeploymentSettings& Deployment();
void SetDeployment(DeploymentSettings settings);

} // namespace qx::platform
