// What the HTTP port says, as JSON and as metrics.
#include "http_text.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "device.h"
#include "executor.h"
#include "settings.h"
#include "stats.h"
#include "text.h"
#include "traffic_log.h"
#include "utf8.h"
#include "view.h"

// Turns the server's counters and the board's description into reply text: metricsText in the
// Prometheus exposition format, statusJson and boardJson as JSON. Each builds its whole text in
// one string, reading the shared stats and, where needed, the settings, device, log and process
// state at the moment of the call, and changes none of the counters. Strings enter JSON through
// jsonString and metric labels through label, because the two formats escape differently.
// Floating-point values in both go through jsonNumber.
std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Well-formed UTF-8 passes as it is; any other byte above 0x7F is taken as Latin-1, so
        // that what a client sent can never make the document invalid.
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(std::string_view(text).substr(i));
            if (n > 0) {
                out.append(text, i, n);
                // The loop adds one more itself, so a sequence of three bytes moves i on by two
                // here.
                i += n - 1;
            } else {
                // Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are
                // enough. 0xE9 becomes 0xC3 (0xC0 with 3) and 0xA9 (0x80 with 0x29).
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    // JSON has no spelling for infinity or NaN, and writing one would make the whole document
    // unreadable.
    if (!std::isfinite(value)) return "null";
    char text[40];
    roundTripText(value, text, sizeof text);
    return text;
}

namespace {

// What /proc/self/statm says in pages: the whole size and the resident part.
void memoryPages(long &size, long &resident) {
    size = resident = 0;
    // The e flag closes the file on exec, so a program started by the server does not inherit it.
    FILE *f = fopen("/proc/self/statm", "re");
    if (f == nullptr) return;
    // A partial read may have filled size alone, so both go back to 0 together and the caller
    // never sees half a result.
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) size = resident = 0;
    fclose(f);
}

int openDescriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // opendir holds a descriptor of its own while the entries are read, so twelve numbered entries
    // mean eleven. A directory that cannot be opened gives -1 instead of a count.
    return n - 1;  // the directory's own descriptor
}

double maxDescriptors() {
    struct rlimit limit {};
    // This is the soft limit, the one that is enforced. -1 stands for both no limit and a failed
    // call.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<double>(limit.rlim_cur);
}

