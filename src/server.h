#pragma once

// Server mode: serves TCP port `PORT` until a key is pressed. Returns the
// process exit code.
int RunServer(int commport, int PORT);
