#include "server.h"

int RunServer(int commport, int PORT) {
  (void)commport;
  (void)PORT;
  return 0;  // served from the next release on
}