double cpuSeconds() {
    struct rusage usage {};
    // RUSAGE_SELF leaves out child processes, so their time is not in the sum. User and system
    // time are added, with 2 s and 500000 us read as 2.5.
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const struct timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Goes out once for each metric name, before its samples, as the format groups them. help is
// written without escapes, so it must hold no line break or backslash.
void metric(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// name may already carry its labels in braces. No timestamp is written, so the reader takes the
// time of its own request.
void sampleLine(std::string &out, const std::string &name, double value) {
    out += name + " " + jsonNumber(value) + "\n";
}

// A metric of one sample without labels.
void single(std::string &out, const char *name, const char *type, const char *help, double value) {
    metric(out, name, type, help);
    sampleLine(out, name, value);
}

// name="value" with the exposition format's escapes.
std::string label(const char *name, const std::string &value) {
    std::string out = std::string(name) + "=\"";
    for (char c : value) {
        // The backslash goes in front and the character itself follows on the next line, while a
        // line break is replaced by a backslash and the letter n.
        if (c == '\\' || c == '"') out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// Every function of the table and "other", whether or not a request has come for it yet.
std::vector<std::pair<std::string, FunctionStats>> everyFunction() {
    std::vector<std::pair<std::string, FunctionStats>> all;
    std::vector<std::string> names;
    // The table of names ends at the first nullptr, so an index must not be skipped in it.
    for (int i = 0; functionName(i) != nullptr; ++i) names.emplace_back(functionName(i));
    names.emplace_back("other");
    for (const std::string &name : names) {
        // find is used because operator[] would add an entry to the shared stats, which statusJson
        // would then list. A function without an entry gets zero counts, so its series exist
        // before its first request and the first increase can be seen.
        auto found = stats.functions.find(name);
        all.emplace_back(name, found == stats.functions.end() ? FunctionStats{} : found->second);
    }
    return all;
}

void requestMetrics(std::string &out) {
    // One copy serves both metrics below, so the counts and the durations list the same functions
    // in the same order.
    const auto functions = everyFunction();
    metric(out, "morva_requests_total", "counter",
           "Protocol requests by function and outcome (ok: status 0, failed: status 1, no_reply: "
           "ended without a reply); connections closed without a byte are function none, "
           "outcome empty.");
    for (const auto &[name, f] : functions)
        for (int o = 0; o < kOutcomeCount; ++o)
            sampleLine(out,
                       "morva_requests_total{" + label("function", name) + "," +
                           label("status", kOutcomeNames[o]) + "}",
                       static_cast<double>(f.byStatus[o]));
    sampleLine(out, "morva_requests_total{function=\"none\",status=\"empty\"}",
               static_cast<double>(stats.empty));
    metric(out, "morva_request_duration_seconds", "histogram",
           "Time from a request's start to its end, set-up programs included.");
    for (const auto &[name, f] : functions) {
        // The buckets are stored separately, but the format wants each to include all the shorter
        // ones: stored counts of 3, 2, 0 and 1 are written as 3, 5, 5 and 6.
        std::uint64_t cumulative = 0;
        std::string function = label("function", name);
        // The loop runs one step past the bounds, because the slot after the last bound holds the
        // requests longer than all of them and is written as +Inf.
        for (std::size_t b = 0; b <= kDurationBucketCount; ++b) {
            cumulative += f.buckets[b];
            std::string le = b < kDurationBucketCount ? jsonNumber(kDurationBuckets[b]) : "+Inf";
            sampleLine(out,
                       "morva_request_duration_seconds_bucket{" + function + ",le=\"" + le + "\"}",
                       static_cast<double>(cumulative));
        }
        sampleLine(out, "morva_request_duration_seconds_sum{" + function + "}", f.seconds);
        // After the loop cumulative holds every bucket, so the count equals the +Inf bucket, as a
        // histogram requires.
        sampleLine(out, "morva_request_duration_seconds_count{" + function + "}",
                   static_cast<double>(cumulative));
    }
    single(out, "morva_requests_rejected_total", "counter",
           "Requests refused as malformed, with no reply.", static_cast<double>(stats.rejected));
}

void connectionMetrics(std::string &out) {
    single(out, "morva_connections_accepted_total", "counter", "Protocol connections accepted.",
           static_cast<double>(stats.accepted));
    single(out, "morva_connections_open", "gauge", "Protocol connections open now.",
           static_cast<double>(stats.open));
    metric(out, "morva_connections_refused_total", "counter",
           "Protocol connections closed unanswered, by reason.");
    sampleLine(out, "morva_connections_refused_total{reason=\"descriptors\"}",
               static_cast<double>(stats.closedUnanswered));
    sampleLine(out, "morva_connections_refused_total{reason=\"read_deadline\"}",
               static_cast<double>(stats.expired));
    sampleLine(out, "morva_connections_refused_total{reason=\"denied\"}",
               static_cast<double>(stats.denied));
    single(out, "morva_sessions_open", "gauge", "Sessions (kept connections) open now.",
           stats.sessions);
    metric(out, "morva_setup_programs_total", "counter",
           "Set-up programs run, by outcome (success, failure, not_started, signal, timeout).");
    // The outcomes are spelled out so that each has a line even at 0. They must match the keys of
    // stats.programs: a count under another key would show in statusJson but not here.
    for (const char *outcome : {"success", "failure", "not_started", "signal", "timeout"}) {
        auto found = stats.programs.find(outcome);
        sampleLine(out, "morva_setup_programs_total{" + label("outcome", outcome) + "}",
                   found == stats.programs.end() ? 0.0 : static_cast<double>(found->second));
    }
    single(out, "morva_device_open", "gauge", "1 while a protocol client has the device open.",
           deviceIsOpen() ? 1 : 0);
    // Taken once, so that written and lost come from the same reading.
    LogCounts log = logCounts();
    single(out, "morva_log_records_written_total", "counter", "Traffic-log records written.",
           static_cast<double>(log.written));
    single(out, "morva_log_records_lost_total", "counter",
           "Traffic-log records that could not be written.", static_cast<double>(log.lost));
}

void httpMetrics(std::string &out) {
    metric(out, "morva_http_requests_total", "counter",
           "Replies of the HTTP port by path (other: any path it does not serve) and status code.");
    // Only pairs of path and status code already counted get a line, unlike the functions above.
    // Before the first reply the metric has its heading and no samples.
    for (const auto &[key, count] : stats.httpReplies)
        sampleLine(out,
                   "morva_http_requests_total{" + label("path", key.first) + "," +
                       label("code", std::to_string(key.second)) + "}",
                   static_cast<double>(count));
    single(out, "morva_http_connections_open", "gauge", "HTTP port connections open now.",
           static_cast<double>(stats.httpOpen));
    metric(out, "morva_http_connections_refused_total", "counter",
           "HTTP port connections closed unserved, by reason.");
    // Walks the list of reasons, not the map, so a reason that has not occurred is still written
    // as 0.
    for (std::size_t i = 0; i < kHttpRefusalCount; ++i) {
        auto found = stats.httpRefused.find(std::string_view(kHttpRefusals[i]));
        sampleLine(out,
                   "morva_http_connections_refused_total{" + label("reason", kHttpRefusals[i]) + "}",
                   found == stats.httpRefused.end() ? 0.0 : static_cast<double>(found->second));
    }
    single(out, "morva_http_accept_pauses_total", "counter",
           "Times the HTTP port paused accepting for lack of descriptors.",
           static_cast<double>(stats.httpAcceptPauses));
    single(out, "morva_streams_open", "gauge", "Sample streams open now.", stats.streams);
    single(out, "morva_stream_samples_total", "counter", "Channel samples sent in streams.",
           static_cast<double>(stats.streamSamples));
    single(out, "morva_stream_events_dropped_total", "counter",
           "Stream events dropped, oldest first, for readers that fell behind.",
           static_cast<double>(stats.streamDropped));
}

void processMetrics(std::string &out) {
    long pages = 0, resident = 0;
    memoryPages(pages, resident);
    // memoryPages counts in pages and the metrics are in bytes: 1000 pages of 4096 bytes are
    // 4096000. If the pages could not be read, both sizes come out as 0.
    const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    single(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", cpuSeconds());
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", openDescriptors());
    single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           maxDescriptors());
    single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           static_cast<double>(pages) * pageSize);
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           static_cast<double>(resident) * pageSize);
    single(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           static_cast<double>(stats.startUnix));
}

}  // namespace

// Every part ends its last line with a line feed, which the format needs, so the parts can simply
// follow one another.
std::string metricsText() {
    std::string out;
    metric(out, "morva_build_info", "gauge", "The server's version, as a label; the value is 1.");
    sampleLine(out, "morva_build_info{" + label("version", MORVA_VERSION) + "}", 1);
    requestMetrics(out);
    connectionMetrics(out);
    httpMetrics(out);
    processMetrics(out);
    return out;
}

// nowMs must come from the same clock as stats.startMs, since the uptime is their difference: 1500
// ms apart gives 1.5.
std::string statusJson(std::int64_t nowMs) {
    std::string out =
        "{\"uptime_seconds\":" + jsonNumber(static_cast<double>(nowMs - stats.startMs) / 1000.0);
    out += ",\"backend\":" + jsonString(settings.simulate ? "simulated" : "comedilib");
    out += std::string(",\"device_open\":") + (deviceIsOpen() ? "true" : "false");
    out += ",\"connections_open\":" + std::to_string(stats.open);
    out += ",\"sessions\":" + std::to_string(stats.sessions);
    out += ",\"requests\":{";
    std::uint64_t failures = 0, total = 0;
    bool first = true;
    // Lists only the functions that have an entry in stats, whereas metricsText also writes the
    // unused ones as zeros.
    for (const auto &[name, f] : stats.functions) {
        // Only the failed outcome counts as a failure; requests that ended without a reply are in
        // the total but not here.
        failures += f.byStatus[kFailed];
        out += (first ? "" : ",") + jsonString(name) + ":{";
        for (int o = 0; o < kOutcomeCount; ++o) {
            // The total is summed from these outcomes, so rejected and empty requests are not part
            // of it and have keys of their own below.
            total += f.byStatus[o];
            out += std::string("\"") + kOutcomeNames[o] +
                   "\":" + std::to_string(f.byStatus[o]) + ",";
        }
        // Always follows the outcomes, which is why each of them can end in a comma without a test
        // for the last one.
        out += "\"per_second\":" + jsonNumber(statsRate(f, nowMs)) + "}";
        first = false;
    }
    out += "},\"requests_total\":" + std::to_string(total);
    out += ",\"failures\":" + std::to_string(failures);
    out += ",\"rejected\":" + std::to_string(stats.rejected);
    out += ",\"empty\":" + std::to_string(stats.empty);
    out += ",\"setup_programs\":{";
    first = true;
    for (const auto &p : stats.programs) {
        out += (first ? "" : ",") + jsonString(p.first) + ":" + std::to_string(p.second);
        first = false;
    }
    LogCounts log = logCounts();
    out += "},\"log_records\":{\"written\":" + std::to_string(log.written) +
           ",\"lost\":" + std::to_string(log.lost) + "}";
    out += ",\"streams\":" + std::to_string(stats.streams);
    out += ",\"records\":[";
    first = true;
    for (const std::string &r : stats.records) {
        // The records are free text to this function, so each goes through jsonString, which keeps
        // quotes and control characters from breaking the array.
        out += (first ? "" : ",") + jsonString(r);
        first = false;
    }
    return out + "]}\n";
}

bool boardJson(std::string &body, std::string &error) {
    BoardDescription d;
    // On failure body is left untouched and error is handed on to the caller.
    if (!viewDescribe(d, error)) return false;
    body = "{\"device\":\"/dev/comedi0\",\"subdevices\":[";
    for (std::size_t s = 0; s < d.subdevices.size(); ++s) {
        const SubdeviceDescription &sub = d.subdevices[s];
        // The comma goes before every entry but the first, so an empty list still gives valid
        // JSON. std::string is needed here because two character pointers cannot be added.
        body += (s ? "," : "") + std::string("{\"index\":") + std::to_string(s) +
                ",\"type\":" + jsonString(sub.type) +
                ",\"channels\":" + std::to_string(sub.channels) +
                ",\"maxdata\":" + std::to_string(sub.maxdata) + ",\"ranges\":[";
        // A subdevice without ranges skips this loop and keeps an empty array, so the key is
        // present for all of them.
        for (std::size_t r = 0; r < sub.ranges.size(); ++r)
            body += (r ? "," : "") + std::string("{\"min\":") + jsonNumber(sub.ranges[r].min) +
                    ",\"max\":" + jsonNumber(sub.ranges[r].max) +
                    ",\"unit\":" + jsonString(sub.ranges[r].unit) + "}";
        body += "]}";
    }
    body += "]}\n";
    return true;
}
