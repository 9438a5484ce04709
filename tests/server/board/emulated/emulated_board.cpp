// Runs a program with /dev/comedi0 emulated as a Comedi device that holds the built-in board:
// the program's own comedilib opens it and talks to it through the driver's ioctl interface,
// which this helper answers from another process.
//
//   emulated_board [--unattached] [--record FILE] [--] PROGRAM [ARGUMENT...]
//
// The device runs timed commands on the analog input as the board's driver would (COMEDI_CMDTEST,
// COMEDI_CMD, COMEDI_CANCEL) and its file's reads give the samples taken so far; a read finds
// nothing yet as a reader with O_NONBLOCK does (EAGAIN), since the emulation cannot wait.
//
// PROGRAM replaces the helper in its process (same process id, exit status and signals), with
// umockdev's preload library in LD_PRELOAD. The emulation runs in a detached process of its own
// and ends when PROGRAM's process ends. --unattached starts the device without a board, as a
// legacy Comedi device before comedi_config; --record appends one line per board configuration
// request to FILE.
#include <comedi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "clock.h"
#include "sim_board.h"

namespace {

constexpr unsigned kComediVersion = 0x00074c;  // the version code today's kernels report
constexpr unsigned kNanosecondTimer = 5;

struct Emulation {
    std::mutex lock;  // the handler runs in umockdev's worker thread
    bool attached = true;
    std::string record;  // file for configuration records, or empty
};

Emulation emulation;

void appendRecord(const std::string &line) {
    if (emulation.record.empty()) return;
    FILE *f = std::fopen(emulation.record.c_str(), "ae");
    if (f == nullptr) return;
    std::fputs(line.c_str(), f);
    std::fclose(f);
}

// The client's memory that a pointer of the argument points to, or null.
UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t offset, size_t length) {
    GError *error = nullptr;
    UMockdevIoctlData *found = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return found;
}

// Runs fn on the memory at the pointer at `offset` of `data`; EFAULT when it cannot be read.
template <typename Fn>
int withPointee(UMockdevIoctlData *data, size_t offset, size_t length, Fn fn) {
    UMockdevIoctlData *found = resolve(data, offset, length);
    if (found == nullptr) return -EFAULT;
    int result = fn(found->data);
    g_object_unref(found);
    return result;
}

bool pointerIsNull(UMockdevIoctlData *data, size_t offset) {
    void *pointer = nullptr;
    std::memcpy(&pointer, data->data + offset, sizeof pointer);
    return pointer == nullptr;
}

unsigned subdeviceType(simboard::Kind kind) {
    switch (kind) {
        case simboard::Kind::AnalogInput:
            return COMEDI_SUBD_AI;
        case simboard::Kind::AnalogOutput:
            return COMEDI_SUBD_AO;
        case simboard::Kind::Digital:
            break;
    }
    return COMEDI_SUBD_DIO;
}

static_assert(kSdfReadable == SDF_READABLE && kSdfCmdRead == SDF_CMD_READ && kSdfBusy == SDF_BUSY &&
                  kSdfRunning == SDF_RUNNING,
              "the board's flags are the library's");

// The range table handle: subdevice in bits 27:24, channel 0, the table's length.
unsigned rangeType(unsigned index) {
    return (index << 24) | simboard::subdevice(index).rangeCount;
}

int deviceInfo(UMockdevIoctlData *arg) {
    return withPointee(arg, 0, sizeof(comedi_devinfo), [](guint8 *memory) {
        comedi_devinfo info{};
        info.version_code = kComediVersion;
        info.n_subdevs = simboard::subdeviceCount();
        std::snprintf(info.driver_name, sizeof info.driver_name, "%s", simboard::kDriverName);
        std::snprintf(info.board_name, sizeof info.board_name, "%s", simboard::kBoardName);
        info.read_subdevice = 0;  // the analog input, which runs commands
        info.write_subdevice = -1;
        std::memcpy(memory, &info, sizeof info);
        return 0;
    });
}

int subdeviceInfo(UMockdevIoctlData *arg) {
    unsigned count = simboard::subdeviceCount();
    return withPointee(arg, 0, count * sizeof(comedi_subdinfo), [count](guint8 *memory) {
        for (unsigned i = 0; i < count; ++i) {
            const simboard::Subdevice &sub = simboard::subdevice(i);
            comedi_subdinfo info{};
            info.type = subdeviceType(sub.kind);
            info.n_chan = sub.channels;
            info.subd_flags = static_cast<unsigned>(simboard::subdeviceFlags(i));
            info.timer_type = kNanosecondTimer;
            info.len_chanlist = simboard::commandChannels(i);
            info.maxdata = sub.maxdata;
            info.range_type = rangeType(i);
            info.insn_bits_support =
                sub.kind == simboard::Kind::Digital ? COMEDI_SUPPORTED : COMEDI_UNSUPPORTED;
            std::memcpy(memory + i * sizeof info, &info, sizeof info);
        }
        return 0;
    });
}

