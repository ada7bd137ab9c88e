#pragma once

namespace quorel::process::dump_build_info {

// Prints the executable search path as a pretty JSON object {"Path": ...}.
void run();

}  // namespace quorel::process::dump_build_info
