#pragma once

// "lampsrv-hub 1.0.0": the program and its release, as --version prints it
// and the log's start and stop lines begin.
extern const char kHubVersion[];
