// One request/reply exchange of the block with the server, and the block's message buffers.
// Included by exactly one body per library; each body gets its own module-level exchange state.
#ifndef TARNEL_BLOCK_EXCHANGE_H
#define TARNEL_BLOCK_EXCHANGE_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "questa.h"

#define TARNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The exchange in progress and the last results of the client calls.
int sockfd = -1;
int sentBytes = 0;
int receiveStatus = 0;
int rc = -1;

// What one kind of request prints; a null progress line is not printed.
struct RequestMessages {
    const char *receiveFailure;
    const char *progress;
    const char *statusFailure;
};

const char kOpenProgress[] = "client:valor do socket %d\n";
const char kUpdateProgress[] =
    "client: valor do socket fora::::::::::::::::::::::::::::::::::::::::: %d\n";
const char kInitialSocket[] =
    "Valor inicial do socketttttttttttttttttttttttttttttttttttttttttttttttttt %d\n";
const char kClosedSocket[] = "depois de fechar socket:%d\n";

const RequestMessages kOpenRequest = {"It was not possible to receive message from server",
                                      kOpenProgress, "It was not possible to open the device!"};
const RequestMessages kInitRequest = {"It was not possible to receive msgs from the server",
                                      nullptr, "It was not possible to read from the device."};
const RequestMessages kUpdateRequest = {"It was not possible to receive msgs from the server",
                                        kUpdateProgress,
                                        "It was not possible to read from the device."};

[[noreturn]] void failWithLine(const char *line) {
    std::printf("%s\n", line);
    std::exit(1);
}

char *allocBuffer(const char *name) {
    char *buf = static_cast<char *>(std::calloc(1, QUESTA_BUFFER_SIZE));
    if (buf == nullptr) {
        std::printf("Not enough space to allocate %s\n", name);
        std::exit(1);
    }
    return buf;
}

// A module-level buffer pointer and the name its allocation failure reports.
struct BufferSlot {
    char **buf;
    const char *name;
};

#define SLOT(name)   \
    BufferSlot {     \
        &name, #name \
    }

template <size_t N>
void releaseBuffers(const BufferSlot (&slots)[N]) {
    for (const BufferSlot &s : slots) {
        std::free(*s.buf);
        *s.buf = nullptr;
    }
}

// Replaces the buffers of a group, so that calling it again never leaks the previous set.
template <size_t N>
void renewBuffers(const BufferSlot (&slots)[N]) {
    releaseBuffers(slots);
    for (const BufferSlot &s : slots) *s.buf = allocBuffer(s.name);
}

void connectTo(const char *host) {
    sockfd = connectToServer(host);
    if (sockfd <= 0) {
        std::printf("It was not possible to open a connection with %s\n", host);
        std::exit(1);
    }
}

void sendPath(const char *path) {
    sentBytes = clientSender(sockfd, path);
    if (sentBytes < 0) {
        std::printf("It was not possible to send message: '%s' to server\n", path);
        std::exit(1);
    }
}

// A reply that cannot be taken apart and a reply carrying the server's failure status both
// end the exchange: a failed read must never reach the output as if it were a value.
void takeReply(const RequestMessages &m, char *raw, char *text) {
    receiveStatus = clientReceiver(sockfd, raw);
    if (receiveStatus <= 0) failWithLine(m.receiveFailure);
    if (m.progress != nullptr) std::printf(m.progress, sockfd);
    rc = checkCmdStatus(raw, text);
    if (rc != 0) failWithLine(m.statusFailure);
}

// Closes the exchange's socket; prints the closing line when one is given.
void closeExchange(bool closingLine) {
    int closed = sockfd;
    close(sockfd);
    if (closingLine) std::printf(kClosedSocket, closed);
}

}  // namespace

#endif  // TARNEL_BLOCK_EXCHANGE_H
