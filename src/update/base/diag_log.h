#pragma once
#include <string>

namespace qx::update {

// The installer's diagnostic log "qxsoft.log" in the data folder, written
// only when the program runs with "/Debug". Each line carries a time stamp.
class DiagnosticLog {
public:
    DiagnosticLog() = default; // disabled
    DiagnosticLog(std::string file, bool enabled) : file_(std::move(file)), enabled_(enabled) {}

    bool Enabled() const { return enabled_ && !file_.empty(); }
    const std::string& File() const { return file_; }
    // Appends "stamp text"; a line that cannot be written is dropped.
    void Line(const std::string& text) const;
    // Appends a line whether or not "/Debug" was given: what a run skipped
    // must be found afterwards.
    void Always(const std::string& text) const;

private:
    std::string file_;
    bool enabled_ = false;
};

// "qxsoft.log" in the given data folder.
std::string DiagnosticLogFile(const std::string& dataFolder);

} // namespace qx::update
