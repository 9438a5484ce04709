// Command executor: runs one accepted request and leaves its connection closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console.h"
#include "executor.h"
#include "kept_file.h"

static const char nullDevErr[] =
    "morva: the comedi device is not opened. Try running the comedi_open function first.";

void nullDev(const char *onSignal, int socket) {
    sendMsg(onSignal, nullDevErr, socket, static_cast<int>(strlen(nullDevErr)));
}

int reply(Request &rq, const char *status, const char *text) {
    return sendMsg(status, text, rq.sock, static_cast<int>(strlen(text)));
}

bool missingParams(Request &rq, int lastPos, const char *needs) {
    if (lastPos < rq.count) return false;
    char text[256];
    snprintf(text, sizeof text, "%s: missing parameters; needs %s", rq.par[1], needs);
    reply(rq, rq.onFailure, text);
    return true;
}

struct Operation {
    const char *name;
    int function;
    void (*run)(Request &);
};

// The numbers are internal; clients only ever see the names.
static const Operation operations[] = {
    {"comedi_open", 1, opOpen},
    {"comedi_config", 2, opConfig},
    {"comedi_close", 3, nullptr},
    {"comedi_get_n_subdevices", 4, opGetNSubdevices},
    {"comedi_dio_read", 5, opDioRead},
    {"comedi_dio_write", 6, opDioWrite},
    {"comedi_dio_config", 7, opDioConfig},
    {"comedi_data_read", 9, opDataRead},
    {"comedi_data_write", 10, opDataWrite},
    {"comedi_get_maxdata", 11, opGetMaxdata},
    {"comedi_to_phys", 12, opToPhys},
    {"comedi_from_phys", 13, opFromPhys},
    {"comedi_modprobe", 19, opModprobe},
    {"comedi_get_range", 20, opGetRange},
};

static const Operation *findOperation(const char *name) {
    for (const Operation &op : operations)
        if (strcmp(op.name, name) == 0) return &op;
    return nullptr;
}

// "debug.txt" is opened and emptied for every executed request; only a modprobe child writes into
// it, through this stream, which writes straight to the descriptor and ends the file's use when
// it is closed.
static KeptFile debugFile = {"debug.txt", O_WRONLY | O_CREAT, true};

static ssize_t debugWrite(void *cookie, const char *buf, size_t size) {
    ssize_t n = write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
    return n < 0 ? 0 : n;
}

static int debugClose(void *) {
    keptClose(debugFile);
    return 0;
}

static FILE *openDebugFile() {
    int fd = keptOpen(debugFile);
    FILE *debug = nullptr;
    if (fd != -1) {
        cookie_io_functions_t io = {nullptr, debugWrite, nullptr, debugClose};
        debug = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
        if (debug == nullptr) keptForget(debugFile);
    }
    if (debug == nullptr) {
        int err = errno;
        printError("%s: server debug file failure: %s.\n", strerror(err), "debug.txt");
        exit(13);
    }
    return debug;
}

static int countTokens(char **par) {
    int count = 0;
    while (count < kParamCount && par[count] != nullptr) count++;
    return count;
}

void execComedi(int newSockfd, char **par) {
    // option, driver, model and sendStatus: the set-up commands' working buffers.
    std::unique_ptr<char[]> work(new char[4 * kBufferSize]());
    Request rq;
    rq.sock = newSockfd;
    rq.par = par;
    rq.count = countTokens(par);
    rq.option = work.get();
    rq.driver = rq.option + kBufferSize;
    rq.model = rq.driver + kBufferSize;
    rq.sendStatus = rq.model + kBufferSize;
    keptFilesExpire();  // what changed before this request must be seen now
    rq.debug = openDebugFile();

    const Operation *op = findOperation(par[1]);
    if (op != nullptr) {
        printf("function = %s\n", par[1]);
    } else {
        printf("server: function %s is not supported by this server or does not exist.\n",
               par[1]);
    }
    sendMsgClosedSock = -1;
    if (op != nullptr && op->run != nullptr) op->run(rq);
    if (sendMsgClosedSock != newSockfd) close(newSockfd);
    fclose(rq.debug);
}
