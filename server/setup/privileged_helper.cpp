// The set-up helper: receives a request to run modprobe or comedi_config, checks it again by the
// server's rules, runs the program exactly as the server would (argument vector, environment,
// process group, the output descriptor it was handed as standard output and error), and reports
// its start and its end. It reads no network input and opens no file.
#include "privileged_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "fd.h"
#include "helper_protocol.h"
#include "program_child.h"
#include "text.h"

namespace {

// How often a program is looked at where its end cannot be watched through a pidfd.
constexpr int kPollMs = 50;

struct Helper {
    int sock = -1;
    pid_t serverPid = -1;
    pid_t program = -1;  // the running program, or -1
    Fd pidfd;            // watches it, where pidfds exist
    Fd report;           // read end of its start-report pipe
};

Helper helper;

void onHangup(int) {}

// Every descriptor but the standard ones and keep: nothing of the server's (listeners, files,
// connections) stays in the process that keeps root.
void keepOnly(int keep) {
    if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
    if (close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
    struct rlimit limit {};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(limit.rlim_cur)
                   : 65536;
    for (int fd = 3; fd < last; ++fd)
        if (fd != keep) close(fd);
}

// Ends with the server: the kernel's signal when it goes, and the end of the socket.
void followServer() {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != helper.serverPid) _exit(0);  // it went before the signal was asked for
    prctl(PR_SET_NAME, "morva-setup", 0, 0, 0);
    // SIGHUP reopens the server's files; here it must neither end the helper nor be ignored by
    // the programs (an ignored signal stays ignored across exec, a handled one does not).
    struct sigaction hup {};
    hup.sa_handler = onHangup;
    hup.sa_flags = SA_RESTART;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
}

void send(const HelperReply &reply) {
    // The server has gone when it cannot be told: so does the helper.
    if (!sendRecord(helper.sock, &reply, sizeof reply, -1)) _exit(0);
}

void refuse(const std::string &why) {
    printError("morva: set-up helper: request refused: %s\n",
               escapeText(why.data(), why.size()).c_str());
    send(helperReply(HelperEvent::Refused));
}

void start(const HelperCall &call, int output) {
    std::vector<char *> args;
    for (const std::string &arg : call.argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ends[0] = ends[1] = -1;
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        runProgramChild({call.program, args.data(), output, helper.serverPid, nullptr, ends[1]});
    int err = errno;
    writeEnd.reset();
    if (pid == -1) {
        HelperReply reply = helperReply(HelperEvent::ForkFailed);
        reply.error = err;
        send(reply);
        return;
    }
    setpgid(pid, pid);  // whichever of the two gets there first
    helper.program = pid;
    helper.report = std::move(readEnd);
    helper.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    HelperReply reply = helperReply(HelperEvent::Started);
    reply.pid = pid;
    send(reply);
}

void killProgram() {
    if (helper.program == -1) return;  // it ended as the server's deadline passed
    if (kill(-helper.program, SIGKILL) != 0) kill(helper.program, SIGKILL);
}

void reapProgram() {
    int wstatus = 0;
    pid_t pid;
    do {
        pid = waitpid(helper.program, &wstatus, WNOHANG);
    } while (pid == -1 && errno == EINTR);
    if (pid != helper.program) return;
    StartReport report = readStartReport(helper.report.get());
    helper.report.reset();
    helper.pidfd.reset();
    helper.program = -1;
    HelperReply reply = helperReply(HelperEvent::Ended);
    reply.wstatus = wstatus;
    reply.stage = report.stage;
    reply.error = report.error;
    send(reply);
}

// One record from the server: run, kill, or refused (logged, answered, nothing run).
void serveRecord() {
    alignas(HelperRequest) unsigned char record[sizeof(HelperRequest)];
    int fds[2];
    int fdCount = 0;
    bool cut = false, ended = false;
    long n = receiveRecord(helper.sock, record, sizeof record, fds, 2, &fdCount, &cut, &ended);
    // Whatever came with the record is closed once it is served (the program has its copy).
    Fd received[2] = {Fd(fdCount > 0 ? fds[0] : -1), Fd(fdCount > 1 ? fds[1] : -1)};
    if (ended || (n < 0 && errno != EAGAIN)) _exit(0);  // the server has gone
    if (n < 0) return;
    HelperCall call;
    std::string why;
    bool valid = !cut && checkHelperRequest(record, static_cast<size_t>(n), fdCount, call, why);
    if (cut) why = "more descriptors than a request carries";
    if (valid && call.op == HelperOp::Run && helper.program != -1) {
        valid = false;
        why = "a program is running already";
    }
    if (!valid) {
        refuse(why);
    } else if (call.op == HelperOp::Kill) {
        killProgram();
    } else {
        start(call, received[0].get());
    }
}

[[noreturn]] void serve() {
    for (;;) {
        struct pollfd watched[2] = {{helper.sock, POLLIN, 0}, {helper.pidfd.get(), POLLIN, 0}};
        bool running = helper.program != -1;
        int count = running && helper.pidfd.valid() ? 2 : 1;
        int timeout = running && !helper.pidfd.valid() ? kPollMs : -1;
        if (poll(watched, static_cast<nfds_t>(count), timeout) == -1 && errno != EINTR) _exit(1);
        if (running) reapProgram();
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) serveRecord();
    }
}

}  // namespace

void runSetupHelper(int sock, pid_t serverPid) {
    __fpurge(stdout);  // the server's lines not yet written are the server's to write
    helper.sock = sock;
    helper.serverPid = serverPid;
    keepOnly(sock);
    followServer();
    send(helperReply(HelperEvent::Ready));
    serve();
}
