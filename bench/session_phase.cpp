// The session phase: the block family's steps through the client library's sessions, against
// the specified block's update and the bare round trip on an open connection.
#include "session_phase.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basics.h"
#include "exchange.h"
#include "floor.h"
#include "questa.h"
#include "report.h"
#include "work.h"

namespace bench {

namespace {

const std::string kAiPath = "comedi_data_read_phys/0/0/4/0";
const int kEightChannels[8] = {3, 4, 5, 6, 7, 8, 9, 10};

bool sessionSuccess(const std::string &reply) {
    return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// morva's reply to the input's request in a session, which the floor then gives back.
std::string sessionReply(const sockaddr_in &morvaAddr) {
    OpenConnection probe(morvaAddr);
    std::string reply = probe.roundTrip("GET /" + kAiPath + kKeepAliveTail);
    if (!sessionSuccess(reply)) die("session: morva does not answer " + kAiPath + " in a session");
    return reply;
}

// Mean time of one step over `steps`, in ns; failed steps are counted into `errors`.
template <typename Step>
double timeSteps(long steps, long &errors, Step step) {
    long long t0 = nowNs();
    for (long i = 0; i < steps; ++i)
        if (!step()) ++errors;
    return static_cast<double>(nowNs() - t0) / static_cast<double>(steps);
}

// The steps measured, each kind on the same session or open connections throughout.
class SessionSteps {
   public:
    SessionSteps(const std::string &host, const sockaddr_in &morvaAddr,
                 const sockaddr_in &floorAddr, long steps);
    ~SessionSteps() { questaSessionClose(session_); }
    SessionSteps(const SessionSteps &) = delete;
    SessionSteps &operator=(const SessionSteps &) = delete;

    // Each returns the mean time of one step in ns.
    double floorBare();
    double morvaBare();
    double aiStep();
    double blockUpdate();
    double eightChannels();
    double eightBare();
    double closedLoop();

    long steps() const { return steps_; }
    long errors = 0;

   private:
    bool pipelineEight();
    bool loopStep(double volts);

    const long steps_;
    const std::string aiRequest_ = "GET /" + kAiPath + kKeepAliveTail;
    QuestaSession *session_;
    BlockCtx block_;
    OpenConnection floorConn_, morvaConn_;
    double value_ = 0;
    double v8_[8] = {};
    int tag_ = 0;  // its address tells the outputs sent ahead by the closed loop
};

// What the table of kinds names and measures; the figures refer to the kinds by these.
enum { kFloorBare, kMorvaBare, kAiStep, kUpdate, kEight, kEightBare, kLoop, kKinds };

struct Kind {
    const char *name;
    double (SessionSteps::*measure)();
};

const Kind kKindTable[kKinds] = {
    {"bare round trip, floor in session mode", &SessionSteps::floorBare},
    {"bare round trip, morva session", &SessionSteps::morvaBare},
    {"MORVA_AI step (libquesta session, 1 request)", &SessionSteps::aiStep},
    {"specified block update (2 connections via libquesta)", &SessionSteps::blockUpdate},
    {"8 channels pipelined (one MORVA_AI of 8 channels)", &SessionSteps::eightChannels},
    {"8 requests pipelined, bare client, morva session", &SessionSteps::eightBare},
    {"closed-loop step (MORVA_AO write + MORVA_AI read)", &SessionSteps::closedLoop},
};

using Means = std::vector<double>[kKinds];

// The block whose update the steps are weighed against, on their input, initialised as it is.
BlockCtx sessionBlock(const std::string &host, const sockaddr_in &morvaAddr) {
    BlockCtx block{host, "0", "0", "4", "0", ""};
    block.maxdata = mustSucceed(morvaAddr, "comedi_get_maxdata/0/0/4").substr(strlen(kSuccessHead));
    mustSucceed(morvaAddr, "comedi_get_range/0/0/4/0");
    return block;
}

SessionSteps::SessionSteps(const std::string &host, const sockaddr_in &morvaAddr,
                           const sockaddr_in &floorAddr, long steps)
    : steps_(steps),
      session_(questaSessionOpen(host.c_str())),
      block_(sessionBlock(host, morvaAddr)),
      floorConn_(floorAddr),
      morvaConn_(morvaAddr) {}

double SessionSteps::floorBare() {
    return timeSteps(steps_, errors, [&] { return !floorConn_.roundTrip(aiRequest_).empty(); });
}

double SessionSteps::morvaBare() {
    return timeSteps(steps_, errors,
                     [&] { return sessionSuccess(morvaConn_.roundTrip(aiRequest_)); });
}

double SessionSteps::aiStep() {
    return timeSteps(steps_, errors,
                     [&] { return questaSessionReadPhys(session_, 0, 0, 4, 0, &value_) == 0; });
}

double SessionSteps::blockUpdate() {
    return timeSteps(std::max(50L, steps_ / 2), errors, [&] { return blockUpdateWork(&block_); });
}

double SessionSteps::eightChannels() {
    return timeSteps(steps_, errors, [&] {
        return questaSessionReadPhysMany(session_, 0, 0, 8, kEightChannels, 0, v8_) == 0;
    });
}

double SessionSteps::eightBare() {
    return timeSteps(steps_, errors, [&] { return pipelineEight(); });
}

// The 8 requests in one write, then their replies one by one.
bool SessionSteps::pipelineEight() {
    std::string batch;
    for (int c : kEightChannels)
        batch += "GET /comedi_data_read_phys/0/0/" + std::to_string(c) + "/0" + kKeepAliveTail;
    if (morvaConn_.roundTrip(batch).empty()) return false;
    for (int i = 1; i < 8; ++i)
        if (morvaConn_.roundTrip("").empty()) return false;
    return true;
}

double SessionSteps::closedLoop() {
    long step = 0;
    double mean = timeSteps(steps_, errors, [&] { return loopStep(++step % 2 == 0 ? 1.5 : -1.5); });
    if (questaSessionAheadResult(session_, &tag_, nullptr) != 0) ++errors;
    return mean;
}

// As MORVA_AO and MORVA_AI make it: the output sent ahead, its reply read with the input's; the
// input must show the output just written.
bool SessionSteps::loopStep(double volts) {
    char path[128];
    snprintf(path, sizeof path, "comedi_data_write_phys/0/1/0/0/%.17g", volts);
    const char *paths[] = {path};
    return questaSessionSendAhead(session_, &tag_, 0, 1, paths, nullptr) == 0 &&
           questaSessionReadPhys(session_, 0, 0, 0, 0, &value_) == 0 &&
           std::fabs(value_ - volts) < 1e-3;
}

// One kind measured with standard output on `null`: the block's update prints through the
// library, and its lines go nowhere while it is timed.
double measureQuietly(SessionSteps &s, int kind, int null, int savedOut) {
    fflush(stdout);
    dup2(null, 1);
    double mean = (s.*kKindTable[kind].measure)();
    fflush(stdout);
    dup2(savedOut, 1);
    return mean;
}

void measureRounds(SessionSteps &s, int rounds, Means &means) {
    fflush(stdout);
    int savedOut = dup(1);
    int null = open("/dev/null", O_WRONLY);
    for (const Kind &k : kKindTable) (s.*k.measure)();  // warm-up
    for (int round = 0; round < rounds; ++round) {
        // Alternating order, so that a slow spell of the machine does not fall on one kind.
        for (int k = 0; k < kKinds; ++k) {
            int kind = round % 2 == 0 ? k : kKinds - 1 - k;
            means[kind].push_back(measureQuietly(s, kind, null, savedOut));
        }
    }
    close(null);
    close(savedOut);
}

// Lines of the started morva's console that say a connection was accepted.
long acceptedSoFar(const std::string &consolePath) {
    std::string text = slurp(consolePath);
    long count = 0;
    for (size_t at = text.find("morva: connected to"); at != std::string::npos;
         at = text.find("morva: connected to", at + 1))
        ++count;
    return count;
}

// The connections morva accepted while a fresh session made 1,000 MORVA_AI steps, and those the
// session says it opened; accepted -1 when they were not counted.
struct ConnectionCount {
    long accepted = -1;
    int opened = 0;
};

ConnectionCount countConnections(const std::string &host, const std::string &consolePath,
                                 long &errors) {
    ConnectionCount count;
    QuestaSession *fresh = questaSessionOpen(host.c_str());
    settle();
    long before = acceptedSoFar(consolePath);
    double value = 0;
    for (int i = 0; i < 1000; ++i)
        if (questaSessionReadPhys(fresh, 0, 0, 4, 0, &value) != 0) ++errors;
    settle();
    count.accepted = acceptedSoFar(consolePath) - before;
    count.opened = questaSessionConnections(fresh);
    questaSessionClose(fresh);
    return count;
}

// One ratio to the bare round trip on the floor and on morva.
void printBareRatio(const char *label, double step, const double med[], const char *target) {
    printf("  %-41s%.3f floor, %.3f morva   (target <= %s)\n", label, step / med[kFloorBare],
           step / med[kMorvaBare], target);
}

void printSessionFigures(const SessionSteps &s, int rounds, const Means &means,
                         const ConnectionCount &count) {
    double med[kKinds];
    printf("sessions: %ld steps per measurement, %d rounds, medians of the mean step\n", s.steps(),
           rounds);
    for (int k = 0; k < kKinds; ++k) {
        med[k] = median(means[k]);
        printf("  %-58s %s\n", kKindTable[k].name, us(med[k]).c_str());
    }
    printf("  %-41s%.3f   (target <= 0.4)\n", "MORVA_AI step / specified update",
           med[kAiStep] / med[kUpdate]);
    printBareRatio("MORVA_AI step / bare round trip", med[kAiStep], med, "1.5");
    printBareRatio("8 channels / bare round trip", med[kEight], med, "3");
    printBareRatio("closed-loop step / bare round trip", med[kLoop], med, "2.5");
    if (count.accepted >= 0)
        printf(
            "  connections accepted during 1000 session steps: %ld (the session opened %d; "
            "target <= 2)\n",
            count.accepted, count.opened);
    if (s.errors) printf("  FAILED %ld steps\n", s.errors);
}

}  // namespace

long sessionPhase(const Options &opt, const sockaddr_in &morvaAddr, int morvaPort,
                  const std::string &consolePath) {
    setenv("QUESTA_QUIET", "1", 1);  // the library's progress lines are not what is timed
    Server floor = startFloor(sessionReply(morvaAddr), serveSessionFloor);
    const std::string host = "127.0.0.1:" + std::to_string(morvaPort);
    SessionSteps steps(host, morvaAddr, loopback(floor.port), std::max(100L, opt.exchanges / 5));
    Means means;
    measureRounds(steps, opt.rounds, means);
    ConnectionCount count;
    if (!consolePath.empty()) count = countConnections(host, consolePath, steps.errors);
    printSessionFigures(steps, opt.rounds, means, count);
    stopChild(floor.pid, SIGKILL);
    return steps.errors;
}

}  // namespace bench