// Maximum, flags and range table are the same for every channel, so no list may be asked for.
int channelInfo(UMockdevIoctlData *arg) {
    return withPointee(arg, 0, sizeof(comedi_chaninfo), [](guint8 *memory) {
        comedi_chaninfo info;
        std::memcpy(&info, memory, sizeof info);
        if (info.subdev >= simboard::subdeviceCount()) return -EINVAL;
        if (info.maxdata_list != nullptr || info.flaglist != nullptr || info.rangelist != nullptr)
            return -EINVAL;
        return 0;
    });
}

int rangeInfo(UMockdevIoctlData *arg) {
    UMockdevIoctlData *found = resolve(arg, 0, sizeof(comedi_rangeinfo));
    if (found == nullptr) return -EFAULT;
    comedi_rangeinfo info;
    std::memcpy(&info, found->data, sizeof info);
    unsigned index = (info.range_type >> 24) & 0xfu;
    int result = -EINVAL;
    if (index < simboard::subdeviceCount() && info.range_type == rangeType(index)) {
        const simboard::Subdevice &sub = simboard::subdevice(index);
        result = withPointee(found, offsetof(comedi_rangeinfo, range_ptr),
                             sub.rangeCount * sizeof(comedi_krange), [&sub](guint8 *memory) {
                                 for (unsigned r = 0; r < sub.rangeCount; ++r) {
                                     comedi_krange k{};
                                     k.min = static_cast<int>(std::lround(sub.ranges[r].min * 1e6));
                                     k.max = static_cast<int>(std::lround(sub.ranges[r].max * 1e6));
                                     k.flags = sub.ranges[r].unit;
                                     std::memcpy(memory + r * sizeof k, &k, sizeof k);
                                 }
                                 return 0;
                             });
    }
    g_object_unref(found);
    return result;
}

int timeOfDay(const comedi_insn &insn, lsampl_t *data) {
    if (insn.n != 2) return -EINVAL;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    data[0] = static_cast<lsampl_t>(now.tv_sec);
    data[1] = static_cast<lsampl_t>(now.tv_nsec / 1000);
    return 2;
}

int readSamples(const comedi_insn &insn, lsampl_t *data) {
    for (unsigned i = 0; i < insn.n; ++i) {
        int err = simboard::readSample(insn.subdev, insn.chanspec, &data[i]);
        if (err != 0) return -err;
    }
    return static_cast<int>(insn.n);
}

// The driver core refuses the whole instruction when any sample exceeds the maximum.
int writeSamples(const comedi_insn &insn, const lsampl_t *data) {
    Sample maxdata = simboard::subdevice(insn.subdev).maxdata;
    for (unsigned i = 0; i < insn.n; ++i)
        if (data[i] > maxdata) return -EINVAL;
    for (unsigned i = 0; i < insn.n; ++i) {
        int err = simboard::writeSample(insn.subdev, insn.chanspec, data[i]);
        if (err != 0) return -err;
    }
    return static_cast<int>(insn.n);
}

int lineBits(const comedi_insn &insn, lsampl_t *data) {
    if (insn.n != 2) return -EINVAL;
    unsigned now = 0;
    int err = simboard::updateLines(insn.subdev, data[0], data[1], &now);
    if (err != 0) return -err;
    data[1] = now;
    return 2;
}

int configure(const comedi_insn &insn, const lsampl_t *data) {
    if (insn.n != 1) return -EINVAL;
    int err = simboard::setDirection(insn.subdev, insn.chanspec, data[0]);
    return err != 0 ? -err : 1;
}

// One instruction on its data, with the driver core's checks first.
int instruction(const comedi_insn &insn, lsampl_t *data) {
    if (insn.insn == INSN_GTOD) return timeOfDay(insn, data);
    if (insn.insn & INSN_MASK_SPECIAL) return -EINVAL;
    if (insn.subdev >= simboard::subdeviceCount()) return -EINVAL;
    const simboard::Subdevice &sub = simboard::subdevice(insn.subdev);
    if (simboard::channelOf(insn.chanspec) >= sub.channels ||
        simboard::rangeOf(insn.chanspec) >= sub.rangeCount)
        return -EINVAL;
    switch (insn.insn) {
        case INSN_READ:
            return readSamples(insn, data);
        case INSN_WRITE:
            return writeSamples(insn, data);
        case INSN_BITS:
            return lineBits(insn, data);
        case INSN_CONFIG:
            return configure(insn, data);
    }
    return -EINVAL;
}

