// What the HTTP port says, as JSON and as metrics.
#include "http_text.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device.h"
#include "settings.h"
#include "stats.h"
#include "text.h"
#include "traffic_log.h"
#include "view.h"

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // A well-formed UTF-8 sequence passes as it is; any other byte above 0x7F is Latin-1.
        if (c >= 0x80) {
            std::size_t n = c >= 0xF0 && c < 0xF5   ? 4
                            : c >= 0xE0             ? 3
                            : c >= 0xC2 && c < 0xE0 ? 2
                                                    : 0;
            bool utf8 = n > 0 && i + n <= text.size();
            for (std::size_t k = 1; utf8 && k < n; ++k)
                utf8 = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (utf8) {
                out.append(text, i, n);
                i += n - 1;
            } else {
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
    if (!std::isfinite(value)) return "null";
    char text[40];
    roundTripText(value, text, sizeof text);
    return text;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

long residentBytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

int openDescriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

void metric(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sampleLine(std::string &out, const std::string &name, double value) {
    out += name + " " + jsonNumber(value) + "\n";
}

// A metric of one sample without labels.
void single(std::string &out, const char *name, const char *type, const char *help, double value) {
    metric(out, name, type, help);
    sampleLine(out, name, value);
}

const char *const kStatusNames[] = {"0", "1", "none"};

}  // namespace

std::vector<std::pair<std::string, std::string>> queryFields(const std::string &query) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        std::string field = query.substr(at, amp - at);
        std::size_t eq = field.find('=');
        if (!field.empty())
            fields.push_back({decoded(field.substr(0, eq)),
                              eq == std::string::npos ? "" : decoded(field.substr(eq + 1))});
        at = amp + 1;
    }
    return fields;
}

std::string metricsText(std::int64_t nowMs) {
    std::string out;
    metric(out, "morva_requests_total", "counter",
           "Protocol requests run, by function and status (none: ended without a reply).");
    for (const auto &f : stats.functions)
        for (int s = 0; s < 3; ++s)
            sampleLine(out,
                       "morva_requests_total{function=\"" + f.first + "\",status=\"" +
                           kStatusNames[s] + "\"}",
                       static_cast<double>(f.second.byStatus[s]));
    metric(out, "morva_request_duration_seconds", "histogram",
           "Time from a request's start to its end, set-up programs included.");
    for (const auto &f : stats.functions) {
        std::uint64_t cumulative = 0, count = 0;
        for (std::uint64_t n : f.second.buckets) count += n;
        std::string label = "{function=\"" + f.first + "\",le=\"";
        for (std::size_t b = 0; b <= kDurationBucketCount; ++b) {
            cumulative += f.second.buckets[b];
            std::string le = b < kDurationBucketCount ? jsonNumber(kDurationBuckets[b]) : "+Inf";
            sampleLine(out, "morva_request_duration_seconds_bucket" + label + le + "\"}",
                       static_cast<double>(cumulative));
        }
        sampleLine(out, "morva_request_duration_seconds_sum{function=\"" + f.first + "\"}",
                   f.second.seconds);
        sampleLine(out, "morva_request_duration_seconds_count{function=\"" + f.first + "\"}",
                   static_cast<double>(count));
    }
    single(out, "morva_requests_rejected_total", "counter",
           "Requests refused as malformed, with no reply.", static_cast<double>(stats.rejected));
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
    for (const char *outcome : {"success", "failure", "not_started", "signal", "timeout"}) {
        auto found = stats.programs.find(outcome);
        sampleLine(out, std::string("morva_setup_programs_total{outcome=\"") + outcome + "\"}",
                   found == stats.programs.end() ? 0.0 : static_cast<double>(found->second));
    }
    LogCounts log = logCounts();
    single(out, "morva_log_records_written_total", "counter", "Traffic-log records written.",
           static_cast<double>(log.written));
    single(out, "morva_log_records_lost_total", "counter",
           "Traffic-log records that could not be written.", static_cast<double>(log.lost));
    single(out, "morva_http_requests_total", "counter", "Requests to the HTTP port.",
           static_cast<double>(stats.httpRequests));
    single(out, "morva_streams_open", "gauge", "Sample streams open now.", stats.streams);
    single(out, "morva_stream_samples_total", "counter", "Channel samples sent in streams.",
           static_cast<double>(stats.streamSamples));
    single(out, "morva_stream_events_dropped_total", "counter",
           "Stream events dropped, oldest first, for readers that fell behind.",
           static_cast<double>(stats.streamDropped));
    single(out, "morva_uptime_seconds", "gauge", "Seconds since the server started.",
           static_cast<double>(nowMs - stats.startMs) / 1000.0);
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           static_cast<double>(residentBytes()));
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", openDescriptors());
    single(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.",
           static_cast<double>(stats.startUnix));
    return out;
}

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
    for (const auto &f : stats.functions) {
        const FunctionStats &s = f.second;
        failures += s.byStatus[1];
        total += s.byStatus[0] + s.byStatus[1] + s.byStatus[2];
        out += (first ? "" : ",") + jsonString(f.first) +
               ":{\"ok\":" + std::to_string(s.byStatus[0]) +
               ",\"failed\":" + std::to_string(s.byStatus[1]) +
               ",\"no_reply\":" + std::to_string(s.byStatus[2]) +
               ",\"per_second\":" + jsonNumber(statsRate(s, nowMs)) + "}";
        first = false;
    }
    out += "},\"requests_total\":" + std::to_string(total);
    out += ",\"failures\":" + std::to_string(failures);
    out += ",\"rejected\":" + std::to_string(stats.rejected);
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
        out += (first ? "" : ",") + jsonString(r);
        first = false;
    }
    return out + "]}\n";
}

bool boardJson(std::string &body, std::string &error) {
    BoardDescription d;
    if (!viewDescribe(d, error)) return false;
    body = "{\"device\":\"/dev/comedi0\",\"subdevices\":[";
    for (std::size_t s = 0; s < d.subdevices.size(); ++s) {
        const SubdeviceDescription &sub = d.subdevices[s];
        body += (s ? "," : "") + std::string("{\"index\":") + std::to_string(s) +
                ",\"type\":" + jsonString(sub.type) +
                ",\"channels\":" + std::to_string(sub.channels) +
                ",\"maxdata\":" + std::to_string(sub.maxdata) + ",\"ranges\":[";
        for (std::size_t r = 0; r < sub.ranges.size(); ++r)
            body += (r ? "," : "") + std::string("{\"min\":") + jsonNumber(sub.ranges[r].min) +
                    ",\"max\":" + jsonNumber(sub.ranges[r].max) +
                    ",\"unit\":" + jsonString(sub.ranges[r].unit) + "}";
        body += "]}";
    }
    body += "]}\n";
    return true;
}
