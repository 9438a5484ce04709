// What the HTTP port says: JSON and metrics texts made from the server's statistics and the
// board's description.
#pragma once

#include <cstdint>
#include <string>

// A JSON string literal (quotes included); bytes that are not UTF-8 are taken as Latin-1.
std::string jsonString(const std::string &text);
// A JSON number that reads back as the same double (null for what JSON cannot hold).
std::string jsonNumber(double value);

// The Prometheus text exposition of the server's statistics and the process's own figures.
std::string metricsText();
// The same facts as JSON, with the last records of the traffic log.
std::string statusJson(std::int64_t nowMs);
// The board's description as JSON; false with the library's error text.
bool boardJson(std::string &body, std::string &error);
