// The HTTP tools phase: ab -k and wrk, one keep-alive connection each, against morva and against
// the floor in session mode.
#include "http_tools_phase.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basics.h"
#include "exchange.h"
#include "floor.h"
#include "report.h"

namespace bench {

namespace {

// Whether a tool's output or status tells of a failed request (ab: a failed or non-2xx request;
// wrk: socket errors or non-2xx responses).
bool toolFailed(const std::string &out, int status) {
    bool abFailed = out.find("Failed requests:") != std::string::npos &&
                    out.find("Failed requests:        0\n") == std::string::npos;
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0 || abFailed ||
           out.find("Non-2xx") != std::string::npos ||
           out.find("Socket errors") != std::string::npos;
}

// Requests per second that a tool reported on its line that starts with `label`; 0, after its
// output, when it failed or reported a failed request.
double toolRate(const std::string &command, const char *label) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return 0;
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    int status = pclose(p);
    size_t at = out.find(label);
    if (at == std::string::npos || toolFailed(out, status)) {
        fprintf(stderr, "morva-bench: %s:\n%s\n", command.c_str(), out.c_str());
        return 0;
    }
    return strtod(out.c_str() + at + strlen(label), nullptr);
}

std::string url(int port, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

double abRate(int port, const std::string &path, long requests) {
    return toolRate("ab -k -q -c 1 -n " + std::to_string(requests) + " " + url(port, path),
                    "Requests per second:");
}

double wrkRate(int port, const std::string &path, long seconds) {
    return toolRate("wrk -t1 -c1 -d" + std::to_string(seconds) + "s" +
                        " -H 'Connection: keep-alive' " + url(port, path),
                    "Requests/sec:");
}

// morva's reply to the request on a keep-alive connection, which the floor then gives back.
std::string keepAliveReply(const Options &opt, const sockaddr_in &morvaAddr) {
    OpenConnection probe(morvaAddr);
    std::string reply = probe.roundTrip("GET /" + opt.request + kKeepAliveTail);
    if (reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) die("http tools: no keep-alive reply");
    return reply;
}

// The rates of one round, each tool against each server; 0 where a run failed.
struct ToolRates {
    double abFloor = 0, abMorva = 0, wrkFloor = 0, wrkMorva = 0;
};

double ratio(double morva, double floor) {
    return floor > 0 ? morva / floor : 0;
}

// Floor first in even rounds, morva first in odd ones, so that a slow spell falls on both alike.
ToolRates measureRound(int round, int floorPort, int morvaPort, const std::string &path,
                       long requests, long seconds) {
    ToolRates r;
    bool floorFirst = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
        bool isFloor = (side == 0) == floorFirst;
        int port = isFloor ? floorPort : morvaPort;
        (isFloor ? r.abFloor : r.abMorva) = abRate(port, path, requests);
        (isFloor ? r.wrkFloor : r.wrkMorva) = wrkRate(port, path, seconds);
    }
    return r;
}

}  // namespace

long httpToolsPhase(const Options &opt, const sockaddr_in &morvaAddr, int morvaPort) {
    if (system("command -v ab >/dev/null && command -v wrk >/dev/null") != 0) {
        printf("http tools: ab or wrk is not installed; skipped\n");
        return 0;
    }
    Server floor = startFloor(keepAliveReply(opt, morvaAddr), serveSessionFloor);
    long requests = std::max(1000L, opt.exchanges * 2);
    long seconds = std::max(1L, opt.exchanges / 5000);
    std::vector<double> abRatios, wrkRatios, abMorva, wrkMorva;
    long failures = 0;
    for (int round = 0; round < opt.rounds; ++round) {
        ToolRates r = measureRound(round, floor.port, morvaPort, opt.request, requests, seconds);
        for (double rate : {r.abFloor, r.abMorva, r.wrkFloor, r.wrkMorva}) failures += rate <= 0;
        if (r.abFloor > 0) abRatios.push_back(r.abMorva / r.abFloor);
        if (r.wrkFloor > 0) wrkRatios.push_back(r.wrkMorva / r.wrkFloor);
        abMorva.push_back(r.abMorva);
        wrkMorva.push_back(r.wrkMorva);
        printf(
            "  round %d: ab -k floor %.0f morva %.0f req/s (%.3f), wrk floor %.0f morva %.0f "
            "req/s (%.3f)\n",
            round + 1, r.abFloor, r.abMorva, ratio(r.abMorva, r.abFloor), r.wrkFloor, r.wrkMorva,
            ratio(r.wrkMorva, r.wrkFloor));
        fflush(stdout);
    }
    printf("http tools, one keep-alive connection, medians of %d rounds:\n", opt.rounds);
    printf("  ab -k -c 1 -n %ld    morva %.0f req/s, morva/floor %.3f  (target >= 0.9)\n", requests,
           median(abMorva), median(abRatios));
    printf("  wrk -t1 -c1 -d%lds     morva %.0f req/s, morva/floor %.3f  (target >= 0.9)\n",
           seconds, median(wrkMorva), median(wrkRatios));
    stopChild(floor.pid, SIGKILL);
    return failures;
}

}  // namespace bench
