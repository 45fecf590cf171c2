/*
 * Runs the service program and turns its result into the process exit code.
 */
#include "service/ServiceProgram.h"

// EProgramExit's values are 0 and 1, so the cast gives the exit code directly.
int main(int argc, char** argv) { return static_cast<int>(ZVVNMMain(argc, argv)); }
