// tvbench measure: the CPU time and wake-ups of a command or a pipeline.
#pragma once

#include <cstdio>

namespace bench {

// Runs argv[0..argc), whose lone "|" arguments split it into a pipeline,
// and prints to out "wall SECONDS", then for each process one line:
// "process NAME CPU_SECONDS WAKEUPS POLICY main=N [THREAD=N]...", POLICY
// being "realtime" when one of its threads was seen under a real-time
// policy, else "short-slice" when one was seen with an ordinary thread's
// shortest slice (0.1 ms), and "ordinary" otherwise. Returns the first failed command's
// status, or 0.
int measure(int argc, char** argv, std::FILE* out);

}  // namespace bench
