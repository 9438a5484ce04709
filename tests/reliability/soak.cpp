// Soak: a long, mixed run of exchanges against morva --simulate, then a check that the server
// still answers, holds the descriptors and memory it held after warming up, logged every request
// it read and every reply it wrote, and left no child process behind. Meanwhile two lurkers hold
// silent connections and drip requests a byte at a time; no exchange may wait on them.
//
//   morva_soak [COUNT] [--seed N] [--verbose]      (COUNT: exchanges in all, default 100000)
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"
#include "reliability_support.h"

using morvatest::framed;
using morvatest::request;

namespace {

// What a well-behaved client must receive; Unchecked where the race with the client's own
// reset decides.
// Http0: a request with a header block, answered in the HTTP form with status 0.
enum class Expect { Nothing, Reply0, Reply1, ReplyAny, Http0, Exact, Unchecked };

enum class Action { Exchange, ExchangeOpen, Reset, ResetDuringOutput, Close, CloseReset };

struct Plan {
    const char *kind;
    std::string text;
    Action action = Action::Exchange;
    Expect expect = Expect::Unchecked;
    std::string exact;  // for Expect::Exact
};

const char kTable[] =
    "bok:modok:modelok\n"
    "bfail:modfail:modelfail\n"
    "bkill:modkill:modelkill\n"
    "bsilent:modsilent:modelsilent\n"
    "bspew:modspew:modelspew\n";

std::string escapeForReport(const std::string &text, size_t limit = 160) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

class Mix {
   public:
    explicit Mix(unsigned seed) : rng_(seed) {}

    Plan next() {
        int roll = pick(1000);
        if (roll < 380) return valid();
        if (roll < 560) return malformed();
        if (roll < 700) return sized();
        if (roll < 780) return resetting();
        if (roll < 840) return closing();
        return setup();
    }

   private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    Plan plan(const char *kind, std::string text, Expect expect, Action action = Action::Exchange) {
        Plan p;
        p.kind = kind;
        p.text = std::move(text);
        p.expect = expect;
        p.action = action;
        return p;
    }

    // Requests that leave the device open and its range known, so every one of them succeeds.
    Plan valid() {
        static const char *const paths[] = {
            "comedi_open/0/",
            "comedi_data_read/0/0/3/0/",
            "comedi_get_maxdata/0/0/0/",
            "comedi_get_range/0/0/0/0/",
            "comedi_to_phys/32768/65535",
            "comedi_from_phys/0/2.5/65535",
            "comedi_get_n_subdevices/0/",
            "comedi_data_write/0/1/0/0/40000",
            "comedi_dio_config/0/2/1/1",
            "comedi_dio_write/0/2/1/1",
            "comedi_dio_read/0/2/1",
        };
        return plan("valid", request(paths[pick(11)]), Expect::Reply0);
    }

    // Each malformed form of the protocol, and what the server answers to it.
    Plan malformed() {
        switch (pick(13)) {
            case 0: return plan("malformed", "", Expect::Nothing);
            case 1: return plan("malformed", "GET /comedi_open HTTP/1.1", Expect::Nothing);
            case 2: return plan("malformed", "POST /x", Expect::Nothing);
            case 3: return plan("malformed", "POST /comedi_open/0", Expect::Nothing);
            case 4: return plan("malformed", "get /comedi_open/0/ HTTP/1.1", Expect::Nothing);
            case 5: return plan("malformed", "GET /open/0 HTTP/1.1", Expect::Nothing);
            case 6: return plan("malformed", "GET /comedi_nothing/0 HTTP/1.1", Expect::Nothing);
            case 7: return plan("malformed", "GET /comedi_close/0 HTTP/1.1", Expect::Nothing);
            case 8: return plan("malformed", "GET /comedi_open/HTTP/0", Expect::Nothing);
            case 9: return plan("malformed", "GET /comedi_data_read/0 HTTP/1.1", Expect::Reply1);
            case 10:
                return plan("malformed", "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nHost: x\r\n\r\n",
                            Expect::Http0);
            case 11:
                return plan("malformed", "GET /comedi_get_n_subdevices/0/1/2/3/4/5/6/7/8/9/10 HTTP/1.1",
                            Expect::Reply0);
            default:
                return plan("malformed", std::string("GET /comedi_get_maxdata/0/0/0\0tail", 34),
                            Expect::Reply0);
        }
    }

