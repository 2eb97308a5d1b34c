#include "frontend.h"

#include <cstdio>
#include <cstring>

#include "cm17a.h"
#include "console.h"
#include "number.h"
#include "server.h"

void PrintUsage() {
  printf("usage: lampsrv [COM] [port] or [command] <command> <...>\n");
  printf("\n       [COM] = com port of cm17a device\n");
  printf("\n       [port] = port the server will listen on\n");
  printf("\n       Instead of the [port] put commands to send to the cm17a");
  printf(
      "\n       [command] = command(s) to send (ie A1ON B2OFF ADIM "
      "ABRIGHT)\n\n");
}

int RunDirectMode(int commport, char** argv) {
  int result = 1;
  for (int theArg = 2; argv[theArg] != nullptr && result != 0; ++theArg) {
    result = Cm17aSendCommand(commport, argv[theArg]);
    if (result == static_cast<int>(kCm17aInvalidCommand)) {
      printf("%s is an invalid command.\n", argv[theArg]);
      result = 1;  // an invalid command never stops the loop
    }
  }
  if (result != 0) return 0;
  // After the invalid-command lines, also where both streams share a file.
  fflush(stdout);
  fprintf(stderr, "lampsrv: %s\n", Cm17aOpenFailureText());
  return 1;
}

int LampsrvMain(int argc, char** argv) {
  if (argc <= 2) {
    PrintUsage();
    return 0;
  }
  int commport = SaturatingAtoi(argv[1]);
  int PORT = SaturatingAtoi(argv[2]);
  // A first argument with a '/' in it is the serial device itself.
  if (strchr(argv[1], '/') != nullptr) Cm17aUseDevicePath(argv[1]);
  if (PORT >= 1 && PORT <= 65535) return RunServer(commport, PORT);
  ConsoleStartDirectMode();
  return RunDirectMode(commport, argv);
}
