// The runtime's own pieces that more than one file needs.
#pragma once

#include <cstdint>

// The segment of the program's environment (PSP offset 2Ch); 0 when it has none.
uint16_t EnvironmentSegment();

// The offset just past the environment's strings (past the empty string that
// ends them), or 0 when the block is malformed. From DOS 3.0 on, a word and
// the program's path follow there.
uint16_t EnvironmentEndOffset(uint16_t segment);

// INT 23h and INT 24h: taken at start, put back on the way out.
void InstallRuntimeVectors();
void RestoreRuntimeVectors();
