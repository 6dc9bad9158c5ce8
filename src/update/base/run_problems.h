#pragma once
#include "update/base/run_context.h"

#include <string>

namespace qx::update {

// Records a problem of the run and tells it: one status line and one line in
// the installer's log (with "/Debug"), both naming what was skipped; the run's
// record keeps every problem. The run goes on.
void ReportProblem(RunContext& ctx, ProblemKind kind, const std::string& text);

// The run's last status text: "Software installation complete" when nothing
// went wrong, else how many problems there were and the first of them.
std::string RunSummary(const std::vector<RunProblem>& problems);

} // namespace qx::update
