// The set-up helper's records, their transport over the socketpair, and the checks a request
// passes before the helper runs anything.
#include "helper_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "setup_args.h"

namespace {

const char kDevicePrefix[] = "/dev/comedi";

// The field's text, when it is one: a terminating zero inside the field, zeros after it.
bool fieldText(const char (&field)[kHelperFieldSize], std::string &text) {
    // The search is bounded by the field's size, so a field with no zero in it is turned down
    // without reading past its end. The longest text that passes has 1023 characters.
    const void *end = memchr(field, '\0', kHelperFieldSize);
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(static_cast<const char *>(end) - field);
    // Bytes after the terminator would escape the checks made on the text, so a field holding
    // "ab", a zero and then "c" is refused whole.
    for (size_t i = length; i < kHelperFieldSize; ++i)
        if (field[i] != '\0') return false;
    text.assign(field, length);
    return true;
}

bool fieldEmpty(const char (&field)[kHelperFieldSize]) {
    for (char c : field)
        if (c != '\0') return false;
    return true;
}

// The device path as the server makes it from a device number.
bool devicePathValid(const std::string &path) {
    // sizeof counts the terminating zero, hence the minus one: 11 characters are compared, and
    // "/dev/comedi0" leaves "0" for the number check.
    size_t prefix = sizeof kDevicePrefix - 1;
    // A path shorter than the prefix compares unequal, so the pointer past the prefix is formed
    // only when the string is long enough for it.
    return path.compare(0, prefix, kDevicePrefix) == 0 && deviceNumberValid(path.c_str() + prefix);
}

// Returns false in every case, so a check can record its reason and fail in one return statement.
bool refuse(std::string &why, const std::string &reason) {
    why = reason;
    return false;
}

// The arguments after the program's name, by the server's rules for each of them.
bool modprobeArgsAllowed(const std::vector<std::string> &args, std::string &why) {
    if (args.size() != 2) return refuse(why, "modprobe takes 2 arguments");
    if (!modprobeOptionAllowed(args[0].c_str()))
        return refuse(why, "modprobe option '" + args[0] + "' is not allowed");
    if (!tableNameAllowed(args[1].c_str()))
        return refuse(why, "module name '" + args[1] + "' is not allowed");
    return true;
}

bool configArgsAllowed(const std::vector<std::string> &args, std::string &why) {
    if (args.size() != 2 && args.size() != 3)
        return refuse(why, "comedi_config takes 2 or 3 arguments");
    if (!devicePathValid(args[0]))
        return refuse(why, "device path '" + args[0] + "' is not /dev/comedi and 1 to 8 digits");
    if (!tableNameAllowed(args[1].c_str()))
        return refuse(why, "model name '" + args[1] + "' is not allowed");
    if (args.size() == 3 && !configOptionsValid(args[2].c_str()))
        return refuse(why, "options argument '" + args[2] + "' is not a list of integers");
    return true;
}

// Expects a program already narrowed to the two known values and a field count of at most
// kHelperFields; checkHelperRequest makes sure of both before calling.
bool runFieldsAllowed(const HelperRequest &rq, HelperCall &call, std::string &why) {
    std::vector<std::string> args;
    for (int i = 0; i < kHelperFields; ++i) {
        std::string text;
        // Unused fields are visited too: with a count of 2, fields 0 and 1 become arguments and
        // field 2 must be all zeros.
        if (static_cast<std::uint32_t>(i) >= rq.fieldCount) {
            if (!fieldEmpty(rq.fields[i])) return refuse(why, "an unused field is not empty");
            continue;
        }
        if (!fieldText(rq.fields[i], text))
            return refuse(why, "field " + std::to_string(i) + " is not a terminated text");
        args.push_back(text);
    }
    bool modprobe = call.program == SetupProgram::Modprobe;
    if (!(modprobe ? modprobeArgsAllowed(args, why) : configArgsAllowed(args, why))) return false;
    // The program's name is set here and not taken from the record, which carries only the
    // arguments after it.
    call.argv = {modprobe ? "modprobe" : "comedi_config"};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    return true;
}

}  // namespace

