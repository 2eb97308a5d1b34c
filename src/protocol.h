#pragma once

// What lampsrv's TCP server and its clients (lampsrv-hub among them) agree
// on beyond the command grammar in cm17a.h.

// The most steps one DIM or BRIGHT request sends, whatever count it asks
// for: a full sweep on the usual lamp modules is 31-32 steps, and 32 frames
// hold the server for about 40 s.
const int kMaxRepeatCount = 32;
