// The runtime's own pieces that more than one file needs.
#pragma once

#include <cstdint>

// The segment of the program's environment (PSP offset 2Ch); 0 when it has none.
uint16_t EnvironmentSegment();

// The offset just past the environment's strings (past the empty string that
// ends them), or 0 when the block is malformed. From DOS 3.0 on, a word and
// the program's path follow there.
uint16_t EnvironmentEndOffset(uint16_t segment);

// INT 1Bh, 23h and 24h and the termination address at PSP:0Ah: taken at
// start, put back on the way out.
void InstallRuntimeVectors();
void RestoreRuntimeVectors();

// Every way out, the program's own (exit) and one that DOS decides on (the
// termination address): the program's shutdown, the DMA storage unlocked,
// the vectors back. Harmless when it has run already.
void LeaveProgram();
