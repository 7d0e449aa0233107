// The program Ombrel. The command line is not read.

#include "gui/shell/app.h"

int main() { return ombrelwnd::RunProgram(); }
