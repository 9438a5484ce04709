/* A C program on the public header alone: one round of analog requests against a server.
 * Prints "RESULT <request> <status> <message>" for each exchange. */
#include <stdio.h>
#include <unistd.h>

#include "questa.h"

/* Sends five requests in turn, each over its own connection: build a path, connect, send, receive,
   then let checkCmdStatus turn the reply into a status and message for printing. ask() returns
   that status, or -2 when there was no connection or no reply, and then leaves msg untouched. */
static int ask(const char *host, const char *name, const char *path, char *msg) {
    char reply[QUESTA_BUFFER_SIZE];
    int status;
    int sockfd = connectToServer(host);
    if (sockfd <= 0) {
        printf("RESULT %s noconnection\n", name);
        return -2;
    }
    clientSender(sockfd, path);
    if (clientReceiver(sockfd, reply) <= 0) {
        close(sockfd);
        printf("RESULT %s noreply\n", name);
        return -2;
    }
    close(sockfd);
    status = checkCmdStatus(reply, msg);
    printf("RESULT %s %d %s\n", name, status, msg);
    return status;
}

int main(int argc, char **argv) {
    char path[QUESTA_BUFFER_SIZE];
    char maxdata[QUESTA_BUFFER_SIZE];
    char sample[QUESTA_BUFFER_SIZE];
    char msg[QUESTA_BUFFER_SIZE];
    const char *host;
    if (argc != 2) {
        fprintf(stderr, "usage: c_client HOST\n");
        return 2;
    }
    host = argv[1];
    remoteComediOpen("0", path);
    ask(host, "open", path, msg);
    remoteComediGetMaxdata("0", "0", "0", path);
    ask(host, "maxdata", path, maxdata);
    remoteComediGetRange("0", "0", "0", "0", path);
    ask(host, "range", path, msg);
    remoteComediDataRead("0", "0", "0", "0", path);
    ask(host, "read", path, sample);
    /* The messages from the read and maxdata replies become the arguments here, so both requests
       must come first and keep buffers of their own while msg is reused. */
    remoteComediToPhys(sample, maxdata, path);
    ask(host, "to_phys", path, msg);
    return 0;
}
