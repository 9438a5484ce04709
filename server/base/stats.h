// What the server has done since it started, for the HTTP port's status, metrics and page:
// requests by function and outcome with their durations, connections, sessions, set-up programs,
// the HTTP port's own requests and refusals, and the last records of the traffic log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

// Request durations are counted in these buckets (seconds, upper bounds); the last is +Inf. They
// reach the set-up programs' deadline (120 s by default).
constexpr double kDurationBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                       0.025,  0.05,    0.1,    0.25,  0.5,    1.0,   2.5,
                                       5.0,    10.0,    30.0,   60.0,  120.0};
constexpr std::size_t kDurationBucketCount = sizeof kDurationBuckets / sizeof kDurationBuckets[0];
// Traffic-log records kept for the page.
constexpr std::size_t kRecentRecords = 50;

// The outcomes of a request, as the metrics' labels and the JSON name them.
enum RequestOutcome { kOk, kFailed, kNoReply, kOutcomeCount };
extern const char *const kOutcomeNames[kOutcomeCount];  // "ok", "failed", "no_reply"

struct FunctionStats {
    std::uint64_t byStatus[kOutcomeCount] = {};  // status 0, status 1, no reply
    std::uint64_t buckets[kDurationBucketCount + 1] = {};
    double seconds = 0;              // sum of durations
    // Requests started in each of the last seconds, for a rate: index = second % size.
    std::uint64_t recent[10] = {};
    std::int64_t recentSecond[10] = {};
};

struct Stats {
    std::int64_t startMs = 0;       // monotonic
    std::int64_t startUnix = 0;     // wall clock
    std::map<std::string, FunctionStats, std::less<>> functions;
    std::uint64_t rejected = 0;     // requests the parser refused
    // Connections closed (or reset) by the client without a byte: health checks, port probes.
    std::uint64_t empty = 0;
    std::uint64_t accepted = 0;     // connections
    std::uint64_t closedUnanswered = 0;  // for lack of descriptors
    std::uint64_t overBudget = 0;      // closed at accept: every connection slot of both ports taken
    std::uint64_t overPeerLimit = 0;   // closed at accept: the peer had the most it may have open
    std::uint64_t bodiesRefused = 0;   // requests with a body, answered 400 and closed
    std::uint64_t expired = 0;      // closed at the read deadline
    std::uint64_t denied = 0;       // peers outside the allowlist
    std::size_t open = 0;           // connections now
    int sessions = 0;               // sessions now
    std::map<std::string, std::uint64_t> programs;  // set-up programs by outcome
    std::size_t httpOpen = 0;       // HTTP port connections now
    // HTTP port replies by path ("other" for any path it does not serve) and status code.
    std::map<std::pair<std::string, int>, std::uint64_t> httpReplies;
    // HTTP port connections closed before or instead of a reply, by reason (kHttpRefusals).
    std::map<std::string, std::uint64_t, std::less<>> httpRefused;
    std::uint64_t httpAcceptPauses = 0;  // accepting paused for lack of descriptors
    std::uint64_t streamSamples = 0;
    std::uint64_t streamDropped = 0;  // events dropped for slow stream readers
    int streams = 0;
    bool keepRecords = false;       // the HTTP port is on: keep the last records
    std::deque<std::string> records;
};

extern Stats stats;

// The reasons for which the HTTP port closes a connection unserved, each counted from zero.
extern const char *const kHttpRefusals[];
extern const std::size_t kHttpRefusalCount;

// A request of `function` ended with status '0', '1' or 0 (no reply) after `seconds`.
void statsRequest(const char *function, char status, double seconds, std::int64_t nowMs);
// A reply of the HTTP port, and a connection it closed unserved for one of kHttpRefusals.
void statsHttpReply(const char *path, int code);
void statsHttpRefused(const char *reason);
// A traffic-log record as written, kept while the HTTP port is on.
void statsRecord(const char *text, std::size_t length);
// Requests of `function` per second over the last 10 s.
double statsRate(const FunctionStats &f, std::int64_t nowMs);
