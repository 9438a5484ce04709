// The server's side of the set-up helper: one request at a time over the socketpair, each answer
// checked; a helper that has gone or answers out of turn ends the server.
#include "helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "console.h"
#include "fd.h"
#include "helper_protocol.h"
#include "lifecycle.h"
#include "privileged_helper.h"
#include "privileges.h"

namespace {

// The helper answers a request as soon as it has forked; longer means it is stuck.
constexpr int kAnswerMs = 10000;

Fd helperFd;
pid_t helperPid = -1;

// The helper's end: how it went, on standard error, and the server ends with it.
[[noreturn]] void helperGone() {
    int wstatus = 0;
    pid_t pid;
    do {
        pid = waitpid(helperPid, &wstatus, 0);
    } while (pid == -1 && errno == EINTR);
    std::string how = "ended";
    if (pid == helperPid && WIFSIGNALED(wstatus))
        how = "was killed by signal " + std::to_string(WTERMSIG(wstatus));
    else if (pid == helperPid && WIFEXITED(wstatus))
        how = "exited with status " + std::to_string(WEXITSTATUS(wstatus));
    printError("morva: the set-up helper (pid %ld) %s: the server ends\n",
               static_cast<long>(helperPid), how.c_str());
    endServer(13);
}

[[noreturn]] void helperBroken(const char *what) {
    printError("morva: the set-up helper (pid %ld) %s: the server ends\n",
               static_cast<long>(helperPid), what);
    endServer(13);  // the helper follows: it ends with the server
}

bool readable(int timeoutMs) {
    struct pollfd p = {helperFd.get(), POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n == -1 && errno == EINTR);
    return n == 1;
}

// The helper's next record, which must be `expected` (or, after a request to run, one of the
// answers to it).
HelperReply receiveReply(bool runAnswer, HelperEvent expected) {
    if (!readable(kAnswerMs)) helperBroken("did not answer");
    alignas(HelperReply) unsigned char record[sizeof(HelperReply)];
    int fds[1];
    int fdCount = 0;
    bool cut = false, ended = false;
    long n = receiveRecord(helperFd.get(), record, sizeof record, fds, 1, &fdCount, &cut, &ended);
    Fd unwanted(fdCount > 0 ? fds[0] : -1);  // the helper passes none
    if (ended || n < 0) helperGone();
    HelperReply reply;
    memcpy(&reply, record, sizeof reply);
    auto event = static_cast<HelperEvent>(reply.event);
    bool inTurn = runAnswer ? event == HelperEvent::Started || event == HelperEvent::Refused ||
                                  event == HelperEvent::ForkFailed
                            : event == expected;
    if (n != static_cast<long>(sizeof reply) || fdCount != 0 || cut ||
        reply.magic != kHelperMagic || !inTurn)
        helperBroken("answered out of turn");
    return reply;
}

void send(const HelperRequest &rq, int fd) {
    if (sendRecord(helperFd.get(), &rq, sizeof rq, fd)) return;
    if (errno == EPIPE || errno == ECONNRESET) helperGone();
    helperBroken("cannot be reached");
}

}  // namespace

bool startSetupHelper() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        reportError("morva: set-up helper: socketpair");
        return false;
    }
    Fd ours(ends[0]), theirs(ends[1]);
    pid_t server = getpid();
    // Standard output is not flushed: the start-up lines are written together, after the drop,
    // and the helper drops its copy of them.
    pid_t pid = fork();
    if (pid == -1) {
        reportError("morva: set-up helper: fork");
        return false;
    }
    if (pid == 0) {
        filesAsRoot();
        runSetupHelper(theirs.get(), server);
    }
    theirs.reset();
    helperFd = std::move(ours);
    helperPid = pid;
    // Not a request is read before the helper holds nothing but its socket.
    receiveReply(false, HelperEvent::Ready);
    return true;
}

bool helperInUse() {
    return helperFd.valid();
}

int helperSocket() {
    return helperFd.get();
}

pid_t helperProcess() {
    return helperPid;
}

HelperStart helperRun(SetupProgram program, char *const *args, int output) {
    HelperStart start;
    HelperRequest rq;
    if (!helperRunRequest(program, args, rq)) {
        start.refused = true;  // the server's own checks keep every argument within a field
        return start;
    }
    send(rq, output);
    HelperReply reply = receiveReply(true, HelperEvent::Started);
    switch (static_cast<HelperEvent>(reply.event)) {
        case HelperEvent::Started:
            if (reply.pid <= 0) helperBroken("answered out of turn");
            start.pid = reply.pid;
            break;
        case HelperEvent::ForkFailed:
            start.forkError = reply.error;
            break;
        default:
            start.refused = true;
    }
    return start;
}

bool helperProgramEnded(HelperEnd &end, bool block) {
    if (!readable(block ? -1 : 0)) return false;
    HelperReply reply = receiveReply(false, HelperEvent::Ended);
    end.wstatus = reply.wstatus;
    end.report.stage = reply.stage;
    end.report.error = reply.error;
    return true;
}

pid_t reapInheritedChild(int &wstatus) {
    siginfo_t info{};
    // Looked at first without reaping, so that the helper's status stays for helperGone.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        info.si_pid == helperPid)
        return 0;
    return waitpid(info.si_pid, &wstatus, WNOHANG) == info.si_pid ? info.si_pid : 0;
}

void helperKill() {
    send(helperKillRequest(), -1);
}

void helperIdleEvent() {
    if (!readable(0)) return;
    receiveReply(false, HelperEvent::Ended);  // ends the server: nothing is due now
    helperBroken("answered out of turn");
}
