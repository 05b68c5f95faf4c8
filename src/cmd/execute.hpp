#pragma once

namespace tavri::cmd {

// Runs the command tree. A command that fails prints "Error: <text>" and its
// usage to standard error; the result is the process exit status (0 or 1).
int Execute(int argc, char** argv);

}  // namespace tavri::cmd
