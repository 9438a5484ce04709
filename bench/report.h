// The report: how figures are printed, and the lines that open and close a run.
#pragma once

#include <string>
#include <vector>

#include "load.h"
#include "run.h"

namespace bench {

double median(std::vector<double> v);

// A time in microseconds, or in milliseconds from 1 ms on.
std::string us(double ns);

// One measurement's line: rate, latencies, processor time; `unit` is what it counts.
void printResult(const char *who, const Result &r, const char *unit);

void printRunHeader(const Run &run);

// The load average and morva's memory and descriptors at the end.
void printRunEnd(const Run &run);

}  // namespace bench
