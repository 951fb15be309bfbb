// What printf.cpp and the start-up code need of the streams (stdio.cpp).
#pragma once

#include <cstdio>

// One character to the stream, "\n" as CR LF; false on a write error.
bool PutOutputChar(FILE* stream, char c);
// Ends a call that wrote: an unbuffered stream is flushed. False on an error.
bool EndOutputCall(FILE* stream);
void FlushAllStreams();
