// Links only the wire library and includes a header of the remote library: the build must refuse
// it (the test `includes_need_links` builds this and expects the compiler to fail).
#include "remote/call_client.h"
#include "wire/stream_encoder.h"

int main() {
  return 0;
}