// The instruction at `offset` of `holder`, with its data read from the client and written back.
int instructionAt(UMockdevIoctlData *holder, size_t offset) {
    comedi_insn insn;
    std::memcpy(&insn, holder->data + offset, sizeof insn);
    if (insn.n == 0) return instruction(insn, nullptr);
    if (insn.n > 1u << 20) return -EINVAL;
    return withPointee(holder, offset + offsetof(comedi_insn, data), insn.n * sizeof(lsampl_t),
                       [&insn](guint8 *memory) {
                           return instruction(insn, reinterpret_cast<lsampl_t *>(memory));
                       });
}

int oneInstruction(UMockdevIoctlData *arg) {
    UMockdevIoctlData *found = resolve(arg, 0, sizeof(comedi_insn));
    if (found == nullptr) return -EFAULT;
    int result = instructionAt(found, 0);
    g_object_unref(found);
    return result;
}

// The instructions run in order until one fails; the result counts those done.
int instructionList(UMockdevIoctlData *arg) {
    UMockdevIoctlData *found = resolve(arg, 0, sizeof(comedi_insnlist));
    if (found == nullptr) return -EFAULT;
    comedi_insnlist list;
    std::memcpy(&list, found->data, sizeof list);
    int result = -EINVAL;
    UMockdevIoctlData *insns = nullptr;
    if (list.n_insns > 0 && list.n_insns <= 1024) {
        insns =
            resolve(found, offsetof(comedi_insnlist, insns), list.n_insns * sizeof(comedi_insn));
        result = insns == nullptr ? -EFAULT : 0;
    }
    for (unsigned done = 0; insns != nullptr && result >= 0 && done < list.n_insns; ++done) {
        int status = instructionAt(insns, done * sizeof(comedi_insn));
        result = status < 0 ? status : static_cast<int>(done + 1);
    }
    if (insns != nullptr) g_object_unref(insns);
    g_object_unref(found);
    return result;
}

std::string optionsText(const int *options) {
    int last = COMEDI_NDEVCONFOPTS - 1;
    while (last >= 0 && options[last] == 0) --last;
    std::string text;
    for (int i = 0; i <= last; ++i) text += (i > 0 ? "," : "") + std::to_string(options[i]);
    return text;
}

// Attaching by name as the Comedi core does: a device holds one board at a time, and a name
// that no driver knows is an input/output error. A null argument detaches.
int deviceConfig(UMockdevIoctlData *arg) {
    if (pointerIsNull(arg, 0)) {
        emulation.attached = false;
        appendRecord("detach\n");
        return 0;
    }
    return withPointee(arg, 0, sizeof(comedi_devconfig), [](guint8 *memory) {
        comedi_devconfig config;
        std::memcpy(&config, memory, sizeof config);
        config.board_name[COMEDI_NAMELEN - 1] = '\0';
        std::string name = config.board_name;
        int result = 0;
        if (config.options[COMEDI_DEVCONF_AUX_DATA_LENGTH] != 0) {
            result = -EINVAL;
        } else if (emulation.attached) {
            result = -EBUSY;
        } else if (name != simboard::kBoardName) {
            result = -EIO;
        } else {
            emulation.attached = true;
            simboard::resetState();
        }
        std::string options = optionsText(config.options);
        appendRecord((result == 0 ? "attach " : "refused ") + name +
                     (options.empty() ? "" : " " + options) + "\n");
        return result;
    });
}

// ---- Timed commands

BoardCommand boardCommand(const comedi_cmd &c, const unsigned *chanlist) {
    BoardCommand b;
    b.subdevice = c.subdev;
    b.flags = c.flags;
    b.startSrc = c.start_src;
    b.startArg = c.start_arg;
    b.scanBeginSrc = c.scan_begin_src;
    b.scanBeginArg = c.scan_begin_arg;
    b.convertSrc = c.convert_src;
    b.convertArg = c.convert_arg;
    b.scanEndSrc = c.scan_end_src;
    b.scanEndArg = c.scan_end_arg;
    b.stopSrc = c.stop_src;
    b.stopArg = c.stop_arg;
    b.chanlistLen = c.chanlist_len;
    b.withChanlist = chanlist != nullptr;
    for (unsigned i = 0; chanlist != nullptr && i < c.chanlist_len; ++i)
        b.chanlist[i] = chanlist[i];
    return b;
}

