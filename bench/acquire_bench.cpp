// morva-bench's acquisition phase.
#include "acquire_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquire_reader.h"

namespace {

struct Started {
    pid_t pid = -1;
    int port = 0, httpPort = 0;
    std::string dir;
};

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int numberAfter(const std::string &text, const std::string &label) {
    std::size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + label.size());
}

// A free port for the HTTP port: bound once and released.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

Started startServer(const std::string &morva) {
    Started s;
    char tmpl[] = "/tmp/morva-bench-acquire-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return s;
    s.dir = tmpl;
    int http = freePort();
    std::string console = s.dir + "/console.txt";
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(s.dir.c_str()) != 0) _exit(126);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, 1);
        std::string httpText = std::to_string(http);
        execl(morva.c_str(), morva.c_str(), "--simulate", "--quiet", "--port", "0", "--http-port",
              httpText.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int waited = 0; waited < 10000 && s.port == 0; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text = fileText(console);
        if (text.find("morva: HTTP port") != std::string::npos)
            s.port = numberAfter(text, "morva: listening on port ");
    }
    s.httpPort = http;
    return s;
}

void stopServer(Started &s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    if (!s.dir.empty()) {
        std::string cmd = "rm -rf '" + s.dir + "'";
        if (system(cmd.c_str()) != 0) std::fprintf(stderr, "morva-bench: %s kept\n", s.dir.c_str());
    }
}

long long processCpuNs(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    sched >> ns;
    return ns;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Four channels at 250 kS/s each to the C client: every scan, none lost, the server's CPU.
long throughput(const Started &s, bool quick) {
    const int seconds = quick ? 1 : 10;
    const unsigned long long scans = 250000ull * seconds;
    std::string path = "comedi_acquire/0/0/2,3,4,5/0/250000/" + std::to_string(scans);
    AcqTally t{};
    char why[256] = "";
    long long cpuBefore = processCpuNs(s.pid);
    double wallBefore = monotonicSeconds();
    int result = acqReadStream(s.port, path.c_str(), 0, &t, nullptr, nullptr, why);
    double wall = monotonicSeconds() - wallBefore;
    double cpu = static_cast<double>(processCpuNs(s.pid) - cpuBefore) / 1e9;
    std::printf("  4 channels x 250000 samples/s for %d s (1 MS/s) to the C client:\n", seconds);
    if (result != 0) {
        std::printf("    FAILED: %s\n", why);
        return 1;
    }
    std::printf("    scans %llu of %llu, lost %llu, gaps %llu, end reason %u, in %.3f s\n",
                static_cast<unsigned long long>(t.scans), scans,
                static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.gaps),
                t.endReason, wall);
    std::printf("    server CPU %.3f s: %.1f%% of one core   (targets: 0 lost, <= 20%%)\n", cpu,
                100.0 * cpu / wall);
    return t.scans == scans && t.lost == 0 && t.gaps == 0 && t.endReason == 0 ? 0 : 1;
}

struct Delays {
    std::uint64_t periodNs = 0;
    std::int64_t t0 = 0;
    std::vector<double> ms;
    const AcqTally *tally = nullptr;
};

void noteDelays(void *ctx, std::uint64_t first, std::uint32_t count, std::int64_t received) {
    auto *d = static_cast<Delays *>(ctx);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t taken =
            d->tally->t0UnixNs + static_cast<std::int64_t>((first + i) * d->tally->periodNs);
        d->ms.push_back(static_cast<double>(received - taken) / 1e6);
    }
}

// One channel at 1 kS/s: how long after its sample time each sample reaches the client.
long delay(const Started &s, bool quick) {
    const int seconds = quick ? 2 : 10;
    std::string path = "comedi_acquire/0/0/2/0/1000/" + std::to_string(1000 * seconds);
    AcqTally t{};
    Delays d;
    d.tally = &t;
    char why[256] = "";
    int result = acqReadStream(s.port, path.c_str(), 0, &t, noteDelays, &d, why);
    std::printf("  1 channel at 1000 samples/s for %d s, a sample's time to its arrival:\n",
                seconds);
    if (result != 0) {
        std::printf("    FAILED: %s\n", why);
        return 1;
    }
    double p99 = percentile(d.ms, 0.99);
    std::printf("    %zu samples: p50 %.2f ms  p99 %.2f ms  max %.2f ms   (target p99 <= 20 ms)\n",
                d.ms.size(), percentile(d.ms, 0.5), p99, percentile(d.ms, 1.0));
    return t.lost == 0 && t.gaps == 0 ? 0 : 1;
}