    // 0 to 3000 bytes: random text (never the log's record markers, so records can be counted),
    // or a read request padded to that size. Most clients end their side after sending; a few
    // keep it open, and the server must still not wait for them for ever.
    Plan sized() {
        size_t size = static_cast<size_t>(pick(3001));
        bool padded = pick(2) == 0;
        std::string text = padded ? std::string("GET /comedi_get_maxdata/0/0/0/") : std::string();
        static const char alphabet[] = "GETcomedi_/ /0123456789HTTP\r\n\t\x01\xe9\xff";
        while (text.size() < size) {
            int r = pick(4);
            if (r == 0) {
                text += static_cast<char>(pick(256));
            } else {
                text += alphabet[pick(sizeof alphabet - 1)];
            }
            if (text.back() == '~') text.back() = '-';
        }
        text.resize(size);
        Action action = pick(50) == 0 ? Action::ExchangeOpen : Action::Exchange;
        // A read request cut anywhere still has its first three tokens from 30 bytes on.
        Expect expect = padded && size >= 30 && text.find('\0') == std::string::npos
                            ? Expect::ReplyAny
                            : Expect::Unchecked;
        return plan("sized", text, expect, action);
    }

    Plan resetting() {
        static const char *const paths[] = {"comedi_data_read/0/0/3/0/", "comedi_get_maxdata/0/0/0/",
                                            "comedi_modprobe/-v/bok/", "comedi_config/-v/0/bok/"};
        if (pick(20) == 0)
            return plan("reset-output", request(pick(2) ? "comedi_modprobe/-v/bspew/"
                                                        : "comedi_config/-v/0/bspew/"),
                        Expect::Unchecked, Action::ResetDuringOutput);
        return plan("reset", request(paths[pick(4)]), Expect::Unchecked, Action::Reset);
    }

    Plan closing() {
        return pick(2) ? plan("close", "", Expect::Nothing, Action::Close)
                       : plan("close-reset", "", Expect::Unchecked, Action::CloseReset);
    }

    Plan setup() {
        Plan p;
        p.kind = "setup";
        p.expect = Expect::Exact;
        switch (pick(12)) {
            case 0:
                p.text = request("comedi_modprobe/-v/bok/");
                p.exact = "fake: modprobe modok\n" + framed('0', "Driver modok configured.");
                break;
            case 1:
                p.text = request("comedi_modprobe/-v/bfail/");
                p.exact = "fake: modprobe modfail\n" +
                          framed('1', "Driver modfail could not be loaded. (modprobe exit status 3)");
                break;
            case 2:
                p.text = request("comedi_modprobe/-v/bkill/");
                p.exact = "fake: modprobe modkill\n" + framed('1', "Driver modkill could not be loaded.");
                break;
            case 3:
                p.text = request("comedi_modprobe/-v/bsilent/");
                p.exact = framed('0', "Driver modsilent configured.");
                break;
            case 4:
                p.text = request("comedi_config/-v/0/bok/0x300,3");
                p.exact = "fake: comedi_config 0x300,3\n" + framed('0', "Device modelok configured.");
                break;
            case 5:
                p.text = request("comedi_config/-v/0/bfail/");
                p.exact = "fake: comedi_config modelfail\n" +
                          framed('1', "Device modelfail not configured. (comedi_config exit status 3)");
                break;
            case 6:
                p.text = request("comedi_config/-v/1/bkill/");
                p.exact = "fake: comedi_config modelkill\n" + framed('1', "Device modelkill not configured.");
                break;
            case 7:
                p.text = request("comedi_config/-v/0/bsilent/");
                p.exact = framed('0', "Device modelsilent configured.");
                break;
            // Refused before any child is started.
            case 8:
                p.text = request("comedi_modprobe/-C/bok/");
                p.expect = Expect::Reply1;
                break;
            case 9:
                p.text = request("comedi_config/-v/0x1/bok/");
                p.expect = Expect::Reply1;
                break;
            case 10:
                p.text = request("comedi_modprobe/v/bok/");
                p.expect = Expect::Reply1;
                break;
            default:
                p.text = request("comedi_modprobe/-v/nosuchboard/");
                p.expect = Expect::Reply1;
                break;
        }
        return p;
    }