// What the driver changed goes back to the caller's command; its channel list pointer stays.
void giveBack(const BoardCommand &b, comedi_cmd &c) {
    c.flags = b.flags;
    c.start_src = b.startSrc;
    c.start_arg = b.startArg;
    c.scan_begin_src = b.scanBeginSrc;
    c.scan_begin_arg = b.scanBeginArg;
    c.convert_src = b.convertSrc;
    c.convert_arg = b.convertArg;
    c.scan_end_src = b.scanEndSrc;
    c.scan_end_arg = b.scanEndArg;
    c.stop_src = b.stopSrc;
    c.stop_arg = b.stopArg;
}

// COMEDI_CMDTEST (start false) and COMEDI_CMD (start true) as the Comedi core handles them: the
// channel list read from the caller when there is one and checked, the driver's test, the
// command written back; a command that the test changes is not started (EAGAIN).
int command(UMockdevIoctlData *arg, bool start) {
    UMockdevIoctlData *found = resolve(arg, 0, sizeof(comedi_cmd));
    if (found == nullptr) return -EFAULT;
    comedi_cmd c;
    std::memcpy(&c, found->data, sizeof c);
    int result = 0;
    UMockdevIoctlData *list = nullptr;
    if (c.subdev >= simboard::subdeviceCount()) {
        result = -ENODEV;
    } else if (c.chanlist_len > simboard::commandChannels(c.subdev)) {
        result = -EINVAL;
    } else if (c.chanlist_len > 0 && c.chanlist != nullptr) {
        list = resolve(found, offsetof(comedi_cmd, chanlist), c.chanlist_len * sizeof(unsigned));
        if (list == nullptr) result = -EFAULT;
    } else if (start) {
        result = -EINVAL;  // a command needs its channel list
    }
    if (result == 0) {
        BoardCommand b =
            boardCommand(c, list != nullptr ? reinterpret_cast<unsigned *>(list->data) : nullptr);
        BoardCommand tested = b;
        result = simboard::commandTest(tested);
        if (result >= 0) {
            giveBack(tested, c);
            std::memcpy(found->data, &c, offsetof(comedi_cmd, chanlist));
        }
        if (start && result > 0) result = -EAGAIN;
        if (start && result == 0) result = -simboard::commandStart(b, monotonicNs());
    }
    if (list != nullptr) g_object_unref(list);
    g_object_unref(found);
    return result;
}

int cancel(UMockdevIoctlData *arg) {
    unsigned long subdevice = 0;
    std::memcpy(&subdevice, arg->data, sizeof subdevice);
    if (subdevice >= simboard::subdeviceCount()) return -EINVAL;
    return -simboard::commandCancel(static_cast<unsigned>(subdevice));
}

// Only a subdevice that runs commands can be the one the device file is read from.
int readSubdevice(UMockdevIoctlData *arg) {
    unsigned long subdevice = 0;
    std::memcpy(&subdevice, arg->data, sizeof subdevice);
    if (subdevice >= simboard::subdeviceCount()) return -EINVAL;
    return simboard::runsCommands(static_cast<unsigned>(subdevice)) ? 0 : -EINVAL;
}

int answer(unsigned long request, UMockdevIoctlData *arg) {
    std::lock_guard<std::mutex> hold(emulation.lock);
    if (request == COMEDI_DEVCONFIG) return deviceConfig(arg);
    if (!emulation.attached) return -ENODEV;
    switch (request) {
        case COMEDI_DEVINFO:
            return deviceInfo(arg);
        case COMEDI_SUBDINFO:
            return subdeviceInfo(arg);
        case COMEDI_CHANINFO:
            return channelInfo(arg);
        case COMEDI_RANGEINFO:
            return rangeInfo(arg);
        case COMEDI_INSN:
            return oneInstruction(arg);
        case COMEDI_INSNLIST:
            return instructionList(arg);
        case COMEDI_CMDTEST:
            return command(arg, false);
        case COMEDI_CMD:
            return command(arg, true);
        case COMEDI_CANCEL:
            return cancel(arg);
        case COMEDI_SETRSUBD:
            return readSubdevice(arg);
    }
    return -ENOTTY;
}

gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    int result =
        answer(umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
    if (result < 0) {
        umockdev_ioctl_client_complete(client, -1, -result);
    } else {
        umockdev_ioctl_client_complete(client, result, 0);
    }
    return TRUE;
}

