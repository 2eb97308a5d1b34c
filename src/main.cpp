/*
 * Hands the arguments to LampsrvMain and returns its exit code.
 */
#include "frontend.h"

int main(int argc, char** argv) { return LampsrvMain(argc, argv); }
