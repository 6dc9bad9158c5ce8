/*
 * Builds the release address: "h/", "5" and "12" give "h/5/12/".
 */
#include "update/base/run_inputs.h"

#include "common/text.h"

namespace qx::update {

std::string RunInputs::DownloadURL() const { return AddSlash(hostURL) + version + "/" + build + "/"; }

} // namespace qx::update