    std::mt19937 rng_;
};

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFramed(const std::string &got, char status) {
    return got.size() >= 20 && got.compare(0, 17, "HTTP/1.0 200 OK\n\n") == 0 && got[17] == status &&
           got.compare(18, 2, "\n\n") == 0;
}

struct Tally {
    long exchanges = 0;
    long connections = 0;
    long repliesSeen = 0;    // framed replies that clients received
    long resets = 0;         // connections the client reset
    long setupChildren = 0;  // set-up requests that must have started a program
    std::map<std::string, long> perKind;
    std::map<std::string, double> secondsPerKind;
    double slowestValidMs = 0;  // the longest a well-formed request waited for its reply
    std::vector<std::string> failures;

    void fail(const std::string &what) {
        if (failures.size() < 20) failures.push_back(what);
        else if (failures.size() == 20) failures.push_back("... further failures not shown");
    }
};

void runTimed(const Plan &p, int port, Tally &t);

void run(const Plan &p, int port, Tally &t) {
    auto begin = std::chrono::steady_clock::now();
    runTimed(p, port, t);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    t.secondsPerKind[p.kind] += seconds;
    if (strcmp(p.kind, "valid") == 0 && seconds * 1000 > t.slowestValidMs)
        t.slowestValidMs = seconds * 1000;
}

void runTimed(const Plan &p, int port, Tally &t) {
    t.exchanges++;
    t.connections++;
    t.perKind[p.kind]++;
    std::string got;
    bool ok = true;
    switch (p.action) {
        case Action::Exchange: got = reliability::exchange(port, p.text, true, &ok); break;
        case Action::ExchangeOpen: got = reliability::exchange(port, p.text, false, &ok); break;
        case Action::Reset:
            reliability::sendAndReset(port, p.text);
            t.resets++;
            return;
        case Action::ResetDuringOutput:
            reliability::readSomeAndReset(port, p.text, 4096);
            t.resets++;
            return;
        case Action::Close: reliability::connectAndClose(port, false); return;
        case Action::CloseReset:
            reliability::connectAndClose(port, true);
            t.resets++;
            return;
    }
    if (!ok) {
        t.fail(std::string(p.kind) + ": connection failed or timed out for '" +
               escapeForReport(p.text) + "'");
        return;
    }
    if (got.find("HTTP/1.0 200 OK\n\n") != std::string::npos) t.repliesSeen++;
    bool good = true;
    switch (p.expect) {
        case Expect::Nothing: good = got.empty(); break;
        case Expect::Reply0: good = isFramed(got, '0'); break;
        case Expect::Reply1: good = isFramed(got, '1'); break;
        case Expect::ReplyAny: good = isFramed(got, '0') || isFramed(got, '1'); break;
        case Expect::Http0:
            good = got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                   got.find("\r\n\r\n0\n\n") != std::string::npos;
            break;
        case Expect::Exact: good = got == p.exact; break;
        case Expect::Unchecked: break;
    }
    if (p.expect == Expect::Exact) t.setupChildren++;  // every such request runs the program
    // The server's replies never carry a line feed in their message text.
    size_t reply = got.find("HTTP/1.0 200 OK\n\n");
    if (reply != std::string::npos && got.find('\n', reply + 20) != std::string::npos) good = false;
    if (!good)
        t.fail(std::string(p.kind) + ": '" + escapeForReport(p.text) + "' got '" +
               escapeForReport(got) + "'");
}

struct Snapshot {
    int fds;
    long rssKb;
    long peakKb;
};

// Taken once a rejected request has ended: the server closes such a connection in its main
// loop with nothing else open, so no reply's files are still open at that moment.
Snapshot snapshot(pid_t pid, int port, Tally &t) {
    t.connections++;
    reliability::exchange(port, "POST /x", true);
    return {reliability::openDescriptors(pid), reliability::residentKb(pid),
            reliability::peakResidentKb(pid)};
}

// Every earlier connection has been served once a later exchange has its reply: the server takes
// connections one at a time, in the order they came.
bool answersNow(int port) {
    bool ok = false;
    std::string got = reliability::exchange(port, request("comedi_get_maxdata/0/0/0/"), true, &ok);
    return ok && got == framed('0', "65535");
}

// The server's read deadline during the soak, and the pace of the two drips: one completes its
// request well within the deadline, the other cannot.
constexpr int kReadTimeoutS = 2;
constexpr int kFastDripMs = 15;
constexpr int kSlowDripMs = 100;

// Holds a connection without sending, or drips a request, in turns, until told to stop; each
// connection is held until the server ends it.
class Lurker {
   public:
    std::atomic<long> connections{0};
    std::atomic<long> replies{0};  // framed replies received (completed drips)
    std::string failure;           // the first thing that went wrong, read after join

