/*
 * Keeps a run's problems in its context and words the closing status text from them. Log and
 * reporter are optional; the list is filled either way.
 */
#include "update/base/run_problems.h"

#include "common/text.h"
#include "update/base/install_texts.h"

namespace qx::update {

void ReportProblem(RunContext& ctx, ProblemKind kind, const std::string& text)
{
    ctx.problems.push_back({kind, text});
    if (ctx.services.log)
        ctx.services.log->Line(text);
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(text, 0, 0);
}

std::string RunSummary(const std::vector<RunProblem>& problems)
{
    if (problems.empty())
        return Tr("Software installation complete");
    if (problems.size() == 1)
        return Format(Tr("Software installation finished with 1 problem: %s"), {problems.front().text});
    // Quotes just the first problem: with three, the text carries "3" and the first one's text.
    return Format(Tr("Software installation finished with %s problems: %s"),
                  {std::to_string(problems.size()), problems.front().text});
}

} // namespace qx::update
