// The headers that frame every call and reply on a connection: a Request ahead of each call's
// argument record, a Response ahead of each reply body.
//
// Like every record, their names and field names are their names on the wire. They keep the
// package qualifier "shared" that peers know them by.
#ifndef TALKERY_REMOTE_CALL_HEADERS_H_
#define TALKERY_REMOTE_CALL_HEADERS_H_

#include <cstdint>
#include <string>

#include "wire/record.h"

namespace remote {

// The header written ahead of every call's argument record.
struct Request {
  std::string ServiceMethod;  // service, a full stop, method: "ChatServer.GetHistory"
  std::uint64_t Seq = 0;      // the call's number on its connection
};
WIRE_RECORD(shared, Request, ServiceMethod, Seq);

// The header read ahead of every reply body.
struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  std::string Error;  // empty on success; otherwise the server's text
};
WIRE_RECORD(shared, Response, ServiceMethod, Seq, Error);

}  // namespace remote

#endif  // TALKERY_REMOTE_CALL_HEADERS_H_
