// One client connection's conversation: calls in, replies out, in the order the calls arrive.
#ifndef TALKERY_SERVER_SESSION_H_
#define TALKERY_SERVER_SESSION_H_

#include <string>

#include "server/chat_service.h"
#include "server/limits.h"
#include "server/logger.h"
#include "server/peer_socket.h"

namespace server {

// Reads each call (a Request header, then its argument record), answers it with a Response
// header carrying the call's ServiceMethod and Seq, then the reply record, written in one piece.
// Pipelined calls are answered one after the other. An unknown method is answered with an error
// text in the header and an empty record, and the connection goes on. Returns, for the log, why
// the connection ended: the client left, a call could not be read (garbage, a message over
// `limits.max_message`, a call cut short), a call or reply took longer than the idle time-out, a
// reply could not be written, or the server is stopping.
std::string ServeConnection(PeerSocket& socket, ChatService& service, const Limits& limits,
                            Logger& log);

}  // namespace server

#endif  // TALKERY_SERVER_SESSION_H_