// The machine's own floor for the live stream: a bare loop that waits for a 1 ms timer of the
// monotonic clock, as the server's stream clock does, and takes the time when it wakes. Its
// share of spacings within 0.2 ms of 1 ms is the best any server can do here now.
double timerFloorShare(double seconds) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    auto nowNs = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    long long next = nowNs() + 1000000, previous = 0,
              end = nowNs() + static_cast<long long>(seconds * 1e9);
    std::size_t steps = 0, within = 0;
    while (previous < end) {
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(next / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(next % 1000000000);
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
        std::uint64_t expirations = 0;
        if (read(timer, &expirations, sizeof expirations) < 0) break;
        long long woke = nowNs();
        if (previous != 0) {
            double ms = static_cast<double>(woke - previous) / 1e6;
            ++steps;
            within += ms >= 0.8 && ms <= 1.2;
        }
        previous = woke;
        next += 1000000;
        if (next <= woke) next += ((woke - next) / 1000000 + 1) * 1000000;
    }
    close(timer);
    return steps == 0 ? 0 : 100.0 * static_cast<double>(within) / static_cast<double>(steps);
}

// The live stream of the HTTP port at 1000 events/s: the spacing of its sample times.
long liveStream(const Started &s, bool quick) {
    const double seconds = quick ? 2 : 10;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.httpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::printf("  the HTTP port's live stream at 1000 samples/s for %.0f s:\n", seconds);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::printf("    FAILED: no connection to the HTTP port\n");
        close(fd);
        return 1;
    }
    const char *get = "GET /api/stream?channels=0/2&rate=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, get, std::strlen(get), MSG_NOSIGNAL);
    std::string text;
    double end = monotonicSeconds() + seconds;
    char chunk[65536];
    while (monotonicSeconds() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    std::vector<double> t, v;
    for (std::size_t at = text.find("data: {\"t\":"); at != std::string::npos;
         at = text.find("data: {\"t\":", at + 1)) {
        double time = 0, value = 0;
        if (std::sscanf(text.c_str() + at, "data: {\"t\":%lf,\"v\":[%lf", &time, &value) == 2) {
            t.push_back(time);
            v.push_back(value);
        }
    }
    if (t.size() < 2) {
        std::printf("    FAILED: %zu events\n", t.size());
        return 1;
    }
    std::vector<double> steps;
    std::size_t within = 0, sameTime = 0, sameValue = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
        double ms = (t[i] - t[i - 1]) * 1e3;
        steps.push_back(ms);
        within += ms >= 0.8 && ms <= 1.2;
        sameTime += t[i] == t[i - 1];
        sameValue += v[i] == v[i - 1];
    }
    double share = 100.0 * static_cast<double>(within) / static_cast<double>(steps.size());
    std::printf(
        "    %zu events, spacing p1 %.3f ms p50 %.3f ms p99 %.3f ms; %.2f%% within 0.2 ms "
        "of 1 ms (target >= 99%%)\n    %zu events of the same instant as the one before "
        "(target 0); %zu with the same value (16-bit samples near the sine's peaks)\n",
        t.size(), percentile(steps, 0.01), percentile(steps, 0.5), percentile(steps, 0.99), share,
        sameTime, sameValue);
    std::printf(
        "    the machine's floor, a bare 1 ms timer loop for %.0f s right after: %.2f%% "
        "within 0.2 ms of 1 ms\n",
        seconds, timerFloorShare(seconds));
    return sameTime == 0 ? 0 : 1;
}

}  // namespace

long acquirePhase(const std::string &morva, bool quick) {
    Started s = startServer(morva);
    if (s.port == 0) {
        std::printf("acquisition: FAILED: the server did not start\n");
        stopServer(s);
        return 1;
    }
    std::printf("acquisition (morva --simulate, pid %d):\n", s.pid);
    long failures = throughput(s, quick);
    failures += delay(s, quick);
    failures += liveStream(s, quick);
    stopServer(s);
    return failures;
}
