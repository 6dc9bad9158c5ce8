#pragma once
// Comparing a site with the update manifest: which manifest lines name files that are
// missing or differ (by MS-DOS stamp and size), and the text of a date-time in its lists.
#include "update/base/run_context.h"
#include "update/manifest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::update {

// A date-time (days since 30 December 1899) as "MM/dd/yyyy hh:mm:ss", the time left out at
// exactly midnight.
std::string DateTimeText(double dateTime);

class InstalledFacts;

struct CompareOptions {
    // Off for a dry run: a file whose stamp would be corrected is listed in
    // `restamped` but left untouched.
    bool restamp = true;
    // Facts of the installed files gathered beforehand or alongside: a file
    // found there is not asked for again. Only for a report: they are as old
    // as the gathering.
    const InstalledFacts* seen = nullptr;
};

struct CompareResult {
    std::vector<int> selected;          // entry indices, in manifest order
    std::vector<std::string> restamped; // files whose shifted stamp was (or would be) corrected
};

// Selects the entries to download and marks them Selected. Reports
// "Comparing files" through ctx.services.reporter; does nothing once cancelled.
CompareResult CompareFiles(Manifest& manifest, RunContext& ctx, const CompareOptions& options = {});

// Accepts a file whose stamp differs from the host's UTC stamp by whole hours
// on the same date, and corrects the file's stamp (unless `apply` is false).
// `stamp` is the file's stamp converted to UTC.
// With `folderFd`, the file is `name` in that folder, tested and changed
// there without following a link; `path` only names it.
bool AdjustShiftedTime(const std::string& path, std::int32_t stamp, std::int32_t utcStamp, const DiagnosticLog& log,
                       bool apply = true, int folderFd = -1, const std::string& name = {});

} // namespace qx::update
