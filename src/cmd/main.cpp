/*
 * Hands the command line to tavri::cmd::Execute and returns its result as the exit status.
 */
#include "cmd/execute.hpp"

int main(int argc, char** argv) { return tavri::cmd::Execute(argc, argv); }