// A record of no bytes reads like the end of the stream; only the end also hangs the socket up.
static bool peerGone(int sock) {
    // The zero timeout makes this a look at the present state, without waiting. poll reports
    // POLLHUP and POLLERR even though only POLLIN is asked for.
    struct pollfd p = {sock, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool helperRunRequest(SetupProgram program, char *const *args, HelperRequest &out) {
    // Zeroing the whole record first supplies each field's terminator and the zeros that fieldText
    // and fieldEmpty insist on, since only the characters are copied below.
    memset(&out, 0, sizeof out);
    out.magic = kHelperMagic;
    out.op = static_cast<std::uint32_t>(HelperOp::Run);
    out.program = static_cast<std::uint32_t>(program);
    // args[0], the program's name, is skipped and must not be null. A vector of name, option and
    // module fills fields 0 and 1 and leaves fieldCount at 2.
    for (int i = 0; args[i + 1] != nullptr; ++i) {
        size_t length = strlen(args[i + 1]);
        // Tested before the copy, so neither the field array nor a single field is overrun. On
        // false the record is only partly filled and must not be sent.
        if (i >= kHelperFields || length >= kHelperFieldSize) return false;
        memcpy(out.fields[i], args[i + 1], length);
        out.fieldCount++;
    }
    return true;
}

HelperRequest helperKillRequest() {
    HelperRequest rq;
    // The zeros matter: checkHelperRequest refuses a kill request with a program, a count or any
    // field byte set.
    memset(&rq, 0, sizeof rq);
    rq.magic = kHelperMagic;
    rq.op = static_cast<std::uint32_t>(HelperOp::Kill);
    return rq;
}

HelperReply helperReply(HelperEvent event) {
    HelperReply reply;
    // Members that the event does not use stay zero; the caller fills in the others before
    // sending.
    memset(&reply, 0, sizeof reply);
    reply.magic = kHelperMagic;
    reply.event = static_cast<std::uint32_t>(event);
    return reply;
}

// Goes from the record's size to its magic, operation, program and counts, and only then to the
// texts. call may be partly filled when the answer is false, so it is to be used only after true.
bool checkHelperRequest(const void *data, std::size_t size, int descriptors, HelperCall &call,
                        std::string &why) {
    if (size != sizeof(HelperRequest))
        return refuse(why, "a record of " + std::to_string(size) + " bytes, not " +
                               std::to_string(sizeof(HelperRequest)));
    HelperRequest rq;
    // Copied only once the size is known to match; the copy also means data need not be aligned
    // for the structure.
    memcpy(&rq, data, sizeof rq);
    if (rq.magic != kHelperMagic) return refuse(why, "not a request record");
    if (rq.op == static_cast<std::uint32_t>(HelperOp::Kill)) {
        call.op = HelperOp::Kill;
        if (rq.program != 0 || rq.fieldCount != 0 || descriptors != 0)
            return refuse(why, "a kill request carries nothing");
        for (const auto &field : rq.fields)
            if (!fieldEmpty(field)) return refuse(why, "a kill request carries nothing");
        return true;
    }
    if (rq.op != static_cast<std::uint32_t>(HelperOp::Run))
        return refuse(why, "unknown request " + std::to_string(rq.op));
    call.op = HelperOp::Run;
    if (rq.program != static_cast<std::uint32_t>(SetupProgram::Modprobe) &&
        rq.program != static_cast<std::uint32_t>(SetupProgram::ComediConfig))
        return refuse(why, "unknown program " + std::to_string(rq.program));
    // The cast comes after the comparison with both known values, so call.program holds a real
    // enumerator.
    call.program = static_cast<SetupProgram>(rq.program);
    if (rq.fieldCount > static_cast<std::uint32_t>(kHelperFields))
        return refuse(why, std::to_string(rq.fieldCount) + " fields");
    if (descriptors != 1)
        return refuse(why, std::to_string(descriptors) + " descriptors instead of the output");
    return runFieldsAllowed(rq, call, why);
}

// The receiver gets its own duplicate of fd; the caller's descriptor stays open and remains the
// caller's to close.
bool sendRecord(int sock, const void *data, std::size_t size, int fd) {
    struct iovec iov = {const_cast<void *>(data), size};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd != -1) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN is the header plus the payload, while the buffer is sized by CMSG_SPACE, which
        // adds the trailing padding.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a vanished peer shows up as EPIPE and not as a SIGPIPE; the server's
        // send turns that error into helperGone.
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    if (n == static_cast<ssize_t>(size)) return true;
    // A short send is a success to the kernel and leaves errno unset, so a value is given for
    // callers that read it after false.
    if (n >= 0) errno = EMSGSIZE;
    return false;
}

long receiveRecord(int sock, void *buf, std::size_t size, int *fds, int maxFds, int *fdCount,
                   bool *cut, bool *ended) {
    constexpr int kRoom = 4;  // descriptors taken in; a sender that passes more is refused
    struct iovec iov = {buf, size};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRoom)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    *fdCount = 0;
    *cut = false;
    *ended = false;
    ssize_t n;
    do {
        // The flag sets close-on-exec as the descriptors arrive, leaving no moment in which an
        // exec could carry them along.
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n == -1 && errno == EINTR);
    if (n < 0) return -1;
    // An empty record also gives 0 but leaves *ended false, so the caller sees it as a record of
    // the wrong size.
    if (n == 0) *ended = peerGone(sock);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header, so that is taken off first: with 4-byte ints, 8 bytes of
        // payload mean two descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // With maxFds 1 and two descriptors received, the first goes to the caller, who must
            // close it, and the second is closed here and sets *cut.
            if (*fdCount < maxFds) {
                fds[(*fdCount)++] = fd;
            } else {
                close(fd);
                *cut = true;
            }
        }
    }
    // The kernel sets MSG_CTRUNC when the control data did not fit the buffer, so descriptors
    // missing from the loop above are still reported.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) *cut = true;
    // A longer record is cut to size bytes and would look complete by its length; size + 1 makes
    // the callers' exact size checks fail.
    if ((msg.msg_flags & MSG_TRUNC) != 0) return static_cast<long>(size) + 1;
    return static_cast<long>(n);
}