    void run(int port, const std::atomic<bool> &stop) {
        for (int turn = 0; !stop; ++turn) {
            int fd = morvatest::connectLoopback(port);
            if (fd < 0) {
                fail("a lurker could not connect");
                return;
            }
            connections++;
            int pace = turn % 3 == 0 ? 0 : (turn % 3 == 1 ? kFastDripMs : kSlowDripMs);
            std::string text = request("comedi_get_maxdata/0/0/0/");
            for (size_t i = 0; pace != 0 && i < text.size(); ++i) {
                if (send(fd, &text[i], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pace));
            }
            bool closed = false;
            std::string got = readUntilClosed(fd, (kReadTimeoutS + 3) * 1000, &closed);
            close(fd);
            if (!closed) fail("the server kept a lurker's connection past its read deadline");
            if (pace == kFastDripMs && got != framed('0', "65535"))
                fail("a request dripped within the deadline got '" + escapeForReport(got) + "'");
            if (pace != kFastDripMs && !got.empty())
                fail("an incomplete request got '" + escapeForReport(got) + "'");
            if (!got.empty()) replies++;
        }
    }

   private:
    void fail(const std::string &what) {
        if (failure.empty()) failure = what;
    }

    static std::string readUntilClosed(int fd, int timeoutMs, bool *closed) {
        std::string got;
        char chunk[512];
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
};

}  // namespace

int main(int argc, char *argv[]) {
    long count = 100000;
    unsigned seed = 20240601;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        } else if (strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (argv[i][0] != '-' && atol(argv[i]) > 0) {
            count = atol(argv[i]);
        } else {
            fprintf(stderr, "usage: morva_soak [COUNT] [--seed N] [--verbose]\n");
            return 2;
        }
    }
    long warmup = count / 10 < 100 ? 100 : (count / 10 > 2000 ? 2000 : count / 10);
    if (warmup > count) warmup = count;

    morvatest::MorvaServer srv;
    std::string fake = reliability::fakeProgram();
    srv.args = {"--simulate", "--modprobe", fake, "--comedi-config", fake,
                "--read-timeout", std::to_string(kReadTimeoutS)};
    srv.writeFile("comedi-driver.conf", kTable);
    if (!srv.start()) {
        fprintf(stderr, "soak: the server did not start:\n%s", srv.errors().c_str());
        return 1;
    }
    int port = srv.port();
    pid_t pid = srv.pid();
    auto started = std::chrono::steady_clock::now();

    Tally t;
    Mix mix(seed);
    // The device open and a range known, as a client session would begin.
    for (const char *path : {"comedi_open/0/", "comedi_get_range/0/0/0/0/"}) {
        Plan p;
        p.kind = "valid";
        p.text = request(path);
        p.expect = Expect::Reply0;
        run(p, port, t);
    }
    for (long i = t.exchanges; i < warmup; ++i) run(mix.next(), port, t);
    t.connections++;
    if (!answersNow(port)) t.fail("no answer after the warm-up");
    Snapshot warm = snapshot(pid, port, t);

