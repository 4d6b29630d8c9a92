#include "shell/entry.h"

int main(int argc, char** argv) { return vexlo::shell::run_entry(argc, argv); }