// A read of the device file: what the running command has taken, or nothing yet (EAGAIN), its
// end (0) or an overflow of the board's buffer (EPIPE).
gboolean handleRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    BoardReadResult got{-1, ENODEV};
    std::string bytes(static_cast<std::size_t>(arg->data_len), '\0');
    {
        std::lock_guard<std::mutex> hold(emulation.lock);
        if (emulation.attached)
            got = simboard::commandRead(0, bytes.data(), bytes.size(), monotonicNs());
    }
    if (got.bytes > 0)
        umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8 *>(bytes.data()),
                                   static_cast<gint>(got.bytes));
    umockdev_ioctl_client_complete(client, got.bytes, got.bytes < 0 ? got.err : 0);
    return TRUE;
}

constexpr const char *kDeviceRecord =
    "P: /devices/virtual/comedi/comedi0\n"
    "N: comedi0=00\n"
    "E: SUBSYSTEM=comedi\n"
    "E: DEVNAME=/dev/comedi0\n"
    "A: dev=98:0\n";

// Sets the testbed up, tells the program's process where it is, and serves until that process
// has ended.
[[noreturn]] void serve(int ready, int programPidfd) {
    UMockdevTestbed *testbed = umockdev_testbed_new();
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, kDeviceRecord, &error)) {
        std::fprintf(stderr, "emulated_board: %s\n", error->message);
        _exit(1);
    }
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handleIoctl), nullptr);
    g_signal_connect(handler, "handle-read", G_CALLBACK(handleRead), nullptr);
    if (!umockdev_testbed_attach_ioctl(testbed, simboard::kDevicePath, handler, &error)) {
        std::fprintf(stderr, "emulated_board: %s\n", error->message);
        _exit(1);
    }
    gchar *root = umockdev_testbed_get_root_dir(testbed);
    std::string text = root;
    g_free(root);
    if (write(ready, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    close(ready);
    pollfd watch{programPidfd, POLLIN, 0};
    while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    g_object_unref(handler);
    g_object_unref(testbed);  // removes the testbed's directory
    _exit(0);
}

// Adds value to a list in the environment, in front or at the end.
void addTo(const char *name, const std::string &value, bool first) {
    const char *old = std::getenv(name);
    std::string now = value;
    if (old != nullptr && *old != '\0') now = first ? value + ":" + old : old + (":" + value);
    setenv(name, now.c_str(), 1);
}

int usage() {
    std::fprintf(stderr,
                 "usage: emulated_board [--unattached] [--record FILE] [--] PROGRAM [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        std::string option = argv[at];
        if (option == "--") {
            ++at;
            break;
        }
        if (option == "--unattached") {
            emulation.attached = false;
        } else if (option == "--record" && at + 1 < argc) {
            emulation.record = argv[++at];
        } else {
            return usage();
        }
    }
    if (at >= argc) return usage();

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    int pipefd[2];
    if (pidfd < 0 || pipe2(pipefd, O_CLOEXEC) != 0) {
        std::perror("emulated_board");
        return 125;
    }
    pid_t middle = fork();
    if (middle == 0) {
        // Twice forked, so that the program never sees the emulation as a child of its own.
        if (fork() == 0) {
            setsid();
            close(pipefd[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            serve(pipefd[1], pidfd);
        }
        _exit(0);
    }
    close(pipefd[1]);
    close(pidfd);
    waitpid(middle, nullptr, 0);
    std::string root;
    char chunk[256];
    for (ssize_t n; (n = read(pipefd[0], chunk, sizeof chunk)) > 0;) root.append(chunk, n);
    close(pipefd[0]);
    if (root.empty()) {
        std::fprintf(stderr, "emulated_board: the emulation did not start\n");
        return 125;
    }
    setenv("UMOCKDEV_DIR", root.c_str(), 1);
    addTo("LD_PRELOAD", "libumockdev-preload.so.0", true);
    // A sanitizer runtime wants to come first; the preload library comes before it here. Its
    // report file would be set up (parent directories made) through the preload library before
    // that library can work, so reports go to standard error instead.
    addTo("ASAN_OPTIONS", "verify_asan_link_order=0", false);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *options = std::getenv(name);
        if (options != nullptr && std::strstr(options, "log_path=") != nullptr)
            addTo(name, "log_path=stderr", false);
    }
    execvp(argv[at], argv + at);
    std::fprintf(stderr, "emulated_board: %s: %s\n", argv[at], std::strerror(errno));
    return 127;
}