    Lurker lurkers[2];
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Lurker &l : lurkers) threads.emplace_back([&l, port, &stop] { l.run(port, stop); });
    for (long i = t.exchanges; i < count; ++i) {
        run(mix.next(), port, t);
        if (verbose && i % 10000 == 0) fprintf(stderr, "soak: %ld exchanges\n", i);
    }
    stop = true;
    for (std::thread &th : threads) th.join();
    long lurking = 0, lurkerReplies = 0;
    for (Lurker &l : lurkers) {
        lurking += l.connections;
        lurkerReplies += l.replies;
        if (!l.failure.empty()) t.fail(l.failure);
    }
    t.connections++;
    bool answers = answersNow(port);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Snapshot end = snapshot(pid, port, t);
    std::vector<pid_t> children = reliability::childrenOf(pid);

    // What the server says it did, what its traffic log holds, what the program recorded.
    std::string console = srv.console();
    reliability::LogCounts log = reliability::countLogRecords(srv.readFile("log.txt"));
    long accepted = morvatest::countOf(console, "Abrindo socket secundario ");
    long requestsRead = morvatest::countOf(console, "morva: number of bytes received: ");
    long noData = morvatest::countOf(console, "morva: no data was sent");
    long expired = morvatest::countOf(console, ": no complete request within ");
    long repliesWritten = morvatest::countOf(console, "server:fechando socket secundario ");
    long childrenStarted = morvatest::countOf(console, "Started child process") +
                           morvatest::countOf(console, "Child process started");
    long programRuns =
        static_cast<long>(reliability::fakeRuns(srv.readFile("fake-record.txt")).size());

    printf("soak: %ld exchanges in %.1f s (%.0f per second), seed %u\n", t.exchanges, seconds,
           t.exchanges / seconds, seed);
    for (const auto &k : t.perKind)
        printf("  %-13s %6ld in %5.1f s\n", k.first.c_str(), k.second, t.secondsPerKind[k.first]);
    printf("  lurkers       %ld connections, %ld closed at the read deadline, %ld served\n",
           lurking, expired, lurkerReplies);
    printf("  slowest valid %.0f ms\n", t.slowestValidMs);
    printf("  descriptors   %d after warm-up, %d at the end\n", warm.fds, end.fds);
    printf("  resident      %ld KiB after warm-up, %ld KiB at the end (peak %ld KiB)\n", warm.rssKb,
           end.rssKb, end.peakKb);
    printf("  connections   %ld made, %ld accepted\n", t.connections, accepted);
    printf("  requests      %ld read, %ld IN records, %ld without data\n", requestsRead,
           static_cast<long>(log.in), noData);
    printf("  replies       %ld written, %ld OUT records, %ld seen by clients, %ld resets\n",
           repliesWritten, static_cast<long>(log.out), t.repliesSeen, t.resets);
    printf("  programs      %ld started, %ld ran, at least %ld expected\n", childrenStarted,
           programRuns, t.setupChildren);

    if (!answers) t.fail("the server no longer answers");
    if (srv.waitExit(0) != -1) t.fail("the server has ended");
    if (end.fds != warm.fds) t.fail("descriptor count changed");
#if !defined(__SANITIZE_ADDRESS__)
    // Allocator noise stays within a few pages; a leak of a few bytes per request does not.
    if (end.rssKb > warm.rssKb + 256) t.fail("resident size grew");
#endif
    if (!children.empty()) t.fail(std::to_string(children.size()) + " child process(es) left");
    if (accepted != t.connections + lurking) t.fail("connections made and accepted differ");
    if (requestsRead + noData + expired != accepted)
        t.fail("an accepted connection was neither read, refused nor closed at its deadline");
    // A lurker holds its connection for up to the whole read deadline: a request that waited
    // half of it waited on a lurker.
    if (t.slowestValidMs > kReadTimeoutS * 500) t.fail("a well-formed request waited on a lurker");
    if (expired == 0 || lurkerReplies == 0) t.fail("the lurkers were neither cut off nor served");
    if (log.in != requestsRead) t.fail("IN records differ from requests read");
    if (log.out != repliesWritten) t.fail("OUT records differ from replies written");
    if (repliesWritten < t.repliesSeen + lurkerReplies ||
        repliesWritten > t.repliesSeen + lurkerReplies + t.resets)
        t.fail("replies written do not match replies seen by clients");
    if (programRuns != childrenStarted) t.fail("children started and programs run differ");
    if (childrenStarted < t.setupChildren) t.fail("fewer programs started than set-up requests made");
    // A client's reset shows as a failed read or write; anything else on standard error is a
    // fault.
    std::string errors = srv.errors();
    std::map<std::string, int> unexpected;
    for (size_t at = 0; at < errors.size();) {
        size_t eol = errors.find('\n', at);
        std::string line = errors.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (!endsWith(line, ": Connection reset by peer") && !endsWith(line, ": Broken pipe") &&
            !endsWith(line, ": Transport endpoint is not connected"))
            unexpected[line]++;
        at = eol == std::string::npos ? errors.size() : eol + 1;
    }
    for (const auto &u : unexpected)
        t.fail("standard error, " + std::to_string(u.second) + " time(s): " + escapeForReport(u.first));

    for (const std::string &f : t.failures) printf("FAIL %s\n", f.c_str());
    printf("soak: %s\n", t.failures.empty() ? "passed" : "FAILED");
    return t.failures.empty() ? 0 : 1;
}
