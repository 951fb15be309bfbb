// hw.h's keys and break request on the host: the terminal's keyboard.
#include "hw/hw.h"
#include "terminal/terminal.h"

int ReadKeyNoEcho() { return terminal::StandardInput().ReadKey(); }

bool BreakRequested() { return terminal::BreakRequested(); }
