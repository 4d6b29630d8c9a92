/*
 * Process entry: passes the arguments to RunEntry and returns its exit status.
 */
#include "shell/entry.h"

int main(int argc, char** argv) { return vexlo::shell::RunEntry(argc, argv); }
