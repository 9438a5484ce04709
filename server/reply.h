// Reply writer: header, status token and message in one write, the OUT record, and the end of the
// connection.
#pragma once

// Writes the reply to sock and closes it; the number of bytes written, or -1 with errno set by
// the failed write. Ends the server with 13 before writing when the traffic log cannot be opened.
int sendMsg(const char *onStatus, const char *msg, int sock, int size);

// The refusal "morva: the comedi device is not opened. Try running the comedi_open function
// first." through sendMsg.
void nullDev(const char *onSignal, int socket);
