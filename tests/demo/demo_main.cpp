// ombrel_demo: the program against the project's own local service (see demo.h). Built with the
// tests, never installed.

#include <iostream>

#include "gui/shell/app.h"
#include "tests/demo/demo.h"

int main() { return ombreltest::RunDemo(OMBREL_DEMO_HOME, ombrelwnd::RunProgram, std::cout); }
