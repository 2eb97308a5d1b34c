#pragma once

// What lampsrv's TCP server and its clients (lampsrv-hub among them) agree
// on beyond the command grammar in cm17a.h.

// The most steps one DIM or BRIGHT request sends, whatever count it asks
// for: a full sweep on the usual lamp modules is 31-32 steps, and 32 frames
// hold the server for about 40 s.
const int kMaxRepeatCount = 32;

// The page listing a LOAD request answers: for each page "--PAGE--", its
// title, then a code line and a label line per unit. The header is repeated
// before a page's units 22, 44, 66...: the first header stands over 21
// units, every repeat over 22, and a repeat carries the title cut to 34
// characters. The whole listing is at most kPageListingSize - 1 characters.
const int kListingRepeatHeaderAt = 22;
const int kListingUnitsUnderFirstHeader = kListingRepeatHeaderAt - 1;
const int kListingUnitsUnderRepeat = kListingRepeatHeaderAt;
const int kListingRepeatedTitleMax = 34;
const int kPageListingSize = 6400;  // the server's buffer, with its NUL
