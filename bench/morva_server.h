// The morva under test, started by the benchmark in a working directory of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// `morva --simulate --port 0` with `extra` arguments, run by `program` in `workdir` with its
// console to `consolePath` and its standard error to workdir/errors.txt.
pid_t startMorva(const std::string &program, const std::string &workdir,
                 const std::string &consolePath, const std::vector<std::string> &extra = {});

// The port that the started morva listens on, other than `except`; the end of the run when it
// does not listen within 5 s.
int waitForPort(pid_t pid, int except = 0);

}  // namespace bench
