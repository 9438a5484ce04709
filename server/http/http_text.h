// What the HTTP port says: JSON and metrics texts made from the server's statistics and the
// board's description, and the pieces of an address's query.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A JSON string literal (quotes included); bytes that are not UTF-8 are taken as Latin-1.
std::string jsonString(const std::string &text);
// A JSON number that reads back as the same double (null for what JSON cannot hold).
std::string jsonNumber(double value);
// name=value pairs of a query, percent-decoded ('+' is a blank).
std::vector<std::pair<std::string, std::string>> queryFields(const std::string &query);

// The Prometheus text exposition of the server's statistics.
std::string metricsText(std::int64_t nowMs);
// The same facts as JSON, with the last records of the traffic log.
std::string statusJson(std::int64_t nowMs);
// The board's description as JSON; false with the library's error text.
bool boardJson(std::string &body, std::string &error);
