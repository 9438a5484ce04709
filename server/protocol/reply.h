// Reply writer: header, status token and message in one write, the OUT record, and the end of the
// connection.
#pragma once

// Writes the reply to sock and closes it; the number of bytes written, or -1 with errno set by
// the failed write. Ends the server with 13 before writing when the traffic log cannot be opened.
int sendMsg(const char *onStatus, const char *msg, int sock, int size);

// The reply of a session: HTTP/1.1, 200 for status 0 and 422 for status 1, with the body's
// length; the connection stays open when keepOpen (else it is shut down and closed as above).
// The number of bytes written, or -1 with errno when the reply could not be written whole (the
// connection must then be closed). The body is the status token and the message, as in sendMsg.
// more: the client has already sent the next request, so this reply is held to leave in one
// write with the next one's.
int sendSessionMsg(const char *onStatus, const char *msg, int sock, bool keepOpen, bool more);

// Sends the replies held for sock (before the connection is ended another way). Also done for
// every socket when the server exits.
void sendHeldReplies(int sock);

// The refusal "morva: the comedi device is not opened. Try running the comedi_open function
// first." through sendMsg.
void nullDev(const char *onSignal, int socket);
